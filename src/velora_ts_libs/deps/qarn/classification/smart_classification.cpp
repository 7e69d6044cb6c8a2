// Smart classification: a small pipeline-path search over scaled, well-tried
// classifiers whose best pipeline then classifies.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

namespace {

// Fixed seed for the tree and the forest, so repeated fits on the same data do not differ through
// their random choices.
const long kRandomState = 42;

// A (name, estimator) tuple, the same form as the steps of a scikit-learn Pipeline.
nb::object pair(const char* name, nb::object estimator) {
    return nb::make_tuple(nb::str(name), estimator);
}

/// Fresh candidate steps: a scaler, then a linear model, a tree and a forest.
nb::list default_stages() {
    // Each stage is a list of alternatives and a path takes one entry from each, so 1 scaler times
    // 3 models makes 3 paths. A model added to the second list adds one path, which shares the
    // same time budget.
    nb::list scaling, models, stages;
    scaling.append(pair("standard_scaler", global("StandardScaler")()));
    // scikit-learn's default is 100 iterations; the higher limit gives the solver more room to
    // converge.
    models.append(pair("logistic_regression", global("LogisticRegression")("max_iter"_a = 1000)));
    models.append(pair("decision_tree", global("DecisionTreeClassifier")("random_state"_a = kRandomState)));
    models.append(pair("random_forest", global("RandomForestClassifier")("random_state"_a = kRandomState)));
    stages.append(scaling);
    stages.append(models);
    return stages;
}

// Checks for the very attribute it returns, so the getters and prediction methods raise
// NotFittedError before fit rather than a plain missing-attribute error.
nb::object fitted(nb::object self, const char* attribute) {
    global("check_is_fitted")(self, attribute);
    return self.attr(attribute);
}

}  // namespace

// Fills in the settings left at None, runs a new search and keeps its best pipeline. The defaults
// go into local variables, so self.stages stays None and the next fit builds fresh estimators.
static nb::object smart_fit(nb::object self, nb::object X, nb::object y) {
    nb::object stages = self.attr("stages");
    if (stages.is_none()) stages = default_stages();
    nb::object budget = self.attr("total_execution_time");
    // One evaluation may take the whole budget, never more (the search refuses that).
    nb::object per_path = nb::int_(2);
    // A budget of 10 keeps the limit at 2, and a budget of 1 lowers it to 1. The value -1 means no
    // budget and has to be excluded first: it is less than 2, so it would otherwise become the
    // limit itself.
    if (!eq(budget, nb::int_(-1)) && lt(budget, per_path)) per_path = budget;
    nb::object n_jobs = self.attr("n_jobs");
    // None means one job here, while AutoClassification uses every processor.
    if (n_jobs.is_none()) n_jobs = nb::int_(1);

    nb::object search = global("QARNPipeline")();
    search.attr("set_stages")(stages);
    search.attr("set_cross_validation")(self.attr("cv"));
    search.attr("set_scoring")(self.attr("scoring"));
    // No execution type or parameter grid is passed, so the search falls back on its own defaults
    // for both. In the result, position 0 holds the best pipeline or None and position 1 its
    // score.
    nb::object result = search.attr("execute")(X, y, "n_jobs"_a = n_jobs, "max_eval_time_minute"_a = per_path,
                                               "total_execution_time"_a = budget);
    // Tested before the attributes are written, so a failed refit leaves the previous pipeline,
    // score and search together and consistent.
    if (result[0].is_none())
        raise(PyExc_ValueError, "no path of the smart classification could be fitted and scored on these data");
    nb::setattr(self, "best_estimator_", result[0]);
    nb::setattr(self, "best_score_", result[1]);
    nb::setattr(self, "search_", search);
    // Optional, since a pipeline built from custom stages may not expose its labels.
    if (nb::hasattr(result[0], "classes_")) nb::setattr(self, "classes_", result[0].attr("classes_"));
    return self;
}

static nb::object smart_get_best_score(nb::object self) {
    return fitted(self, "best_score_");
}
static nb::object smart_get_best_estimator(nb::object self) {
    return fitted(self, "best_estimator_");
}
// The whole pipeline predicts, so X is given unscaled; the scaler fitted inside the pipeline is
// applied on the way to the model.
static nb::object smart_predict(nb::object self, nb::object X) {
    return fitted(self, "best_estimator_").attr("predict")(X);
}
// Works only if the winning pipeline ends in a step that has predict_proba. The three default
// models do; custom stages have to see to it themselves.
static nb::object smart_predict_proba(nb::object self, nb::object X) {
    return fitted(self, "best_estimator_").attr("predict_proba")(X);
}

// default_stages and smart_fit find their classes through global(), so each estimator used there
// needs its import in this list. A missing one would not show until fit is called.
VELORA_MODULE(m) {
    m.import_from("sklearn.base", {"BaseEstimator", "ClassifierMixin"});
    m.import_from("sklearn.ensemble", {"RandomForestClassifier"});
    m.import_from("sklearn.linear_model", {"LogisticRegression"});
    m.import_from("sklearn.preprocessing", {"StandardScaler"});
    m.import_from("sklearn.tree", {"DecisionTreeClassifier"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.qarn_pipeline", {"QARNPipeline"});

    Class(m, "SmartClassification", {global("ClassifierMixin"), global("BaseEstimator")},
          "Smart classification: fit searches the paths of its stages with the pipeline-path search\n"
          "(QARNPipeline, single node) and keeps the best pipeline, refitted on all data, for predict and\n"
          "predict_proba. By default the stages are a standard scaler followed by one of a logistic\n"
          "regression, a decision tree and a random forest (three paths).\n\n"
          "Parameters\n----------\n"
          "scoring : str, callable or None, default=None\n    Scorer of the search (None: accuracy).\n"
          "cv : int, splitter or list of (train, test) positions, default=3\n    Folds of the search.\n"
          "total_execution_time : int, default=10\n    Time budget of the search in minutes (-1: none).\n"
          "stages : list of stages or None, default=None\n    Stages of candidate steps (None: the default).\n"
          "n_jobs : int or None, default=None\n    Parallel jobs of the search (None: one).\n\n"
          "Attributes\n----------\n"
          "best_estimator_ : the best pipeline; best_score_ : its cross-validated score;\n"
          "search_ : the QARNPipeline of the last fit.")
        .def_init({"self", arg("scoring") = none(), arg("cv") = 3, arg("total_execution_time") = 10,
                   arg("stages") = none(), arg("n_jobs") = none()})
        .def("fit", smart_fit, {"self", "X", "y"}, "Search the stages on X and y; returns self.")
        .def("get_best_score", smart_get_best_score, {"self"}, "The cross-validated score of the best pipeline.")
        .def("get_best_estimator", smart_get_best_estimator, {"self"}, "The best pipeline, refitted on all data.")
        .def("predict", smart_predict, {"self", "X"}, "Class labels of the best pipeline.")
        .def("predict_proba", smart_predict_proba, {"self", "X"}, "Class probabilities of the best pipeline.")
        .finish();
}
