// The search pipeline of the pipeline-path search. It holds stages of candidate
// steps (through its stage graph), searches every path of them on an execution
// back end chosen by name, synchronously or in one child process, keeps the best
// estimator of every path, and serves the overall best like a fitted pipeline.
//
// A run that fails after it has started, a functional-graph run, a stopped child
// and a child that ended without a result all give the run state back: the
// object never stays locked in "started" with nothing running.
//
// This file: the module, construction and configuration, summary and reports. The
// run is in qarn_pipeline_run.cpp, the asynchronous search in qarn_pipeline_async.cpp,
// the best-estimator service in qarn_pipeline_service.cpp, the back ends' adaptors in
// qarn_pipeline_adaptors.cpp over the table of qarn_pipeline_backends.h.
#include "velora_ts_libs/deps/qarn/pipeline/qarn_pipeline.h"

#include <string>
#include <string_view>

using namespace velora;
using namespace nb::literals;

namespace qarnpipe {

// Needs the module body to have set LOGGER, which happens before the classes are defined.
nb::object LOGGER() {
    return global("LOGGER");
}

nb::object str(const char* text) {
    return nb::str(text);
}

// The graph object is created by pipeline_init and edited in place afterwards, so a reference a
// caller got through qarngraph follows later set_stages calls.
nb::object graph(nb::handle self) {
    return self.attr("_qarngraph");
}
// The first read after a change of stages builds the full product of candidates and raises
// ValueError above max_paths. Use count_paths where the number alone is enough.
nb::object graph_paths(nb::handle self) {
    return graph(self).attr("paths");
}

// The state must be one of the keys -1, 0 or 1 that pipeline_init puts in _execution_states; with
// another number the lookup in is_execution_finished fails.
void set_state(nb::handle self, long state) {
    nb::setattr(self, "_current_execution_state", nb::int_(state));
}

}  // namespace qarnpipe

using namespace qarnpipe;

namespace {

/// The adaptor method of the back end of `word` (its row's adaptor).
const char* adaptor(std::string_view word) {
    // The row is dereferenced at once, so the word must be one the back-end table holds. The
    // module body passes literal words while it defines the class.
    return row(word)->adaptor;
}

/// The number of paths of the stage graph, counted without building them where the graph can.
nb::object count_paths(nb::handle self) {
    nb::object g = graph(self);
    // QARNGraph multiplies stage sizes, which works for graphs above max_paths. The fallback
    // serves a graph object without that method and has to read its paths.
    if (nb::hasattr(g, "_count_paths")) return g.attr("_count_paths")();
    return nb::int_(nb::len(nb::object(g.attr("paths"))));
}

}  // namespace

// ---- construction and configuration ----------------------------------------------------

static void pipeline_init(nb::object self, nb::object graphtype) {
    // Gives the attributes a value before any run, so that the summary, the text form and the
    // getters work on a fresh object. No stages are set here: the graph starts with no branches
    // and counts 0 paths.
    nb::setattr(self, "number_of_combinations", nb::int_(0));
    nb::setattr(self, "pipeline_id", global("pipeline_utils").attr("create_pipeline_id")());
    nb::setattr(self, "cv", nb::int_(3));
    // None stands for "not set" or "no run yet". pipeline_str reads several of these names
    // directly, so dropping one from the list would make printing a new object fail.
    for (const char* name :
         {"groups", "best_score", "best_estimator", "scoring", "best_estimators", "best_scores", "best_scores_std",
          "best_fit_time", "best_score_time", "execution_time_for_best_estimators", "activations", "time_column",
          "id_column", "label_column", "label_prefix"})
        nb::setattr(self, name, none());
    // A holder made here for this object, so editing its grid does not affect other pipelines.
    nb::setattr(self, "param_grid", global("QARNParamGrid")("gridtype"_a = "empty"));
    nb::setattr(self, "_cross_val_score", none());
    // The class itself, not an instance: paths are built from it with the keyword arguments in
    // _pipeline_init_param.
    nb::setattr(self, "_pipeline_type", global("Pipeline"));
    nb::setattr(self, "_pipeline_init_param", nb::dict());
    // Stored under the constructor argument's own name because scikit-learn's BaseEstimator reads
    // parameters by that name. A clone is rebuilt from constructor parameters, so it carries
    // graphtype but not the stages, settings or results.
    nb::setattr(self, "graphtype", graphtype);
    nb::setattr(self, "_qarngraph", global("QARNGraph")("graphtype"_a = graphtype));
    nb::setattr(self, "_evn_config", nb::dict());
    nb::setattr(self, "single_node_n_jobs", none());
    // Maps the numbers that set_state stores to the words callers see through
    // _is_execution_finished.
    nb::dict states;
    states[nb::int_(-1)] = str("not started");
    states[nb::int_(0)] = str("started");
    states[nb::int_(1)] = str("completed");
    nb::setattr(self, "_execution_states", states);
    nb::setattr(self, "_current_execution_state", nb::int_(-1));
}

// Returns a word and not a boolean. The three words are non-empty and so all true in a condition;
// compare with "completed" to learn whether a run is done.
static nb::object is_execution_finished(nb::object self) {
    return self.attr("_execution_states")[self.attr("_current_execution_state")];
}

// Replaces all four values together: a name left out of the call becomes None again, even if an
// earlier call had set it. Whether the columns exist in the data is not checked here.
static void add_input_meta_data(nb::object self, nb::object time_column, nb::object id_column, nb::object label_column,
                                nb::object label_prefix) {
    nb::setattr(self, "time_column", time_column);
    nb::setattr(self, "id_column", id_column);
    nb::setattr(self, "label_column", label_column);
    nb::setattr(self, "label_prefix", label_prefix);
}

// Like the setters that follow, this stores the object as given, without a check or a copy, and
// leaves earlier results untouched.
static void set_cross_validation(nb::object self, nb::object obj) {
    nb::setattr(self, "cv", obj);
}
static void set_cross_val_score(nb::object self, nb::object f) {
    nb::setattr(self, "_cross_val_score", f);
}
static void set_pipeline_type_for_path(nb::object self, nb::object t) {
    nb::setattr(self, "_pipeline_type", t);
}
// The dict is held by reference, so a later change the caller makes to it also shows here.
static void set_pipeline_init_param_for_path(nb::object self, nb::object p) {
    nb::setattr(self, "_pipeline_init_param", p);
}
static void set_groups(nb::object self, nb::object groups) {
    nb::setattr(self, "groups", groups);
}
static void set_scoring(nb::object self, nb::object scoring) {
    nb::setattr(self, "scoring", scoring);
}

// The score is cleared because it belonged to the estimator being replaced. The per-path lists
// best_estimators and best_scores stay as the last run left them.
static void set_best_estimator(nb::object self, nb::object obj) {
    nb::setattr(self, "best_estimator", obj);
    nb::setattr(self, "best_score", none());
}

// summary counts its parameter combinations from this attribute; execute takes a param_grid
// argument of its own.
static void set_param_grid(nb::object self, nb::object obj) {
    nb::setattr(self, "param_grid", obj);
}
static nb::object get_best_estimator(nb::object self) {
    return self.attr("best_estimator");
}
// The graph drops its branches, including any made with add_stages, and its built paths. Scores of
// an earlier run stay, and pipeline_graph_result_analysis matches them to paths by position, so
// search again before calling it.
static void set_stages(nb::object self, nb::object stages) {
    graph(self).attr("set_stages")(stages);
}

static nb::object create_graph(nb::object self) {
    nb::object warnings = global("warnings");
    // Python's default filters hide most DeprecationWarnings raised outside __main__, so the
    // filter is opened first. This changes the filter for the whole process and it is not put back
    // afterwards.
    warnings.attr("simplefilter")("always", global("DeprecationWarning"));
    warnings.attr("warn")("create_graph() method is deprecated. Use qarngraph.asimage() instead",
                          global("DeprecationWarning"));
    return graph(self).attr("asimage")();
}

// Replaces the former configuration as a whole; keys from an earlier call are not merged in.
static void set_environment_config(nb::object self, nb::object evn_conf) {
    nb::setattr(self, "_evn_config", evn_conf);
}

// Reading this can be costly or raise ValueError for a large graph, as it builds the paths when
// they are not cached.
static nb::object get_paths(nb::object self) {
    return graph_paths(self);
}
static nb::object get_qarngraph(nb::object self) {
    return graph(self);
}
// With several branches this is one flat list, so the limits between branches are not visible:
// branches of 2 and 3 stages read as 5 stages.
static nb::object get_stages(nb::object self) {
    return graph(self).attr("stages");
}

// ---- summary and reports ------------------------------------------------------------

static nb::object summary(nb::object self, nb::object enable_param_grid, nb::object is_auto) {
    // Works from stage sizes alone and leaves the paths unbuilt, so it can be called before
    // execute to judge the size of a search.
    nb::dict result;
    nb::object stages = graph(self).attr("stages");
    std::size_t total_stage = nb::len(stages);
    result["total_stage"] = total_stage;
    // The product starts at 1, so without stages pipelines is 1 while the path count is 0.
    nb::object nodes = nb::int_(0), pipelines = nb::int_(1);
    std::size_t i = 0;
    for (nb::handle stage : stages) {
        // A list candidate counts as one node however many steps it holds, since it is one choice
        // within its stage.
        nb::object n = nb::int_(nb::len(stage));
        nodes = nodes + n;
        // A stage other than the last gets one extra choice, as if it could be left out. Stage
        // sizes 3, 2 and 4 give (3+1) * (2+1) * 4 = 48, against 3 * 2 * 4 = 24 paths and 9 nodes.
        pipelines = pipelines * (i + 1 < total_stage ? n + nb::int_(1) : n);
        ++i;
    }
    result["total_nodes"] = nodes;
    // Counted, not enumerated: a graph too large to search still has a summary.
    nb::object n_paths = count_paths(self);
    result["total_paths"] = n_paths;
    // is_auto selects the larger count with optional stages; otherwise the number of pipelines
    // equals the number of paths.
    result["total_pipelines"] = truthy(is_auto) ? pipelines : n_paths;
    // Without enable_param_grid the parameter count is left out of the dict altogether, so callers
    // must not expect its key.
    if (!truthy(enable_param_grid)) return result;
    nb::object count = nb::int_(0);
    nb::object param_grid = self.attr("param_grid");
    // QARNParamGrid defines neither __len__ nor __bool__, so a holder with an empty grid passes
    // this test too; None is skipped and leaves the count at 0.
    if (truthy(param_grid)) {
        // The sum over the paths of the product of their grid's value-list lengths (an
        // empty list counting as 1), by multiplication over the stages.
        nb::object count_grid_points =
            import_name("velora_ts_libs.deps.qarn.utils.pipeline_utils", "count_grid_points");
        // Takes the branches and not the paths, which keeps large graphs countable. If the
        // candidates of one stage have 2 and 3 grid points and those of the next 4 and 1, then
        // (2+3) * (4+1) = 25 equals the sum over the four paths, 8 + 2 + 12 + 3.
        count = count_grid_points(graph(self).attr("_branches"), param_grid);
    }
    result["total_pipelines_with_parameter_instantaneous"] = count;
    return result;
}

// Finds the score that the top_k-th best path reached, then counts step names over the paths that
// reach it. It needs the best_scores of a run: after construction that is None, which cannot be
// iterated.
static nb::object pipeline_graph_result_analysis(nb::object self, nb::object top_k) {
    // This case returns an empty list, whereas the other exits return a dict.
    if (le(top_k, nb::int_(0))) return nb::list();
    nb::object np = global("np");
    nb::list kept;
    nb::object best_scores = self.attr("best_scores");
    for (nb::handle score : best_scores)
        if (truthy(greater_equal(np.attr("abs")(score), nb::int_(0)))) kept.append(score);
    nb::dict result;
    // Leaves before sorted[0], which would fail on an empty array when no path has a usable score.
    if (nb::len(kept) == 0) return result;
    nb::object sorted = np.attr("sort")(kept);
    // The sort is ascending, so this is the lowest score. It stays the threshold when top_k covers
    // all the kept scores, and then every scored path counts.
    nb::object threshold = sorted[0];
    // A negative index counts from the best end: with scores 0.5, 0.7, 0.9 and top_k 2, sorted[-2]
    // is 0.7, and the paths with 0.7 and 0.9 pass.
    if (lt(top_k, nb::int_(nb::len(kept)))) threshold = sorted[top_k * nb::int_(-1)];
    // best_scores must run parallel to this list: score j belongs to path j. That holds while the
    // stages are those of the run that produced the scores.
    nb::object paths = graph_paths(self);
    std::size_t n_paths = nb::len(paths);
    for (std::size_t j = 0; j < n_paths; ++j) {
        // NaN fails this comparison too, so unscored paths drop out without shifting the index.
        // Paths that tie with the threshold all pass, which can be more than top_k of them.
        if (!le(threshold, best_scores[nb::int_(j)])) continue;
        for (nb::handle step : paths[j]) {
            nb::object name = step[0];
            // Counts occurrences, so a name that stands twice in one path adds 2. Paths hold
            // (name, estimator) tuples, and candidates sharing a name across stages share one
            // entry.
            result[name] = result.contains(name) ? result[name] + nb::int_(1) : nb::object(nb::int_(1));
        }
    }
    // The divisor is top_k as given, even when fewer paths have scores: with 3 scored paths and
    // top_k 5, a step found once in all three gets 3 / 5 = 0.6.
    nb::object divisor = top_k * nb::float_(1.0);
    // Loops over a list copy of the keys, so the loop does not iterate over the dict it is writing
    // to.
    for (nb::handle key : global("list")(result)) result[key] = result[key] / divisor;
    return result;
}

// Reads its values through attributes of the object, so a subclass shows its own class name and
// overridden properties.
static nb::object pipeline_str(nb::object self) {
    nb::object text = self.attr("__class__").attr("__name__");
    // Appends to text through the reference capture, so the calls below must stay in the order the
    // parts should appear.
    auto part = [&](const char* label, nb::object value) {
        text = text + str(label);
        text = text + nb::str(value);
    };
    part("(Pipeline Id=", self.attr("pipeline_id"));
    // Prints the stages and not the paths, so showing the object neither expands a large graph nor
    // meets the max_paths limit.
    part(", Stages=", self.attr("stages"));
    part(", Id Column=", self.attr("id_column"));
    part(", Time Column=", self.attr("time_column"));
    part(", Label Column=", self.attr("label_column"));
    part(", Label Prefix=", self.attr("label_prefix"));
    part(", Cross Validation=", self.attr("cv"));
    part(", Scoring=", self.attr("scoring"));
    part(", Best Estimator=", self.attr("best_estimator"));
    part(", Best Score=", self.attr("best_score"));
    return text + str(")");
}

// Defined on the class so that it takes the place of the representation inherited from
// BaseEstimator, which would show constructor parameters alone.
static nb::object pipeline_repr(nb::object self) {
    return self.attr("__str__")();
}
static void get_best_pipelines(nb::object) {}

static void call_custom_search(nb::object) {}

// ---- the module ---------------------------------------------------------------------

VELORA_MODULE(m) {
    m.import("copy");
    m.import("logging");
    m.import("multiprocessing");
    m.import("warnings");
    m.import("queue");
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("sklearn.pipeline", {"Pipeline"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.graph", {"QARNGraph"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.qarn_param_grid", {"QARNParamGrid"});
    m.import_from("velora_ts_libs.deps.qarn.utils", {"pipeline_utils"});
    m.import_from("velora_ts_libs.deps.qarn.utils.pipeline_utils", {"GraphType", "verbosity_to_verbose_mapping"});
    m.import_from("velora_ts_libs.deps.qarn.utils.data_utils", {"data_label_split"});
    m.set("LOGGER", global("logging").attr("getLogger")(m.name()));
    m.import("os");
    m.import("signal");
    m.import("time");

    Class(m, "ResultChannel", {},
          "The channel of an asynchronous search's result: put in the child, get in the caller.\n\n"
          "A one-way pipe whose write end only the child keeps once it has started (the caller closes\n"
          "its copy), so a read sees the child's end: get raises queue.Empty when nothing has come,\n"
          "EOFError once the child has ended without more items, and OSError for an item cut short\n"
          "by the child's death. get(block=True, timeout=None) and put(obj) as a queue's.")
        .def("__init__", channel_init, {"self"})
        .def("put", channel_put, {"self", "obj", arg("block") = true, arg("timeout") = none()},
             "Send obj (pickled) to the reading end; waits while the pipe is full.")
        .def("get", channel_get, {"self", arg("block") = true, arg("timeout") = none()},
             "The next item; queue.Empty when none comes in time.")
        .def("_close_writer", channel_close_writer, {"self"}, "Close this process's copy of the write end.")
        .finish();
    // Published as module attributes because the fork and exit hooks below need Python callables,
    // which they fetch by these names.
    m.def("_enter_own_group", enter_own_group, {});
    m.def("_end_search_at_exit", end_search_at_exit, {});
    m.set("_starting_search", nb::bool_(false));
    // os.register_at_fork exists on Unix only, hence the test. The hook runs in the child of any
    // fork made through Python in this process, not just that of a search, and Python offers no
    // way to unregister it, so it must suit unrelated children as well.
    if (nb::hasattr(global("os"), "register_at_fork"))
        global("os").attr("register_at_fork")("after_in_child"_a = global("_enter_own_group"));
    // Runs at a normal exit of the interpreter. Python skips atexit functions when the process is
    // killed by a signal it does not handle or leaves through os._exit.
    import_name("atexit", "register")(global("_end_search_at_exit"));

    // Read once at import and used as the default n_jobs of both execute and execute_async. It is
    // the machine's CPU count, which can exceed the number this process is allowed to use.
    nb::object cpu_count = global("multiprocessing").attr("cpu_count")();
    // A function and not a shared list, so that execute and execute_async have the same signature
    // but separate default grid holders. Such a default is made once, when the class is defined,
    // and serves each call that omits param_grid, so a run must not edit it.
    auto run_params = [&]() -> Params {
        return {"self",
                "X",
                arg("y") = none(),
                arg("exectype") = "single_node_complete_search",
                arg("n_jobs") = cpu_count,
                arg("pre_dispatch") = "2*n_jobs",
                arg("verbosity") = "low",
                arg("param_grid") = global("QARNParamGrid")("gridtype"_a = "empty"),
                arg("num_option_per_pipeline") = 10,
                arg("max_eval_time_minute") = 2,
                arg("upload_data") = true,
                arg("random_state") = none(),
                arg("total_execution_time") = 10};
    };
    // The signature shared by the path-search adaptors. Apart from result_queue there are no
    // defaults, so a new search option has to be added here and at the calls that reach the
    // adaptors.
    Params search_params = {"self",
                            "X",
                            "y",
                            "param_grid",
                            "num_option_per_pipeline",
                            "n_jobs",
                            "pre_dispatch",
                            "mode",
                            "max_eval_time_minute",
                            "random_state",
                            "total_execution_time",
                            "verbosity",
                            arg("result_queue") = none()};
    // A copy, so the insertion below leaves the signature of the other adaptors as it is.
    Params serverless_params = search_params;
    // Goes before the last entry because result_queue has a default and must stay at the end: the
    // list then closes with verbosity, upload_data, result_queue.
    serverless_params.insert(serverless_params.end() - 1, Param("upload_data"));
    // Functional runs fit paths as transformations, so this signature has neither y nor the
    // options for sampling a grid.
    Params functional_params = {"self", "X", "param_grid", "total_execution_time", arg("result_queue") = none()};

    // BaseEstimator comes first, so its methods are found before those of object. The adaptor
    // methods take their names from the back-end table, which keeps the method names and the rows
    // in step.
    Class(m, "QARNPipeline", {global("BaseEstimator"), nb::handle((PyObject*)&PyBaseObject_Type)},
          "Search pipeline over stages of candidate steps.\n\n"
          "Like a scikit-learn pipeline it chains steps that are cross-validated together; unlike one,\n"
          "every stage may offer several candidates. Every choice of one candidate per stage is a\n"
          "path; execute searches every path on an execution back end and keeps the best estimator,\n"
          "which fit, predict, predict_proba and score then use.\n\n"
          "Parameters\n----------\n"
          "graphtype : int, default=GraphType.Default.value\n"
          "    Kind of stage graph; 2 (functional) fits every path as a transformation.")
        .attr("SOURCE_NODE_LABEL", str("Start"))
        .def("__init__", pipeline_init, {"self", arg("graphtype") = global("GraphType").attr("Default").attr("value")})
        .def_property("_is_execution_finished", is_execution_finished,
                      "The run state: \"not started\", \"started\" or \"completed\".")
        .def("add_input_meta_data", add_input_meta_data,
             {"self", arg("time_column") = none(), arg("id_column") = none(), arg("label_column") = none(),
              arg("label_prefix") = none()},
             "Name the time, id and label columns of the input tables (or the label columns' prefix).")
        .def("set_cross_validation", set_cross_validation, {"self", "obj"},
             "Cross-validation of the search: a number of folds, a splitter or (train, test) splits.")
        .def("set_cross_val_score", set_cross_val_score, {"self", "cross_val_score"},
             "Cross-validation scoring function of the back ends that take one.")
        .def("set_pipeline_type_for_path", set_pipeline_type_for_path, {"self", "pipeline_type"},
             "The class each path's pipeline is built from (scikit-learn's Pipeline by default).")
        .def("set_pipeline_init_param_for_path", set_pipeline_init_param_for_path, {"self", "pipeline_init_param"},
             "Keyword arguments for building each path's pipeline.")
        .def("set_groups", set_groups, {"self", "groups"}, "Group label of every sample, for the folds.")
        .def("set_scoring", set_scoring, {"self", "scoring"},
             "Scoring of the search: a scorer name, a callable scorer(estimator, X, y) or None.")
        .def("set_best_estimator", set_best_estimator, {"self", "obj"},
             "Use obj as the best estimator; its score is unknown (None).")
        .def("set_param_grid", set_param_grid, {"self", "obj"}, "The parameter grid (a QARNParamGrid).")
        .def("get_best_estimator", get_best_estimator, {"self"}, "The best estimator (None before a run).")
        .def("set_stages", set_stages, {"self", "stages"},
             "The stages: a list of stages, each a list of candidate steps ((name, estimator) pairs).")
        .def("create_graph", create_graph, {"self"}, "Deprecated: use qarngraph.asimage().")
        .def("set_environment_config", set_environment_config, {"self", "evn_conf"},
             "The environment configuration: \"TUNING_PARAM\" {\"n_jobs\": ...} for the single-node search,\n"
             "\"SparkConf\" for the Spark search; handed to the back ends as evn_config.")
        .def_property("paths", get_paths, "The paths of the stage graph.")
        .def_property("qarngraph", get_qarngraph, "The stage graph.")
        .def_property("stages", get_stages, "The stages of the stage graph.")
        .def("summary", summary, {"self", arg("enable_param_grid") = false, arg("is_auto") = false},
             "Counts of stages, candidate steps, paths and pipelines (and, with enable_param_grid,\n"
             "parameter combinations) of the search.")
        .def("_specialdatatransforms", specialdatatransforms, {"self", "X", "y"},
             "Split the declared time, id and label columns off X; returns (X, y).")
        .def("run_fit_on_all_paths", run_fit_on_all_paths, {"self", "X", arg("y") = none()},
             "Fit every path's best one-step pipeline on X and y; returns the fitted estimators.")
        .def("execute_async", execute_async, run_params(),
             "Start the search of execute in one child process and return at once; read the result\n"
             "with get_result, end it with stop_execution. One asynchronous search runs per process.")
        .def("get_result", get_result, {"self", arg("block") = false, arg("verbosity") = "low"},
             "The result of the asynchronous search: (best_estimator, best_score) once complete, a\n"
             "partial item as read, or None when nothing is available.")
        .def("get_best_results", get_best_results, {"self", "best_estimators", "best_scores"},
             "A copy of the estimator of highest score (NaN ignored, earliest on ties) and its score.")
        .def("stop_execution", stop_execution, {"self"}, "End the running asynchronous search, if any.")
        .def("_pre_exec", pre_exec,
             {"self", "X", "y", "exectype", "verbosity", "param_grid", "max_eval_time_minute", "total_execution_time"},
             "Prepare a run; returns (X, y, exectype), or None when a run has already started.")
        .def("_post_exec", post_exec, {"self", "verbosity"}, "Complete a run: choose and report the best estimator.")
        .def(adaptor("single_node"), with_data(call_single_node_functional, row("single_node")), functional_params)
        .def(adaptor("spark_node"), with_data(call_spark_functional, row("spark_node")), functional_params)
        .def(adaptor("single_node_complete_search"),
             with_data(call_single_node_search, row("single_node_complete_search")), search_params)
        .def(adaptor("spark_node_complete_search"),
             with_data(call_spark_node_search, row("spark_node_complete_search")), search_params)
        .def(adaptor("evolutionary_search"), with_data(call_model_selection, row("evolutionary_search")),
             search_params)
        .def(adaptor("rbfopt_search"), with_data(call_model_selection, row("rbfopt_search")), search_params)
        .def(adaptor("hyperband_search"), with_data(call_model_selection, row("hyperband_search")), search_params)
        .def(adaptor("bayesian_search"), with_data(call_model_selection, row("bayesian_search")), search_params)
        .def(adaptor("serverless_search"), with_data(call_serverless_search, row("serverless_search")),
             serverless_params)
        .def(adaptor("ray_search"), with_data(call_cluster_search, row("ray_search")), search_params)
        .def(adaptor("dummy_search"), with_data(call_cluster_search, row("dummy_search")), search_params)
        .def("_call_custom_search", call_custom_search, {"self"})
        .def("execute", execute, run_params(),
             "Search every path with the back end that exectype names and keep the best estimator.\n\n"
             "exectype : str, default=\"single_node_complete_search\"\n"
             "    \"single_node_complete_search\" (or \"single_node\"): every grid point of every path, folds\n"
             "    in a joblib pool of n_jobs processes on this machine; \"single_node_random_search\":\n"
             "    num_option_per_pipeline grid points per path; \"spark_node_complete_search\",\n"
             "    \"spark_node_random_search\": the same on Spark (set_environment_config({\"SparkConf\": ...}));\n"
             "    \"ray_search\", \"serverless_search\" (lithops), \"dummy_search\" (in this process): random\n"
             "    search of every path as one task; \"evolutionary_search\", \"rbfopt_search\",\n"
             "    \"hyperband_search\", \"bayesian_search\": a model-selection optimiser per path. On a\n"
             "    functional stage graph (graphtype 2), \"single_node\" and \"spark_node\" fit every path as a\n"
             "    transformation. Any other word raises BaseException naming these words.\n"
             "total_execution_time : minutes, default=10 (-1: no budget)\n"
             "    The budget of the run. No path starts after it; on the single-node back end with n_jobs\n"
             "    other than 1 the fits still running at the deadline are stopped (their worker processes\n"
             "    end), so the run ends seconds after it. Paths not scored in time score NaN; the\n"
             "    closing report says how many paths were scored.\n\n"
             "A path whose fits fail, or whose worker process is lost (killed, out of memory), scores NaN\n"
             "with a warning giving the reason, and the search goes on; a run whose every path failed\n"
             "raises RuntimeError naming the first error. A param_grid dict key that names no step of\n"
             "the paths is a ValueError.\n\n"
             "Returns (best_estimator, best_score); for a functional stage graph with exectype\n"
             "\"single_node\" or \"spark_node\", (best_estimators, best_scores).")
        .def("get_best_model", get_best_model, {"self"}, "Deprecated: use get_best_estimator.")
        .def("get_best_score", get_best_score, {"self"}, "The score of the best estimator.")
        .def("set_best_model", set_best_model, {"self", "pipeline"}, "Deprecated: use set_best_estimator.")
        .def("get_best_estimators_and_scores", get_best_estimators_and_scores, {"self"},
             "(best_estimators, best_scores): the best estimator and score of every path.")
        .def("fit", pipeline_fit, {"self", "X", arg("y") = none(), varkw("kwargs")},
             "Fit the best estimator; returns what its fit returns.")
        .def("predict", pipeline_predict, {"self", "X", varkw("kwargs")}, "Predict with the best estimator.")
        .def("predict_proba", pipeline_predict_proba, {"self", "X", varkw("kwargs")},
             "Class probabilities of the best estimator.")
        .def("score", pipeline_score, {"self", "X", arg("y") = none()},
             "Score the best estimator with the pipeline's scoring (its own score method without one).")
        .def("pipeline_graph_result_analysis", pipeline_graph_result_analysis, {"self", arg("top_k") = 5},
             "Share of the top_k best paths in which each step name occurs.")
        .def("__str__", pipeline_str, {"self"})
        .def("__repr__", pipeline_repr, {"self"})
        .def("get_best_pipelines", get_best_pipelines, {"self"})
        .finish();
}
