// Automatic regression: every path of a stage graph (one candidate per stage)
// becomes a Pipeline, each is scored by cross-validation on the training data
// within the time budget, and the best one is refitted and serves predictions.
// The search is a pipeline-path search (QARNPipeline) run on the execution
// platform named: its execution type, Spark's random search by default.
#include "support/velora.h"

#include <algorithm>

using namespace velora;
using namespace nb::literals;

static nb::object auto_regression_fit(nb::object self, nb::object X, nb::object y) {
    nb::object stages = self.attr("stages");
    if (stages.is_none()) stages = global("tiny_reg_dag");
    std::size_t n_samples = nb::len(X);
    if (n_samples < 2)
        raise(PyExc_ValueError, "at least 2 samples are needed to select a regressor by cross-validation");

    // The search runs on the execution platform named (Spark by default), one best
    // pipeline and score per path of the stage graph.
    nb::object search = import_name("velora_ts_libs.deps.qarn.pipeline.qarn_pipeline", "QARNPipeline")();
    search.attr("set_stages")(stages);
    search.attr("set_cross_validation")(std::min<std::size_t>(3, n_samples));
    search.attr("set_scoring")("neg_mean_squared_error");
    search.attr("execute")(X, y, "exectype"_a = self.attr("execution_platform"),
                           "total_execution_time"_a = self.attr("total_execution_time"),
                           "max_eval_time_minute"_a = self.attr("execution_time_per_pipeline"));
    nb::object paths = search.attr("paths"), scores = search.attr("best_scores"),
               estimators = search.attr("best_estimators");

    nb::list ranked;  // (score, -order, names, pipeline); paths without a score are left out
    for (std::size_t j = 0; j < nb::len(paths); ++j) {
        double score = nb::cast<double>(nb::float_(scores[j]));
        if (score != score) continue;
        nb::list names;
        for (nb::handle step : paths[j]) names.append(step[0]);
        ranked.append(nb::make_tuple(score, -(double)j, nb::tuple(names), estimators[j]));
    }
    if (nb::len(ranked) == 0) raise(PyExc_ValueError, "no path of the stage graph could be fitted on this data");
    ranked.attr("sort")("key"_a = global("itemgetter")(0, 1), "reverse"_a = true);  // best first, earlier path on ties

    nb::list path_scores, leaders;
    for (nb::handle r : ranked) {
        path_scores.append(nb::make_tuple(r[2], r[0]));
        leaders.append(r[3]);
    }
    nb::setattr(self, "path_scores_", path_scores);
    nb::setattr(self, "leaders_", leaders);
    nb::setattr(self, "best_score_", ranked[0][0]);
    // The search refitted every path's best pipeline on all the data.
    nb::setattr(self, "best_estimator_", search.attr("best_estimator"));
    return self;
}

static nb::object auto_regression_predict(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "best_estimator_");
    return self.attr("best_estimator_").attr("predict")(X);
}

VELORA_MODULE(m) {
    m.import_from("operator", {"itemgetter"});
    m.import_from("sklearn.base", {"BaseEstimator", "RegressorMixin"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.qarn.joint_optimizers.utils.regression_dag", {"tiny_reg_dag"});

    Class(m, "AutoRegression", {global("RegressorMixin"), global("BaseEstimator")},
          "Automatic regression over a stage graph of candidate steps.\n\n"
          "Parameters\n----------\n"
          "stages : list of stages, each a list of (name, estimator); None uses a small default graph.\n"
          "total_execution_time : int, time budget of the search in minutes.\n"
          "execution_time_per_pipeline : int, time budget of each pipeline in minutes.\n"
          "execution_platform : str, the execution type of the search (QARNPipeline.execute's exectype:\n"
          "    \"spark_node_random_search\", \"single_node_complete_search\", \"ray_search\", ...).\n\n"
          "fit keeps path_scores_ ((step names, score) per path that scored, best first), leaders_\n"
          "(their best pipelines, refitted), best_score_ and best_estimator_; the paths are scored by\n"
          "cross-validation (min(3, n) folds, negated mean squared error).")
        .def_init({"self", arg("stages") = none(), arg("total_execution_time") = 3,
                   arg("execution_time_per_pipeline") = 1, arg("execution_platform") = "spark_node_random_search"})
        .def("fit", auto_regression_fit, {"self", "X", arg("y") = none()},
             "Search the stage graph on the execution platform and keep the best pipeline; returns self.")
        .def("predict", auto_regression_predict, {"self", "X"}, "Predict with the best pipeline found.")
        .finish();
}
