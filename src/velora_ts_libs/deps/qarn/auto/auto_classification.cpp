// Automatic classification: a pipeline-path search over a stage graph of
// candidate steps (by default the package's classification search graph) picks
// the best pipeline, which then serves predictions.
#include "support/velora.h"
#include "support/keep.h"

using namespace velora;
using namespace nb::literals;

// Class object that the module init at the end stores here. auto_init and auto_predict hand it to
// super_, so the lookup starts after AutoClassification even when self is an instance of a
// subclass such as AutoImbalancedClassification. Starting from the type of self would lead a
// subclass instance back into the same function without end. A handle owns no reference, which is
// why the class goes through keep before it is stored.
static nb::handle AutoClassificationClass;

static void auto_init(nb::object self, nb::object level, nb::object save_prefix, nb::object execution_platform,
                      nb::object cv, nb::object scoring, nb::object stages, nb::object execution_time_per_pipeline,
                      nb::object num_options_per_pipeline_for_random_search,
                      nb::object num_option_per_pipeline_for_intelligent_search, nb::object total_execution_time,
                      nb::object bayesian_paramgrid, nb::object rbopt_paramgrid, nb::object param_grid,
                      nb::object execution_round, nb::object n_jobs, nb::dict kwarg) {
    // The settings go to the base constructor by position, so their order here must match its
    // parameter order; swapping two would mix up settings without an error at this call. Extra
    // keywords travel on in kwarg, so it is the base that accepts or refuses them.
    super_(AutoClassificationClass, self)
        .attr("__init__")(level, save_prefix, execution_platform, cv, scoring, stages, execution_time_per_pipeline,
                          num_options_per_pipeline_for_random_search, num_option_per_pipeline_for_intelligent_search,
                          total_execution_time, bayesian_paramgrid, rbopt_paramgrid, param_grid, execution_round,
                          **kwarg);
    // n_jobs is not among the arguments handed to the base constructor, so it is stored here for
    // auto_fit to read.
    nb::setattr(self, "n_jobs", n_jobs);
    // Gives the attribute a None value before the first fit, but leaves alone a value the base
    // constructor has already set.
    if (!nb::hasattr(self, "best_estimator_so_far")) nb::setattr(self, "best_estimator_so_far", none());
}

/// The default stages of the search; the graph module is imported only now, since it
/// imports the automatic classifiers itself.
static nb::object initialize_default_stages(nb::object) {
    return import_name("velora_ts_libs.deps.qarn.utils.classification_dag", "auto_classification_dag");
}

/// The search's parameter grid: a QARNParamGrid as given, a grid name, a dict, or none.
static nb::object search_grid(nb::object param_grid) {
    nb::object Grid = global("QARNParamGrid");
    // With None the grid is built without arguments, so the search always receives a grid object
    // and never None.
    if (param_grid.is_none()) return Grid();
    if (is_str(param_grid)) return Grid("gridtype"_a = param_grid);
    // Mapping accepts dict and other mapping types. The entries go into a fresh grid, so one fit
    // does not share a grid object with the next.
    if (is_instance(param_grid, global("Mapping"))) {
        nb::object grid = Grid();
        grid.attr("set_param_grid")(param_grid);
        return grid;
    }
    // Anything else is taken to be a ready grid and passed on without a check here.
    return param_grid;
}

/// Whether `stages` is one of the package's default search graphs, whose steps all take
/// finite numeric tables only.
static bool default_graph(nb::handle stages) {
    // Not loaded yet: the stages cannot be its graphs.
    nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
    const char* graphs = "velora_ts_libs.deps.qarn.utils.classification_dag";
    // Looking in sys.modules answers the question without importing the graph module, so a caller
    // with custom stages does not pay for that import.
    if (!modules.contains(graphs)) return false;
    for (const char* name : {"auto_classification_dag", "auto_imbalanced_classification_dag"}) {
        // The None default covers a module that lacks the name. It cannot cause a false match,
        // because auto_fit has already replaced stages of None before this runs.
        nb::object graph = nb::getattr(modules[graphs], name, nb::none());
        // The test is identity, not equality: a rebuilt or copied graph with the same steps counts
        // as custom and gets only the lighter checks in check_input.
        if (stages.is(graph)) return true;
    }
    return false;
}

/// The checks made before any path is built: one sample of y per row of X and class
/// labels in y; for the default graphs also a 2-D, finite, numeric X.
static void check_input(nb::handle stages, nb::object X, nb::object y) {
    // This comes first because check_consistent_length skips None, so with custom stages a missing
    // y would otherwise get past the length check.
    if (y.is_none()) raise(PyExc_ValueError, "fit needs the class labels y of the rows of X");
    // Both checks are called only for the errors they raise. The arrays check_X_y returns are
    // dropped, so the search still gets X and y as the caller passed them, for example a data
    // frame with its column names. Custom stages get the row count check alone, since their first
    // steps may accept text or missing values.
    if (default_graph(stages))
        global("check_X_y")(X, y);
    else
        global("check_consistent_length")(X, y);
    // Refuses continuous targets: labels such as 0, 1, 2 pass, while 0.5 and 1.7 raise a
    // ValueError.
    global("check_classification_targets")(y);
}

// Settings left at None are resolved into local variables, so the constructor parameters keep
// their values and a later fit resolves them again. The input is checked next, then the search
// runs, and the fitted attributes are written only once it has returned a pipeline.
static nb::object auto_fit(nb::object self, nb::object X, nb::object y, nb::dict fit_params) {
    (void)fit_params;
    nb::object stages = self.attr("stages");
    // Called through self, so AutoImbalancedClassification supplies its own graph here by
    // redefining this one method.
    if (stages.is_none()) stages = self.attr("_initialize_default_stages")();
    check_input(stages, X, y);
    nb::object scoring = self.attr("scoring");
    // A class attribute, "accuracy" in this class and "balanced_accuracy" in
    // AutoImbalancedClassification, so the subclass needs no fit of its own.
    if (scoring.is_none()) scoring = self.attr("_default_scoring");
    nb::object n_jobs = self.attr("n_jobs");
    // None means one job per processor, so a machine with 8 processors runs the search with n_jobs
    // 8. SmartClassification reads None as a single job instead.
    if (n_jobs.is_none()) n_jobs = global("cpu_count")();

    // Each fit builds a new search object, so no stages or results carry over from an earlier fit.
    // Stages, folds and scorer are set before execute, which is not given them as arguments.
    nb::object search = global("QARNPipeline")();
    search.attr("set_stages")(stages);
    search.attr("set_cross_validation")(self.attr("cv"));
    search.attr("set_scoring")(scoring);
    nb::object result =
        search.attr("execute")(X, y, "exectype"_a = self.attr("execution_platform"), "n_jobs"_a = n_jobs,
                               "param_grid"_a = search_grid(self.attr("param_grid")),
                               "num_option_per_pipeline"_a = self.attr("num_options_per_pipeline_for_random_search"),
                               "max_eval_time_minute"_a = self.attr("execution_time_per_pipeline"),
                               "total_execution_time"_a = self.attr("total_execution_time"));
    nb::object best = result[0];
    // Raised before any attribute is written, so when a refit fails the results of the previous
    // successful fit stay in place.
    if (best.is_none()) raise(PyExc_ValueError, "no path of the search could be fitted and scored on these data");
    nb::setattr(self, "best_estimator_so_far", best);
    nb::setattr(self, "best_score_so_far", result[1]);
    nb::setattr(self, "best_path_info", global("get_pipeline_str")(best));
    nb::setattr(self, "number_of_combinations", search.attr("number_of_combinations"));
    // This is the attribute auto_predict checks for. best_estimator_so_far could not serve as the
    // sign of a fit, because it already exists, as None, after construction.
    nb::setattr(self, "search_", search);
    // Copied only if the best pipeline exposes its labels; a pipeline without classes_ is still
    // accepted.
    if (nb::hasattr(best, "classes_")) nb::setattr(self, "classes_", best.attr("classes_"));
    return self;
}

// The check turns a call before fit into scikit-learn's NotFittedError; the prediction itself is
// left to the base class.
static nb::object auto_predict(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "search_");
    return super_(AutoClassificationClass, self).attr("predict")(X);
}

// The names imported here are the ones the functions above fetch with global(), so a new global()
// call needs its import added here. The imports must also come before the class is built, since
// its two bases are fetched the same way.
VELORA_MODULE(m) {
    m.import_from("collections.abc", {"Mapping"});
    m.import_from("multiprocessing", {"cpu_count"});
    m.import_from("sklearn.base", {"ClassifierMixin"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted", "check_X_y", "check_consistent_length"});
    m.import_from("sklearn.utils.multiclass", {"check_classification_targets"});
    m.import_from("velora_ts_libs.deps.qarn.auto.base_auto", {"QARNAutoPipeline"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.qarn_pipeline", {"QARNPipeline"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.qarn_param_grid", {"QARNParamGrid"});
    m.import_from("velora_ts_libs.deps.qarn.utils.pipeline_utils", {"get_pipeline_str"});

    // The handle has to be set before the first instance is made, because auto_init already reads
    // it.
    AutoClassificationClass =
        keep(Class(m, "AutoClassification", {global("ClassifierMixin"), global("QARNAutoPipeline")},
                   "Automatic classification over a stage graph of candidate steps.\n\n"
                   "fit searches every path of the stages with the pipeline-path search (QARNPipeline) on the\n"
                   "named execution platform and keeps the best pipeline, refitted on all data; predict and\n"
                   "predict_proba use it. All parameters are keywords. fit checks its input before any path is\n"
                   "built: y holds one class label per row of X and, for the default search graphs, X is a\n"
                   "2-D table of finite numbers.\n\n"
                   "Parameters\n----------\n"
                   "stages : list of stages or None, default=None\n"
                   "    None searches the package's classification search graph.\n"
                   "execution_platform : str, default=\"single_node_random_search\"\n"
                   "    Execution type of the search (QARNPipeline.execute's exectype).\n"
                   "cv : int, splitter or splits, default=3\n"
                   "scoring : str, callable or None, default=None (accuracy)\n"
                   "param_grid : QARNParamGrid, grid name, dict or None, default=None (no parameter search)\n"
                   "execution_time_per_pipeline : int, default=2, time-out in minutes of one evaluation\n"
                   "total_execution_time : int, default=10, time budget of the search in minutes\n"
                   "num_options_per_pipeline_for_random_search : int, default=10\n"
                   "n_jobs : int or None, default=None (every processor)\n"
                   "level, save_prefix, num_option_per_pipeline_for_intelligent_search, bayesian_paramgrid,\n"
                   "rbopt_paramgrid, execution_round : settings kept for the search's other platforms.\n\n"
                   "Attributes\n----------\n"
                   "best_estimator_so_far : the best pipeline; best_score_so_far : its score;\n"
                   "search_ : the QARNPipeline of the last fit, with the best estimator and score of every path.")
                 .attr("_default_scoring", nb::str("accuracy"))
                 .def("__init__", auto_init,
                      {"self", kwonly("level") = none(), kwonly("save_prefix") = "auto_classification",
                       kwonly("execution_platform") = "single_node_random_search", kwonly("cv") = 3,
                       kwonly("scoring") = none(), kwonly("stages") = none(), kwonly("execution_time_per_pipeline") = 2,
                       kwonly("num_options_per_pipeline_for_random_search") = 10,
                       kwonly("num_option_per_pipeline_for_intelligent_search") = 10,
                       kwonly("total_execution_time") = 10, kwonly("bayesian_paramgrid") = none(),
                       kwonly("rbopt_paramgrid") = none(), kwonly("param_grid") = none(), kwonly("execution_round") = 1,
                       kwonly("n_jobs") = none(), varkw("kwarg")})
                 .def("_initialize_default_stages", initialize_default_stages, {"self"},
                      "The default stage graph: the classification search graph.")
                 .def("fit", auto_fit, {"self", "X", "y", varkw("fit_params")},
                      "Search the stages for the best pipeline on X and y; returns self.")
                 .def("predict", auto_predict, {"self", "X"}, "Class labels of the best pipeline.")
                 .finish());
}
