// The generalized anomaly model block: any detector as the last step of a windowed anomaly
// pipeline. It calls the detector's methods named by `fit_function` and `predict_function`
// and orients the result by `score_sign`, so that higher is more anomalous.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

/// True when the learner's scoring method fits it as well ("fit_predict_score", ...).
static bool scoring_fits(nb::handle self) {
    return nb::cast<std::string>(nb::str(self.attr("predict_function"))).rfind("fit_", 0) == 0;
}

static nb::object oriented(nb::handle self, nb::object raw) {
    nb::object np = global("np");
    return np.attr("asarray")(raw, "dtype"_a = np.attr("float64")).attr("reshape")(-1) * self.attr("score_sign");
}

static nb::object gam_fit(nb::object self, nb::object X, nb::object y) {
    if (!eq(self.attr("score_sign"), nb::int_(1)) && !eq(self.attr("score_sign"), nb::int_(-1)))
        raise(PyExc_ValueError, "score_sign must be 1 or -1");
    // The detector given as a parameter stays unfitted; a clone of it is fitted.
    nb::object model = global("clone")(self.attr("base_learner"));
    nb::setattr(self, "_fit_scores", nb::none());
    if (scoring_fits(self)) {
        // Fitting and scoring are one call: the scores of X are kept for the anomaly_score
        // of the same X that usually follows, so the learner is fitted once.
        nb::object raw = global("getattr")(model, self.attr("predict_function"))(X);
        if (supports_weakrefs(X))
            nb::setattr(self, "_fit_scores", nb::make_tuple(global("weakref").attr("ref")(X), raw));
    } else {
        nb::object fit = global("getattr")(model, self.attr("fit_function"));
        if (y.is_none())
            fit(X);
        else
            fit(X, y);
    }
    nb::setattr(self, "model_", model);
    return self;
}

static nb::object gam_anomaly_score(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "model_");
    nb::object kept = nb::getattr(self, "_fit_scores", nb::none());
    if (!kept.is_none()) {
        nb::setattr(self, "_fit_scores", nb::none());
        if (kept[0]().is(X)) return oriented(self, kept[1]);
    }
    return oriented(self, global("getattr")(self.attr("model_"), self.attr("predict_function"))(X));
}

static nb::object gam_getstate(nb::object self) {
    nb::dict state = nb::borrow<nb::dict>(global("BaseEstimator").attr("__getstate__")(self));
    if (state.contains("_fit_scores")) state["_fit_scores"] = nb::none();
    return state;
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("weakref");
    m.import_from("sklearn.base", {"BaseEstimator", "clone"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.deps.tarsel_core", {"ModuleBase"});
    Class(m, "GeneralizedAnomalyModel", {global("ModuleBase"), global("BaseEstimator")},
          "Any anomaly detector as a pipeline step.\n\n"
          "Parameters\n----------\n"
          "base_learner : estimator\n    The detector; a clone of it is fitted (model_).\n"
          "fit_function : str\n    Name of the detector's fitting method.\n"
          "predict_function : str\n    Name of the detector's scoring method.\n"
          "score_sign : {1, -1}\n"
          "    1 when the detector's scores grow with anomaly, -1 when they grow with normality.")
        .def_init({"self", arg("base_learner") = none(), arg("fit_function") = "fit",
                   arg("predict_function") = "decision_function", arg("score_sign") = 1})
        .def("fit", gam_fit, {"self", "X", arg("y") = none()}, "Fit a clone of the detector on X; returns self.")
        .def("anomaly_score", gam_anomaly_score, {"self", "X"},
             "score_sign times the detector's scores of X, one per row: higher is more anomalous.")
        .def("decision_function", gam_anomaly_score, {"self", "X"}, "Same as anomaly_score.")
        .def("__getstate__", gam_getstate, {"self"})
        .finish();
}
