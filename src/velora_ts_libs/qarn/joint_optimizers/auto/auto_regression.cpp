// Automatic regression: every path of a stage graph (one candidate per stage)
// becomes a Pipeline, each is scored by cross-validation on the training data
// within the time budget, and the best one is refitted and serves predictions.
// The search runs in this process whatever execution platform is named.
#include "support/velora.h"

using namespace velora;

static void auto_regression_init(nb::object self, nb::object stages, nb::object total_execution_time,
                                 nb::object execution_time_per_pipeline, nb::object execution_platform) {
    nb::setattr(self, "stages", stages);
    nb::setattr(self, "total_execution_time", total_execution_time);
    nb::setattr(self, "execution_time_per_pipeline", execution_time_per_pipeline);
    nb::setattr(self, "execution_platform", execution_platform);
}

/// Pipeline of one path; estimators are cloned so the graph stays untouched.
static nb::object path_pipeline(nb::handle path) {
    nb::list steps;
    for (nb::handle step : path) {
        nb::object est = step[1];
        if (!PyUnicode_Check(est.ptr()) && !est.is_none())
            est = global("clone")(est);
        steps.append(nb::make_tuple(step[0], est));
    }
    return global("Pipeline")(steps);
}

static nb::object auto_regression_fit(nb::object self, nb::object X, nb::object y) {
    nb::object stages = self.attr("stages");
    if (stages.is_none())
        stages = global("tiny_reg_dag");
    std::size_t n_samples = nb::len(X);
    if (n_samples < 2)
        raise(PyExc_ValueError, "at least 2 samples are needed to select a regressor by cross-validation");
    nb::object cv = nb::int_(std::min<std::size_t>(3, n_samples));
    double budget = nb::cast<double>(nb::float_(self.attr("total_execution_time"))) * 60.0;
    nb::object clock = global("monotonic");
    double start = nb::cast<double>(clock());

    nb::list ranked;  // (score, order, names, pipeline)
    std::size_t order = 0;
    nb::object paths = global("product")(*stages);
    for (nb::handle path : paths) {
        nb::object pipeline = path_pipeline(path);
        nb::list names;
        for (nb::handle step : path)
            names.append(step[0]);
        try {
            nb::object scores = global("cross_val_score")(pipeline, X, y, nb::arg("cv") = cv,
                                                          nb::arg("scoring") = "neg_mean_squared_error",
                                                          nb::arg("error_score") = "raise");
            double score = nb::cast<double>(global("np").attr("mean")(scores));
            if (score == score)
                ranked.append(nb::make_tuple(score, -(double) order, nb::tuple(names), pipeline));
        } catch (nb::python_error &e) {
            if (!is_exception(e))
                throw;
            logger().attr("warning")("path %s failed: %s", nb::tuple(names), nb::str(e.value()));
        }
        ++order;
        if (nb::cast<double>(clock()) - start > budget && nb::len(ranked) > 0)
            break;
    }
    if (nb::len(ranked) == 0)
        raise(PyExc_ValueError, "no path of the stage graph could be fitted on this data");
    ranked.attr("sort")(nb::arg("reverse") = true);  // best score first, earlier path on ties

    nb::list path_scores, leaders;
    for (nb::handle r : ranked) {
        path_scores.append(nb::make_tuple(r[2], r[0]));
        leaders.append(r[3]);
    }
    nb::setattr(self, "path_scores_", path_scores);
    nb::setattr(self, "leaders_", leaders);
    nb::setattr(self, "best_score_", ranked[0][0]);
    nb::setattr(self, "best_estimator_", global("clone")(leaders[0]).attr("fit")(X, y));
    return self;
}

static nb::object auto_regression_predict(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "best_estimator_");
    return self.attr("best_estimator_").attr("predict")(X);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("itertools", {"product"});
    m.import_from("time", {"monotonic"});
    m.import_from("sklearn.base", {"BaseEstimator", "RegressorMixin", "clone"});
    m.import_from("sklearn.pipeline", {"Pipeline"});
    m.import_from("sklearn.model_selection", {"cross_val_score"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.qarn.joint_optimizers.utils.regression_dag", {"tiny_reg_dag"});

    Class(m, "AutoRegression", {global("RegressorMixin"), global("BaseEstimator")},
          "Automatic regression over a stage graph of candidate steps.\n\n"
          "Parameters\n----------\n"
          "stages : list of stages, each a list of (name, estimator); None uses a small default graph.\n"
          "total_execution_time : int, time budget of the search in minutes.\n"
          "execution_time_per_pipeline : int, time budget of each pipeline in minutes.\n"
          "execution_platform : str, name of the platform the search runs on.")
        .def("__init__", auto_regression_init,
             {"self", arg("stages") = none(), arg("total_execution_time") = 3,
              arg("execution_time_per_pipeline") = 1,
              arg("execution_platform") = "spark_node_random_search"})
        .def("fit", auto_regression_fit, {"self", "X", arg("y") = none()},
             "Score every path by cross-validation and refit the best one; returns self.")
        .def("predict", auto_regression_predict, {"self", "X"}, "Predict with the best pipeline found.")
        .finish();
}
