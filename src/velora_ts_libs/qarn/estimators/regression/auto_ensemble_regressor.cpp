// Automatic ensemble: the automatic regression search, then the best
// `n_leaders_for_ensemble` pipelines combined by averaging ("voting") or by a
// stacking regressor ("stacked").
#include "support/velora.h"
#include "support/keep.h"

using namespace velora;

// Holds the class object that the module init builds at the bottom. super_ takes it in the
// constructor and in fit so that the parent lookup starts from this class rather than from the
// type of self, which in a subclass would lead back to the same method. It must therefore be set
// before the first instance is made.
static nb::handle EnsembleRegressor;

static void ensemble_init(nb::object self, nb::object stages, nb::object total_execution_time,
                          nb::object execution_time_per_pipeline, nb::object execution_platform,
                          nb::object n_leaders_for_ensemble, nb::object n_estimators_for_pred_interval,
                          nb::object max_samples_for_pred_interval, nb::object ensemble_type) {
    super_(EnsembleRegressor, self)
        .attr("__init__")(stages, total_execution_time, execution_time_per_pipeline, execution_platform);
    // The ensemble settings are stored as given, with no check here. The leader count is only
    // brought into range in fit, and ensemble_type is only compared there.
    nb::setattr(self, "n_leaders_for_ensemble", n_leaders_for_ensemble);
    nb::setattr(self, "n_estimators_for_pred_interval", n_estimators_for_pred_interval);
    nb::setattr(self, "max_samples_for_pred_interval", max_samples_for_pred_interval);
    nb::setattr(self, "ensemble_type", ensemble_type);
}

static nb::object ensemble_fit(nb::object self, nb::object X, nb::object y) {
    // The search has to run first, because it leaves behind the leaders_ and best_estimator_ read
    // below.
    super_(EnsembleRegressor, self).attr("fit")(X, y);
    nb::list leaders = nb::borrow<nb::list>(self.attr("leaders_"));
    // The count is raised to at least 1 while still signed, so a negative request cannot wrap to a
    // huge unsigned value, and is then capped by the leaders available. A request for 5 with 3
    // leaders gives 3; a request for 0 or -2 gives 1.
    std::size_t n =
        std::min<std::size_t>(nb::len(leaders), std::max<long>(1, nb::cast<long>(self.attr("n_leaders_for_ensemble"))));
    nb::object clone = global("clone");
    if (n == 1) {
        // With one leader the search's own best estimator is used directly, with no clone and no
        // further fit, whatever ensemble_type says.
        nb::setattr(self, "ensemble_", self.attr("best_estimator_"));
        return self;
    }
    // Only the exact string "stacked" takes this branch; other values go on to averaging.
    if (eq(self.attr("ensemble_type"), nb::str("stacked"))) {
        nb::list estimators;
        // Stacking needs a distinct name for each estimator, so the position is used: leader_0,
        // leader_1 and so on. Cloning leaves the search's own pipelines untouched.
        for (std::size_t i = 0; i < n; ++i)
            estimators.append(nb::make_tuple(nb::str(("leader_" + std::to_string(i)).c_str()), clone(leaders[i])));
        // No final estimator is passed, so scikit-learn's default one combines the leaders'
        // cross-validated predictions.
        nb::setattr(self, "ensemble_", global("StackingRegressor")(estimators).attr("fit")(X, y));
        return self;
    }
    nb::list members;
    // Each leader is refitted from a fresh clone on all of X and y. What fit returns is what gets
    // stored, so it has to return the fitted estimator.
    for (std::size_t i = 0; i < n; ++i) members.append(clone(leaders[i]).attr("fit")(X, y));
    nb::setattr(self, "ensemble_", members);
    return self;
}

static nb::object ensemble_predict(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "ensemble_");
    nb::object ensemble = self.attr("ensemble_");
    // The type of ensemble_ selects the path: a list means averaged members, while a single object
    // (the best estimator or the stacking regressor) predicts by itself.
    if (!is_list(ensemble)) return ensemble.attr("predict")(X);
    nb::list predictions;
    for (nb::handle member : ensemble) predictions.append(member.attr("predict")(X));
    // Axis 0 runs over the members, so the shape of one prediction is kept and each member weighs
    // the same: 10, 12 and 17 for a sample give 13.
    return global("np").attr("mean")(predictions, nb::arg("axis") = 0);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"clone"});
    m.import_from("sklearn.ensemble", {"StackingRegressor"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.qarn.joint_optimizers.auto.auto_regression", {"AutoRegression"});

    // The parent class is looked up here, so the imports above must already have bound it.
    EnsembleRegressor =
        keep(Class(m, "EnsembleRegressor", {global("AutoRegression")},
                   "Automatic ensemble of the best pipelines of a stage-graph search.\n\n"
                   "Parameters\n----------\n"
                   "n_leaders_for_ensemble : int, number of best pipelines combined.\n"
                   "n_estimators_for_pred_interval : int, estimators for prediction intervals.\n"
                   "max_samples_for_pred_interval : float, samples drawn to train each of them.\n"
                   "ensemble_type : str, 'voting' (average) or 'stacked' (stacking regressor).")
                 .def("__init__", ensemble_init,
                      {"self", arg("stages") = none(), arg("total_execution_time") = 3,
                       arg("execution_time_per_pipeline") = 1, arg("execution_platform") = "spark_node_random_search",
                       arg("n_leaders_for_ensemble") = 1, arg("n_estimators_for_pred_interval") = 5,
                       arg("max_samples_for_pred_interval") = 1.0, arg("ensemble_type") = "voting"})
                 .def("fit", ensemble_fit, {"self", "X", arg("y") = none()},
                      "Search the stage graph and combine its leaders; returns self.")
                 .def("predict", ensemble_predict, {"self", "X"}, "Predict with the combined leaders.")
                 .finish());
}
