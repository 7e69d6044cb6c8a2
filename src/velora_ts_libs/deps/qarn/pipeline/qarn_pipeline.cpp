// The search pipeline of the pipeline-path search. It holds stages of candidate
// steps (through its stage graph), searches every path of them on an execution
// back end chosen by name, synchronously or in one child process, keeps the best
// estimator of every path, and serves the overall best like a fitted pipeline.
//
// A run that fails after it has started, a functional-graph run, a stopped child
// and a child that ended without a result all give the run state back: the
// object never stays locked in "started" with nothing running.
#include "support/velora.h"

#include <cmath>
#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;

namespace {

const char* kExecPackage = "velora_ts_libs.deps.qarn.pipeline.execution_types.";

nb::object LOGGER() {
    return global("LOGGER");
}

nb::object str(const char* text) {
    return nb::str(text);
}

nb::object graph(nb::handle self) {
    return self.attr("_qarngraph");
}
nb::object graph_paths(nb::handle self) {
    return graph(self).attr("paths");
}

/// The number of paths of the stage graph, counted without building them where the graph can.
nb::object count_paths(nb::handle self) {
    nb::object g = graph(self);
    if (nb::hasattr(g, "_count_paths")) return g.attr("_count_paths")();
    return nb::int_(nb::len(nb::object(g.attr("paths"))));
}

/// The synchronous function of a back end and its `_async` twin, imported now.
std::pair<nb::object, nb::object> backend(const char* module, const char* function) {
    std::string path = std::string(kExecPackage) + module;
    std::string twin = std::string(function) + "_async";
    nb::object sync = import_name(path.c_str(), function);
    nb::object async = import_name(path.c_str(), twin.c_str());
    return {sync, async};
}

/// Sets the result attributes from a synchronous back end's result, all or none.
void keep_results(nb::handle self, nb::handle result, std::initializer_list<const char*> names) {
    std::vector<nb::object> values = unpack(result, names.size());
    std::size_t i = 0;
    for (const char* name : names) nb::setattr(self, name, values[i++]);
}

void set_state(nb::handle self, long state) {
    nb::setattr(self, "_current_execution_state", nb::int_(state));
}

/// Runs body; on any error puts the run state back to `previous` and re-raises.
template <class Body> auto restoring_state(nb::handle self, nb::object previous, Body body) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        nb::setattr(self, "_current_execution_state", previous);
        throw;
    }
}

// ---- the dispatch table of the search run ----------------------------------------------

enum class Args { Functional, Standard, Serverless };

struct Route {
    const char* adaptor = nullptr;  // none: "Execution method not supported"
    const char* mode = nullptr;
    Args args = Args::Standard;
};

Route route(nb::handle self, nb::handle exectype) {
    auto is = [&](const char* word) { return eq(exectype, str(word)); };
    auto functional = [&]() { return eq(graph(self).attr("graphtype"), nb::int_(2)); };
    if (is("single_node") && functional()) return {"_call_qarn_single_node_functional_dag", nullptr, Args::Functional};
    if (is("spark_node") && functional()) return {"_call_qarn_spark_functional_dag", nullptr, Args::Functional};
    if (is("single_node_complete_search") || is("single_node")) return {"_call_qarn_single_node_search", "exhaustive"};
    if (is("single_node_random_search")) return {"_call_qarn_single_node_search", "random"};
    if (is("spark_node_random_search")) return {"_call_spark_node_search", "random"};
    if (is("spark_node_complete_search")) return {"_call_spark_node_search", "exhaustive"};
    if (is("evolutionary_search")) return {"_call_evolutionary_search", "evolutionary"};
    if (is("rbfopt_search")) return {"_call_rbfopt_search", "rbfopt"};
    if (is("hyperband_search")) return {"_call_hyperband_search", "hyperband"};
    if (is("bayesian_search")) return {"_call_bayesian_search", "bayesian"};
    if (is("serverless_search")) return {"_call_serverless_search", "serverless", Args::Serverless};
    if (is("ray_search")) return {"_call_ray_search", "ray"};
    if (is("dummy_search")) return {"_call_dummy_search", "dummy"};
    return {};
}

/// The run's settings, in the order of execute's parameters.
struct Settings {
    nb::object X, y, exectype, n_jobs, pre_dispatch, verbosity, param_grid, num_option_per_pipeline,
        max_eval_time_minute, upload_data, random_state, total_execution_time;
};

/// The positional arguments of the chosen adaptor (without the queue).
nb::list adaptor_args(const Route& r, const Settings& s) {
    nb::list args;
    args.append(s.X);
    if (r.args == Args::Functional) {
        args.append(s.param_grid);
        args.append(s.total_execution_time);
        return args;
    }
    for (nb::handle v :
         {s.y.ptr(), s.param_grid.ptr(), s.num_option_per_pipeline.ptr(), s.n_jobs.ptr(), s.pre_dispatch.ptr()})
        args.append(v);
    args.append(str(r.mode));
    for (nb::handle v :
         {s.max_eval_time_minute.ptr(), s.random_state.ptr(), s.total_execution_time.ptr(), s.verbosity.ptr()})
        args.append(v);
    if (r.args == Args::Serverless) args.append(s.upload_data);
    return args;
}

/// The execution-type words of the dispatch table, for the refusal and the documentation.
const char* kExectypes =
    "single_node_complete_search (or single_node), single_node_random_search, spark_node_complete_search, "
    "spark_node_random_search, evolutionary_search, rbfopt_search, hyperband_search, bayesian_search, "
    "serverless_search, ray_search, dummy_search; on a functional stage graph (graphtype 2) also "
    "single_node and spark_node";

[[noreturn]] void not_supported(nb::handle exectype) {
    raise(PyExc_BaseException, "Execution method not supported: " + nb::cast<std::string>(nb::repr(exectype)) +
                                   ". The execution types are " + kExectypes + ".");
}

// ---- the asynchronous search's module slots ----------------------------------------------

nb::object module_slot(const char* name) {
    nb::dict d = nb::borrow<nb::dict>(this_module().attr("__dict__"));
    return d.contains(name) ? nb::object(d[name]) : nb::object();
}

/// The pipeline that started the search held in the module slots, or None.
nb::object slot_owner() {
    nb::object ref = module_slot("_task_owner");
    return ref.is_valid() ? ref() : nb::none();
}

bool task_alive() {
    nb::object task = module_slot("task");
    return task.is_valid() && truthy(task.attr("is_alive")());
}

// ---- the child's process group -----------------------------------------------------------
// The child runs in a process group of its own, which the joblib workers, engines and
// resource trackers it starts join. Stopping the search, or finding the child gone,
// ends that group whole: nothing the search started outlives it.

bool group_alive(long group);

/// The child's process group while a process of it is left, else -1. A group seen empty
/// is forgotten: its number may then be given to an unrelated process.
long task_group() {
    nb::object slot = module_slot("_task_group");
    long group = slot.is_valid() && !slot.is_none() ? nb::cast<long>(slot) : -1;
    if (group > 0 && !group_alive(group)) {
        nb::setattr(this_module(), "_task_group", none());
        return -1;
    }
    return group;
}

/// Whether any process of the group is left.
bool group_alive(long group) {
    if (group <= 0) return false;
    try {
        global("os").attr("killpg")(group, 0);
        return true;
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return false;
    }
}

void signal_group(long group, const char* signal_name) {
    try {
        global("os").attr("killpg")(group, global("signal").attr(signal_name));
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

/// Waits up to `seconds` for the group to end; true when it has.
bool group_ended(long group, double seconds) {
    nb::object sleep = global("time").attr("sleep");
    for (double waited = 0; waited < seconds; waited += 0.05) {
        // The child is ours to reap (is_alive does): until then it stays in its group.
        task_alive();
        if (!group_alive(group)) return true;
        sleep(0.05);
    }
    return !group_alive(group);
}

/// Ends what is left of the child's group: SIGTERM, then SIGKILL for what has not ended
/// a few seconds later (resource trackers end by themselves, after cleaning up, once
/// the processes they serve are gone).
void end_group(double grace) {
    long group = task_group();
    if (group < 0) return;
    signal_group(group, "SIGTERM");
    if (!group_ended(group, grace)) {
        signal_group(group, "SIGKILL");
        group_ended(group, grace);
    }
    task_group();
}

}  // namespace

// ---- construction and configuration ----------------------------------------------------

static void pipeline_init(nb::object self, nb::object graphtype) {
    nb::setattr(self, "number_of_combinations", nb::int_(0));
    nb::setattr(self, "pipeline_id", global("pipeline_utils").attr("create_pipeline_id")());
    nb::setattr(self, "cv", nb::int_(3));
    for (const char* name :
         {"groups", "best_score", "best_estimator", "scoring", "best_estimators", "best_scores", "best_scores_std",
          "best_fit_time", "best_score_time", "execution_time_for_best_estimators", "activations", "time_column",
          "id_column", "label_column", "label_prefix"})
        nb::setattr(self, name, none());
    nb::setattr(self, "param_grid", global("QARNParamGrid")("gridtype"_a = "empty"));
    nb::setattr(self, "_cross_val_score", none());
    nb::setattr(self, "_pipeline_type", global("Pipeline"));
    nb::setattr(self, "_pipeline_init_param", nb::dict());
    nb::setattr(self, "graphtype", graphtype);
    nb::setattr(self, "_qarngraph", global("QARNGraph")("graphtype"_a = graphtype));
    nb::setattr(self, "_evn_config", nb::dict());
    nb::setattr(self, "single_node_n_jobs", none());
    nb::dict states;
    states[nb::int_(-1)] = str("not started");
    states[nb::int_(0)] = str("started");
    states[nb::int_(1)] = str("completed");
    nb::setattr(self, "_execution_states", states);
    nb::setattr(self, "_current_execution_state", nb::int_(-1));
}

static nb::object is_execution_finished(nb::object self) {
    return self.attr("_execution_states")[self.attr("_current_execution_state")];
}

static void add_input_meta_data(nb::object self, nb::object time_column, nb::object id_column, nb::object label_column,
                                nb::object label_prefix) {
    nb::setattr(self, "time_column", time_column);
    nb::setattr(self, "id_column", id_column);
    nb::setattr(self, "label_column", label_column);
    nb::setattr(self, "label_prefix", label_prefix);
}

static void set_cross_validation(nb::object self, nb::object obj) {
    nb::setattr(self, "cv", obj);
}
static void set_cross_val_score(nb::object self, nb::object f) {
    nb::setattr(self, "_cross_val_score", f);
}
static void set_pipeline_type_for_path(nb::object self, nb::object t) {
    nb::setattr(self, "_pipeline_type", t);
}
static void set_pipeline_init_param_for_path(nb::object self, nb::object p) {
    nb::setattr(self, "_pipeline_init_param", p);
}
static void set_groups(nb::object self, nb::object groups) {
    nb::setattr(self, "groups", groups);
}
static void set_scoring(nb::object self, nb::object scoring) {
    nb::setattr(self, "scoring", scoring);
}

static void set_best_estimator(nb::object self, nb::object obj) {
    nb::setattr(self, "best_estimator", obj);
    nb::setattr(self, "best_score", none());
}

static void set_param_grid(nb::object self, nb::object obj) {
    nb::setattr(self, "param_grid", obj);
}
static nb::object get_best_estimator(nb::object self) {
    return self.attr("best_estimator");
}
static void set_stages(nb::object self, nb::object stages) {
    graph(self).attr("set_stages")(stages);
}

static nb::object create_graph(nb::object self) {
    nb::object warnings = global("warnings");
    warnings.attr("simplefilter")("always", global("DeprecationWarning"));
    warnings.attr("warn")("create_graph() method is deprecated. Use qarngraph.asimage() instead",
                          global("DeprecationWarning"));
    return graph(self).attr("asimage")();
}

static void set_environment_config(nb::object self, nb::object evn_conf) {
    nb::setattr(self, "_evn_config", evn_conf);
}

static nb::object get_paths(nb::object self) {
    return graph_paths(self);
}
static nb::object get_qarngraph(nb::object self) {
    return graph(self);
}
static nb::object get_stages(nb::object self) {
    return graph(self).attr("stages");
}

// ---- summary and reports ------------------------------------------------------------

static nb::object summary(nb::object self, nb::object enable_param_grid, nb::object is_auto) {
    nb::dict result;
    nb::object stages = graph(self).attr("stages");
    std::size_t total_stage = nb::len(stages);
    result["total_stage"] = total_stage;
    nb::object nodes = nb::int_(0), pipelines = nb::int_(1);
    std::size_t i = 0;
    for (nb::handle stage : stages) {
        nb::object n = nb::int_(nb::len(stage));
        nodes = add(nodes, n);
        pipelines = mul(pipelines, i + 1 < total_stage ? add(n, nb::int_(1)) : n);
        ++i;
    }
    result["total_nodes"] = nodes;
    // Counted, not enumerated: a graph too large to search still has a summary.
    nb::object n_paths = count_paths(self);
    result["total_paths"] = n_paths;
    result["total_pipelines"] = truthy(is_auto) ? pipelines : n_paths;
    if (!truthy(enable_param_grid)) return result;
    nb::object count = nb::int_(0);
    nb::object param_grid = self.attr("param_grid");
    if (truthy(param_grid)) {
        // The sum over the paths of the product of their grid's value-list lengths (an
        // empty list counting as 1), by multiplication over the stages.
        nb::object count_grid_points =
            import_name("velora_ts_libs.deps.qarn.utils.pipeline_utils", "count_grid_points");
        count = count_grid_points(graph(self).attr("_branches"), param_grid);
    }
    result["total_pipelines_with_parameter_instantaneous"] = count;
    return result;
}

static nb::object pipeline_graph_result_analysis(nb::object self, nb::object top_k) {
    if (le(top_k, nb::int_(0))) return nb::list();
    nb::object np = global("np");
    nb::list kept;
    nb::object best_scores = self.attr("best_scores");
    for (nb::handle score : best_scores)
        if (truthy(np.attr("abs")(score).attr("__ge__")(0))) kept.append(score);
    nb::dict result;
    if (nb::len(kept) == 0) return result;
    nb::object sorted = np.attr("sort")(kept);
    nb::object threshold = sorted[0];
    if (lt(top_k, nb::int_(nb::len(kept)))) threshold = sorted[mul(top_k, nb::int_(-1))];
    nb::object paths = graph_paths(self);
    std::size_t n_paths = nb::len(paths);
    for (std::size_t j = 0; j < n_paths; ++j) {
        if (!le(threshold, best_scores[nb::int_(j)])) continue;
        for (nb::handle step : paths[j]) {
            nb::object name = step[0];
            result[name] = result.contains(name) ? add(result[name], nb::int_(1)) : nb::object(nb::int_(1));
        }
    }
    nb::object divisor = mul(top_k, nb::float_(1.0));
    for (nb::handle key : global("list")(result)) result[key] = truediv(result[key], divisor);
    return result;
}

static nb::object pipeline_str(nb::object self) {
    nb::object text = self.attr("__class__").attr("__name__");
    auto part = [&](const char* label, nb::object value) {
        text = add(text, str(label));
        text = add(text, nb::str(value));
    };
    part("(Pipeline Id=", self.attr("pipeline_id"));
    part(", Stages=", self.attr("stages"));
    part(", Id Column=", self.attr("id_column"));
    part(", Time Column=", self.attr("time_column"));
    part(", Label Column=", self.attr("label_column"));
    part(", Label Prefix=", self.attr("label_prefix"));
    part(", Cross Validation=", self.attr("cv"));
    part(", Scoring=", self.attr("scoring"));
    part(", Best Estimator=", self.attr("best_estimator"));
    part(", Best Score=", self.attr("best_score"));
    return add(text, str(")"));
}

static nb::object pipeline_repr(nb::object self) {
    return self.attr("__str__")();
}
static void get_best_pipelines(nb::object) {}

// ---- the best-estimator service ---------------------------------------------------------

static nb::object specialdatatransforms(nb::object self, nb::object X, nb::object y) {
    for (const char* meta : {"time_column", "id_column"}) {
        nb::object column = self.attr(meta);
        if (!column.is_none() && contains(X.attr("columns"), column)) X = X.attr("drop")(column, "axis"_a = 1);
    }
    nb::object label_column = self.attr("label_column");
    if (!label_column.is_none() && contains(X.attr("columns"), label_column)) {
        if (y.is_none()) y = X[label_column];
        X = X.attr("drop")(label_column, "axis"_a = 1);
    }
    // An empty prefix names no label column: the table passes as it is.
    nb::object label_prefix = self.attr("label_prefix");
    if (!label_prefix.is_none() && !eq(label_prefix, str(""))) {
        if (!y.is_none())
            raise(PyExc_BaseException,
                  "Multiple labels: labels can be indicated by one of                 label column or label prefix");
        std::vector<nb::object> split = unpack(global("data_label_split")(X, label_prefix), 2);
        X = split[0];
        y = split[1];
    }
    return nb::make_tuple(X, y);
}

static nb::object run_fit_on_all_paths(nb::object self, nb::object X, nb::object y) {
    nb::object best_estimators = self.attr("best_estimators");
    if (best_estimators.is_none() || nb::len(best_estimators) == 0)
        raise(PyExc_Exception, "best_estimators not found. Please execute the pipeline.");
    LOGGER().attr("debug")(nb::str(best_estimators));
    nb::list fitted;
    for (nb::handle pipeline : best_estimators) {
        if (pipeline.is_none())  // a path the time budget left unstarted
            continue;
        if (nb::len(nb::object(pipeline.attr("steps"))) > 1)
            raise(PyExc_Exception, "Pipeline with only one layer supported.");
        pipeline.attr("fit")(X, y);
        for (nb::handle step : pipeline.attr("steps")) {
            LOGGER().attr("debug")("appending %s", nb::str(step));
            fitted.append(step[1]);
        }
    }
    return fitted;
}

static nb::object get_best_model(nb::object self) {
    LOGGER().attr("warning")("Deprecated: Instead of this use get_best_estimator method.");
    return self.attr("best_estimator");
}

static nb::object get_best_score(nb::object self) {
    return self.attr("best_score");
}

static void set_best_model(nb::object self, nb::object pipeline) {
    LOGGER().attr("warning")("Deprecated: Instead of this use set_best_estimator method.");
    if (!is_instance(pipeline, global("Pipeline"))) raise(PyExc_BaseException, "Model type not supported");
    nb::setattr(self, "best_estimator", pipeline);
    nb::setattr(self, "best_score", none());
}

static nb::object get_best_estimators_and_scores(nb::object self) {
    return nb::make_tuple(self.attr("best_estimators"), self.attr("best_scores"));
}

static nb::object pipeline_fit(nb::object self, nb::object X, nb::object y, nb::dict kwargs) {
    nb::object best = self.attr("best_estimator");
    if (best.is_none())
        raise(PyExc_Exception, "fit should be a called only if best_estimator is initialized or generated.");
    std::vector<nb::object> data = unpack(self.attr("_specialdatatransforms")(X, y), 2);
    return best.attr("fit")(data[0], data[1], **kwargs);
}

static nb::object prepared_input(nb::object self, nb::object X) {
    if (self.attr("best_estimator").is_none())
        raise(PyExc_Exception, "Train the model first by calling execute/fit method");
    return self.attr("_specialdatatransforms")(X, none())[0];
}

static nb::object pipeline_predict(nb::object self, nb::object X, nb::dict kwargs) {
    nb::object Xt = prepared_input(self, X);
    return self.attr("best_estimator").attr("predict")(Xt, **kwargs);
}

static nb::object pipeline_predict_proba(nb::object self, nb::object X, nb::dict kwargs) {
    nb::object Xt = prepared_input(self, X);
    return self.attr("best_estimator").attr("predict_proba")(Xt, **kwargs);
}

static nb::object pipeline_score(nb::object self, nb::object X, nb::object y) {
    nb::object best = self.attr("best_estimator");
    if (best.is_none()) raise(PyExc_Exception, "Train the model first by calling execute/fit method");
    std::vector<nb::object> data = unpack(self.attr("_specialdatatransforms")(X, y), 2);
    nb::object scoring = self.attr("scoring");
    if (is_instance(scoring, import_name("collections.abc", "Callable"))) return scoring(best, data[0], data[1]);
    if (truthy(scoring)) {
        nb::object names = import_name("sklearn.metrics", "get_scorer_names")();
        nb::object get_scorer = import_name("sklearn.metrics", "get_scorer");
        if (contains(names, scoring)) return get_scorer(scoring)(best, data[0], data[1]);
        raise(PyExc_Exception, "Scoring option is not supported");
    }
    return best.attr("score")(data[0], data[1]);
}

// ---- the search run ------------------------------------------------------------------

static nb::object pre_exec(nb::object self, nb::object X, nb::object y, nb::object exectype, nb::object verbosity,
                           nb::object param_grid, nb::object max_eval_time_minute, nb::object total_execution_time) {
    nb::object logger_ = LOGGER();
    if (eq(self.attr("_is_execution_finished"), str("started"))) {
        logger_.attr("warning")("The pipeline execution has already started.");
        return none();
    }
    nb::setattr(self, "best_estimators", nb::list());
    nb::setattr(self, "best_estimator", none());
    nb::setattr(self, "best_scores", nb::list());
    nb::setattr(self, "best_scores_std", nb::list());
    nb::setattr(self, "best_score", none());
    nb::setattr(self, "number_of_combinations", nb::int_(0));
    nb::setattr(self, "param_grid", param_grid);
    set_state(self, 0);

    if (!eq(total_execution_time, nb::int_(-1)) && lt(total_execution_time, max_eval_time_minute))
        raise(PyExc_ValueError, nb::cast<std::string>(str("total_execution_time={} is less than the "
                                                          "max_eval_time_minute={}")
                                                          .attr("format")(total_execution_time, max_eval_time_minute)));
    std::vector<nb::object> data = unpack(self.attr("_specialdatatransforms")(X, y), 2);
    X = data[0];
    y = data[1];
    nb::setattr(self, "param_grid", param_grid);

    nb::object groups = self.attr("groups");
    if (!groups.is_none() && nb::len(X) != nb::len(groups))
        raise(PyExc_ValueError,
              "Inconsistent number of samples in groups. It should be equal to number of samples "
              "in X.");

    nb::object config = self.attr("_evn_config");
    if (contains(config, str("TUNING_PARAM")) && contains(config["TUNING_PARAM"], str("n_jobs"))) {
        nb::setattr(self, "single_node_n_jobs", config["TUNING_PARAM"]["n_jobs"]);
        logger_.attr("info")("*****We reset n_jobs to evn_config[TUNING_PARAM][n_jobs]:*****");
    }

    if (eq(verbosity, str("high"))) {
        logger_.attr("info")("*****All pipeline paths in the graph are:*****");
        global("pipeline_utils").attr("print_paths")(graph_paths(self));
    }

    if (eq(exectype, str("serverless_search"))) {
        nb::object replace =
            import_name("velora_ts_libs.deps.qarn.pipeline.utils.lithops_helper", "replace_qarn_classes");
        self.attr("set_stages")(replace(self.attr("stages")));
    }

    nb::object stages = self.attr("stages");
    if (truthy(stages)) {
        nb::object last = stages[nb::int_(-1)];
        for (nb::handle step : last) {
            if (is_exact_list(step)) continue;
            // A step without parameters ("passthrough", None) has no base learner either.
            nb::object estimator = step[1];
            if (!nb::hasattr(estimator, "get_params") || !contains(estimator.attr("get_params")(), str("base_learner")))
                continue;
            nb::object learner = estimator.attr("base_learner");
            if (contains(learner.attr("get_params")(), str("verbose")))
                learner.attr("set_params")("verbose"_a = global("verbosity_to_verbose_mapping")(verbosity));
        }
    }

    if (eq(exectype, str("single_node_halving_complete_search")) ||
        eq(exectype, str("single_node_halving_random_search"))) {
        nb::object parse = import_name("packaging", "version").attr("parse");
        nb::object sklearn_version = nb::module_::import_("sklearn").attr("__version__");
        if (lt(parse(sklearn_version), parse("0.24.2"))) {
            logger_.attr("warning")(add(add(str("exectype=`"), exectype),
                                        str("` not supported for sklearn version lower than 0.24.2. Changing to "
                                            "exectype=`single_node_complete_search`.")));
            exectype = str("single_node_complete_search");
        }
    }
    return nb::make_tuple(X, y, exectype);
}

static void post_exec(nb::object self, nb::object verbosity) {
    nb::object logger_ = LOGGER();
    set_state(self, 1);
    if (eq(verbosity, str("medium")) || eq(verbosity, str("high"))) {
        if (!self.attr("label_column").is_none())
            logger_.attr("info")("QARN pipeline execution for target: %s", self.attr("label_column"));
        global("pipeline_utils")
            .attr("print_estimators_and_scores")(self.attr("best_estimators"), self.attr("best_scores"));
    }
    if (truthy(self.attr("best_scores"))) {
        std::vector<nb::object> best =
            unpack(self.attr("get_best_results")(self.attr("best_estimators"), self.attr("best_scores")), 2);
        nb::setattr(self, "best_estimator", best[0]);
        nb::setattr(self, "best_score", best[1]);
    }
    if (!le(global("logging").attr("INFO"), logger_.attr("getEffectiveLevel")())) return;
    if (truthy(self.attr("best_estimator"))) {
        nb::dict fields = nb::borrow<nb::dict>(global("dict")(self.attr("__dict__")));
        fields["plstring"] = global("pipeline_utils").attr("get_pipeline_str")(self.attr("best_estimator"));
        std::size_t n_paths = nb::len(graph_paths(self)), scored = 0;
        for (nb::handle score : self.attr("best_scores"))
            if (!std::isnan(nb::cast<double>(nb::float_(score)))) ++scored;
        fields["number_of_paths"] = n_paths;
        fields["number_of_scored_paths"] = scored;
        std::string indent = "\n" + std::string(20, ' ');
        // A run that scored only some paths (a time budget, failed fits) says how many.
        std::string text = scored == n_paths
                               ? "The best estimator for all {number_of_paths} pipeline paths" + indent
                               : "The best estimator of the {number_of_scored_paths} paths scored (of all "
                                 "{number_of_paths} pipeline paths)" +
                                     indent;
        if (!self.attr("label_column").is_none())
            text += "for target {label_column} is: {plstring} with a" + indent + "score of {best_score}";
        else
            text += "is: {plstring} with a score of {best_score}";
        logger_.attr("info")(nb::str(text.c_str()).attr("format")(**fields));
    } else {
        logger_.attr("info")("No best estimator found (or set).");
    }
}

static nb::object get_best_results(nb::object, nb::object best_estimators, nb::object best_scores) {
    nb::object np = global("np");
    // Every score NaN: nothing to choose (and no numpy warning about an all-NaN reduction).
    nb::object scores = np.attr("asarray")(best_scores, "dtype"_a = np.attr("float64"));
    if (nb::len(best_scores) > 0 && truthy(np.attr("isnan")(scores).attr("all")())) return nb::make_tuple(none(), none());
    nb::object best = np.attr("nanmax")(best_scores);
    if (truthy(np.attr("isnan")(best))) return nb::make_tuple(none(), none());
    Py_ssize_t i = 0;
    for (nb::handle score : best_scores) {
        if (eq(score, best))
            return nb::make_tuple(global("copy").attr("deepcopy")(best_estimators[nb::int_(i)]),
                                  best_scores[nb::int_(i)]);
        ++i;
    }
    return nb::make_tuple(none(), none());
}

static nb::object execute(nb::object self, nb::object X, nb::object y, nb::object exectype, nb::object n_jobs,
                          nb::object pre_dispatch, nb::object verbosity, nb::object param_grid,
                          nb::object num_option_per_pipeline, nb::object max_eval_time_minute, nb::object upload_data,
                          nb::object random_state, nb::object total_execution_time) {
    nb::object previous = self.attr("_current_execution_state");
    std::vector<nb::object> prepared = restoring_state(self, previous, [&] {
        return unpack(
            self.attr("_pre_exec")(X, y, exectype, verbosity, param_grid, max_eval_time_minute, total_execution_time),
            3);
    });
    Settings s{prepared[0],          prepared[1], prepared[2],  n_jobs,
               pre_dispatch,         verbosity,   param_grid,   num_option_per_pipeline,
               max_eval_time_minute, upload_data, random_state, total_execution_time};
    return restoring_state(self, previous, [&]() -> nb::object {
        Route r = route(self, s.exectype);
        if (!r.adaptor) not_supported(s.exectype);
        nb::object args = nb::tuple(adaptor_args(r, s));
        self.attr(r.adaptor)(*args);
        if (r.args == Args::Functional) {
            // A functional graph has no best estimator to serve: the run is over.
            nb::setattr(self, "_current_execution_state", previous);
            return nb::make_tuple(self.attr("best_estimators"), self.attr("best_scores"));
        }
        self.attr("_post_exec")(verbosity);
        return nb::make_tuple(self.attr("best_estimator"), self.attr("best_score"));
    });
}

// ---- the asynchronous search --------------------------------------------------------------

static void execute_async(nb::object self, nb::object X, nb::object y, nb::object exectype, nb::object n_jobs,
                          nb::object pre_dispatch, nb::object verbosity, nb::object param_grid,
                          nb::object num_option_per_pipeline, nb::object max_eval_time_minute, nb::object upload_data,
                          nb::object random_state, nb::object total_execution_time) {
    // One asynchronous search per process: the slots hold one child and one queue. A
    // child whose owner has read its result (or given up on it) is only ending.
    nb::object owner = slot_owner();
    if (!owner.is_none() && !owner.is(self) && eq(owner.attr("_current_execution_state"), nb::int_(0)) && task_alive())
        raise(PyExc_RuntimeError,
              "An asynchronous search of another pipeline is running in this process; read its "
              "result with get_result or end it with stop_execution first.");
    nb::object previous = self.attr("_current_execution_state");
    std::vector<nb::object> prepared = restoring_state(self, previous, [&] {
        return unpack(
            self.attr("_pre_exec")(X, y, exectype, verbosity, param_grid, max_eval_time_minute, total_execution_time),
            3);
    });
    Settings s{prepared[0],          prepared[1], prepared[2],  n_jobs,
               pre_dispatch,         verbosity,   param_grid,   num_option_per_pipeline,
               max_eval_time_minute, upload_data, random_state, total_execution_time};
    restoring_state(self, previous, [&] {
        nb::object mp = global("multiprocessing");
        nb::object queue = global("ResultChannel")();
        nb::setattr(this_module(), "result_queue", queue);
        Route r = route(self, s.exectype);
        if (!r.adaptor) not_supported(s.exectype);
        nb::list args = adaptor_args(r, s);
        args.append(queue);
        nb::object task = mp.attr("Process")("target"_a = self.attr(r.adaptor), "args"_a = nb::tuple(args));
        nb::setattr(this_module(), "task", task);
        nb::setattr(this_module(), "_task_owner", import_name("weakref", "ref")(self));
        nb::setattr(this_module(), "_task_group", none());
        // The forked child makes itself a group leader before it runs anything (see
        // _enter_own_group); this side does the same, for the other start methods.
        nb::setattr(this_module(), "_starting_search", nb::bool_(true));
        try {
            task.attr("start")();
        } catch (...) {
            nb::setattr(this_module(), "_starting_search", nb::bool_(false));
            throw;
        }
        nb::setattr(this_module(), "_starting_search", nb::bool_(false));
        nb::object os = global("os");
        nb::object pid = task.attr("pid");
        if (!nb::hasattr(os, "setpgid")) {  // no process groups on this system
            queue.attr("_close_writer")();
            return 0;
        }
        try {
            os.attr("setpgid")(pid, pid);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError))  // the child did it first, or has already ended
                throw;
        }
        try {
            if (eq(os.attr("getpgid")(pid), pid)) nb::setattr(this_module(), "_task_group", pid);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
        // From now on only the child can write: a child that dies mid-write gives the
        // reader an end of file, not a wait for bytes that never come.
        queue.attr("_close_writer")();
        return 0;
    });
}

/// In a forked child: a new process group when the fork is the asynchronous search's.
static void enter_own_group() {
    nb::object starting = module_slot("_starting_search");
    if (starting.is_valid() && truthy(starting)) {
        nb::setattr(this_module(), "_starting_search", nb::bool_(false));
        global("os").attr("setpgid")(0, 0);
    }
}

/// At the interpreter's exit nobody can read the result any more: the search ends.
static void end_search_at_exit() {
    nb::object task = module_slot("task");
    if (!task.is_valid() || !truthy(task.attr("is_alive")())) return;
    end_group(2.0);
    if (truthy(task.attr("is_alive")())) task.attr("terminate")();
}

// ---- the result channel ---------------------------------------------------------------

static void channel_init(nb::object self) {
    nb::object ends = global("multiprocessing").attr("Pipe")("duplex"_a = false);
    nb::setattr(self, "_reader", ends[0]);
    nb::setattr(self, "_writer", ends[1]);
}

static void channel_put(nb::object self, nb::object obj, nb::object block, nb::object timeout) {
    (void)block, (void)timeout;
    nb::object writer = self.attr("_writer");
    if (writer.is_none()) raise(PyExc_ValueError, "this end of the result channel only reads");
    writer.attr("send")(obj);
}

static nb::object channel_get(nb::object self, nb::object block, nb::object timeout) {
    nb::object wait = truthy(block) ? timeout : nb::object(nb::float_(0.0));
    if (!truthy(self.attr("_reader").attr("poll")(wait))) {
        raise_error(global("queue").attr("Empty")());
    }
    // A writer that ended before or during its item: EOFError, or OSError for a short read.
    return self.attr("_reader").attr("recv")();
}

static void channel_close_writer(nb::object self) {
    nb::object writer = self.attr("_writer");
    if (!writer.is_none()) writer.attr("close")();
    nb::setattr(self, "_writer", none());
}

/// The run of this object ended without a result: say so and free the object.
static nb::object lost_run(nb::object self, const char* why, bool our_child = true) {
    nb::object task = module_slot("task");
    if (our_child) {
        // Whatever the child left running (its workers) ends with it.
        end_group(5.0);
        if (task.is_valid()) task.attr("join")(1.0);
    }
    nb::object code = task.is_valid() ? nb::object(task.attr("exitcode")) : nb::none();
    LOGGER().attr("error")("The asynchronous search ended without a result (%s, exit code %s).", why, code);
    set_state(self, -1);
    return none();
}

static nb::object get_result(nb::object self, nb::object block, nb::object verbosity) {
    nb::object state = self.attr("_is_execution_finished");
    if (eq(state, str("started"))) {
        nb::object queue = global("result_queue");
        nb::object owner = slot_owner();
        if (!owner.is_none() && !owner.is(self))
            return lost_run(self, "another pipeline has started a search since", false);
        nb::object empty = global("queue").attr("Empty");
        nb::object item;
        bool ended = false;  // the channel is at its end, or an item was cut short
        auto read = [&](nb::object timeout_or_block, bool timed) -> bool {
            try {
                item = timed ? queue.attr("get")("timeout"_a = timeout_or_block)
                             : queue.attr("get")("block"_a = timeout_or_block);
                return true;
            } catch (nb::python_error& e) {
                if (e.matches(PyExc_EOFError) || e.matches(PyExc_OSError))
                    ended = true;
                else if (!e.matches(empty))
                    throw;
                return false;
            }
        };
        if (truthy(block)) {
            // Wait for the item while the child lives; a dead child sends nothing more.
            while (!read(nb::float_(0.2), true)) {
                if (ended) return lost_run(self, "the child process has ended");
                if (!task_alive()) {
                    if (read(nb::float_(0.2), true)) break;
                    return lost_run(self, "the child process has ended");
                }
            }
        } else if (!read(nb::bool_(false), false)) {
            if (ended || (!task_alive() && !read(nb::bool_(false), false)))
                return lost_run(self, "the child process has ended");
            return none();
        }
        if (truthy(item) && truthy(item[0])) {
            nb::setattr(self, "best_estimators", item[0]);
            nb::setattr(self, "best_scores", item[1]);
            if (nb::len(nb::object(self.attr("best_scores"))) == nb::len(graph_paths(self))) {
                set_state(self, 1);
                self.attr("_post_exec")(verbosity);
                return nb::make_tuple(self.attr("best_estimator"), self.attr("best_score"));
            }
        }
        return item;
    }
    if (eq(state, str("completed"))) {
        LOGGER().attr("warning")("The pipeline execution has finished.");
        return nb::make_tuple(self.attr("best_estimator"), self.attr("best_score"));
    }
    LOGGER().attr("warning")("The pipeline execution has not started.");
    return none();
}

static void stop_execution(nb::object) {
    try {
        nb::object task = global("task");
        long group = task_group();
        if (truthy(task.attr("is_alive")()) || group > 0) {
            nb::object sleep = import_name("time", "sleep");
            // The child and every process of its group: its workers would go on with the fit.
            if (group > 0)
                signal_group(group, "SIGTERM");
            else
                task.attr("terminate")();
            sleep(1);
            task.attr("join")();
            end_group(5.0);
            sleep(1);
            // Nothing runs for the owner any more: it may start again.
            nb::object owner = slot_owner();
            if (!owner.is_none() && eq(owner.attr("_current_execution_state"), nb::int_(0))) set_state(owner, -1);
        }
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
    }
}

// ---- back-end adaptors ------------------------------------------------------------------

static void call_single_node_functional(nb::object self, nb::object X, nb::object param_grid,
                                        nb::object total_execution_time, nb::object result_queue) {
    auto [sync, async] = backend("exploration.qarn_single_node_transform", "qarn_single_node_transform");
    nb::object paths = graph_paths(self);
    if (truthy(result_queue)) {
        async(X, "paths"_a = paths, "param_grid"_a = param_grid, "total_execution_time"_a = total_execution_time,
              "result_out"_a = result_queue);
        return;
    }
    keep_results(
        self, sync(X, "paths"_a = paths, "param_grid"_a = param_grid, "total_execution_time"_a = total_execution_time),
        {"best_estimators", "best_scores", "number_of_combinations", "best_scores_std"});
}

/// SparkContext and check_pyspark_version, imported now; the version check runs.
static nb::object spark_context_class() {
    nb::object SparkContext = import_name("pyspark", "SparkContext");
    import_name("velora_ts_libs.deps.qarn.utils.package_version_check", "check_pyspark_version")();
    return SparkContext;
}

static void call_spark_functional(nb::object self, nb::object X, nb::object param_grid, nb::object total_execution_time,
                                  nb::object result_queue) {
    auto [sync, async] = backend("exploration.qarn_spark_transform", "qarn_spark_transform");
    nb::object sc = spark_context_class().attr("getOrCreate")();
    nb::object paths = graph_paths(self);
    if (truthy(result_queue)) {
        async(X, sc, "paths"_a = paths, "param_grid"_a = param_grid, "total_execution_time"_a = total_execution_time,
              "result_queue"_a = result_queue);
        return;
    }
    keep_results(
        self,
        sync(X, sc, "paths"_a = paths, "param_grid"_a = param_grid, "total_execution_time"_a = total_execution_time),
        {"best_estimators", "best_scores", "number_of_combinations", "best_scores_std"});
}

static void call_single_node_search(nb::object self, nb::object X, nb::object y, nb::object param_grid,
                                    nb::object num_option_per_pipeline, nb::object n_jobs, nb::object pre_dispatch,
                                    nb::object mode, nb::object max_eval_time_minute, nb::object random_state,
                                    nb::object total_execution_time, nb::object verbosity, nb::object result_queue) {
    auto [sync, async] = backend("qarn_single_node_search", "qarn_single_node_search");
    if (!self.attr("single_node_n_jobs").is_none()) n_jobs = self.attr("single_node_n_jobs");
    nb::object paths = graph_paths(self);
    if (truthy(result_queue)) {
        async(X, y, param_grid, num_option_per_pipeline, n_jobs, pre_dispatch, paths, self.attr("cv"),
              self.attr("scoring"), mode, self.attr("groups"), max_eval_time_minute, random_state, total_execution_time,
              self.attr("_pipeline_type"), self.attr("_pipeline_init_param"), verbosity, self.attr("_evn_config"),
              result_queue);
        return;
    }
    keep_results(self,
                 sync(X, y, "param_grid"_a = param_grid, "num_option_per_pipeline"_a = num_option_per_pipeline,
                      "n_jobs"_a = n_jobs, "pre_dispatch"_a = pre_dispatch, "paths"_a = paths, "cv"_a = self.attr("cv"),
                      "scorer"_a = self.attr("scoring"), "mode"_a = mode, "groups"_a = self.attr("groups"),
                      "max_eval_time_minute"_a = max_eval_time_minute, "random_state"_a = random_state,
                      "total_execution_time"_a = total_execution_time, "pipeline_type"_a = self.attr("_pipeline_type"),
                      "pipeline_init_param"_a = self.attr("_pipeline_init_param"), "verbosity"_a = verbosity,
                      "evn_config"_a = self.attr("_evn_config")),
                 {"best_estimators", "best_scores", "number_of_combinations", "best_scores_std"});
}

/// Runs a back end (backend()'s pair) on X, y and kwargs: its _async twin with
/// result_queue when one is given, else the synchronous function, whose results are kept
/// under `names`.
static void run_backend(nb::handle self, const std::pair<nb::object, nb::object>& functions, nb::object X, nb::object y,
                        nb::dict kwargs, nb::object result_queue, std::initializer_list<const char*> names) {
    if (truthy(result_queue)) {
        kwargs["result_queue"] = result_queue;
        functions.second(X, y, **kwargs);
        return;
    }
    keep_results(self, functions.first(X, y, **kwargs), names);
}

/// The search settings of the back ends that ship every path to an engine (Spark,
/// serverless, Ray, dummy), in the order of their parameters.
static void add_path_search_settings(nb::dict kwargs, nb::handle self, nb::object param_grid,
                                     nb::object num_option_per_pipeline, nb::object max_eval_time_minute,
                                     nb::object mode) {
    kwargs["param_grid"] = param_grid;
    kwargs["num_option_per_pipeline"] = num_option_per_pipeline;
    kwargs["paths"] = graph_paths(self);
    kwargs["cv"] = self.attr("cv");
    kwargs["scorer"] = self.attr("scoring");
    kwargs["max_eval_time_minute"] = max_eval_time_minute;
    kwargs["mode"] = mode;
    kwargs["groups"] = self.attr("groups");
    kwargs["cross_val_score"] = self.attr("_cross_val_score");
}

/// Spark settings as getAll() lists them, with the values of secret-looking keys
/// (passwords, tokens, keys, credentials) masked: the list is logged, the context
/// gets the real values.
static nb::object masked_settings(nb::object pairs) {
    nb::object search = import_name("re", "search");
    nb::object ignore_case = import_name("re", "IGNORECASE");
    nb::list shown;
    for (nb::handle pair : pairs) {
        nb::object key = pair[0];
        bool secret =
            !search("secret|password|token|credential|key$|access.key|auth", nb::str(key), ignore_case).is_none();
        shown.append(nb::make_tuple(key, secret ? nb::object(nb::str("*****")) : nb::object(pair[1])));
    }
    return shown;
}

static void call_spark_node_search(nb::object self, nb::object X, nb::object y, nb::object param_grid,
                                   nb::object num_option_per_pipeline, nb::object n_jobs, nb::object pre_dispatch,
                                   nb::object mode, nb::object max_eval_time_minute, nb::object random_state,
                                   nb::object total_execution_time, nb::object verbosity, nb::object result_queue) {
    (void)n_jobs, (void)pre_dispatch, (void)total_execution_time;
    auto functions = backend("qarn_spark_search", "qarn_spark_search");
    nb::object SparkContext = spark_context_class();
    nb::object config = self.attr("_evn_config");
    nb::object sc;
    if (contains(config, str("SparkConf"))) {
        nb::object conf = import_name("pyspark", "SparkConf")();
        nb::object settings = config["SparkConf"];
        for (nb::handle key : settings) {
            nb::object value = settings[key];
            if (eq(key, str("master")))
                conf.attr("setMaster")(value);
            else
                conf.attr("set")(key, value);
        }
        // On the log, not standard output: a library prints nothing its caller did not ask for.
        LOGGER().attr("debug")("Spark settings of the search: %s", masked_settings(conf.attr("getAll")()));
        sc = SparkContext.attr("getOrCreate")("conf"_a = conf);
    } else {
        sc = SparkContext.attr("getOrCreate")();
    }
    if (eq(verbosity, str("high")))
        LOGGER().attr("info")("*****exectype is spark_node_random_search. qarn_spark_search being invoked*****");
    nb::dict kwargs;
    kwargs["sc"] = sc;
    add_path_search_settings(kwargs, self, param_grid, num_option_per_pipeline, max_eval_time_minute, mode);
    kwargs["pipeline_type"] = self.attr("_pipeline_type");
    kwargs["pipeline_init_param"] = self.attr("_pipeline_init_param");
    kwargs["random_state"] = random_state;
    kwargs["verbosity"] = verbosity;
    kwargs["evn_config"] = self.attr("_evn_config");
    run_backend(self, functions, X, y, kwargs, result_queue,
                {"best_estimators", "best_scores", "number_of_combinations", "best_scores_std", "best_fit_time",
                 "best_score_time"});
}

/// The four model-selection back ends: one per path-level optimiser, the same keywords
/// but for max_eval_time_minute and num_option_per_pipeline, which each takes or not.
template <int Kind>
static void call_model_selection(nb::object self, nb::object X, nb::object y, nb::object param_grid,
                                 nb::object num_option_per_pipeline, nb::object n_jobs, nb::object pre_dispatch,
                                 nb::object mode, nb::object max_eval_time_minute, nb::object random_state,
                                 nb::object total_execution_time, nb::object verbosity, nb::object result_queue) {
    (void)mode, (void)total_execution_time;
    static const char* modules[] = {"evolutionary_model_selection", "rbfopt_model_selection",
                                    "hyperband_model_selection", "bayesian_model_selection"};
    static const char* functions[] = {"evolutionary_search", "rbfopt_search", "hyperband_search", "bayesian_search"};
    auto backend_functions = backend(modules[Kind], functions[Kind]);
    const bool options = Kind != 0, time_limit = Kind == 0 || Kind == 3;
    nb::dict kwargs;
    kwargs["param_grid"] = param_grid;
    kwargs["paths"] = graph_paths(self);
    kwargs["cv"] = self.attr("cv");
    kwargs["scorer"] = self.attr("scoring");
    kwargs["pre_dispatch"] = pre_dispatch;
    kwargs["n_jobs"] = n_jobs;
    if (options) kwargs["num_option_per_pipeline"] = num_option_per_pipeline;
    if (time_limit) kwargs["max_eval_time_minute"] = max_eval_time_minute;
    kwargs["random_state"] = random_state;
    kwargs["verbosity"] = verbosity;
    run_backend(self, backend_functions, X, y, kwargs, result_queue,
                {"best_estimators", "best_scores", "number_of_combinations", "best_scores_std"});
}

/// Serverless, Ray and dummy back ends: six results, mode always "random".
static void call_six_result_backend(nb::object self, const char* module, const char* function, nb::dict kwargs,
                                    nb::object X, nb::object y, nb::object result_queue) {
    run_backend(self, backend(module, function), X, y, kwargs, result_queue,
                {"best_estimators", "best_scores", "number_of_combinations", "best_scores_std",
                 "execution_time_for_best_estimators", "activations"});
}

/// The settings the serverless, Ray and dummy back ends share, in their order; the
/// mode is always "random".
static void add_pool_settings(nb::dict kwargs, nb::object self, nb::object param_grid,
                              nb::object num_option_per_pipeline, nb::object max_eval_time_minute) {
    add_path_search_settings(kwargs, self, param_grid, num_option_per_pipeline, max_eval_time_minute, str("random"));
    kwargs["evn_config"] = self.attr("_evn_config");
}

static void call_serverless_search(nb::object self, nb::object X, nb::object y, nb::object param_grid,
                                   nb::object num_option_per_pipeline, nb::object n_jobs, nb::object pre_dispatch,
                                   nb::object mode, nb::object max_eval_time_minute, nb::object random_state,
                                   nb::object total_execution_time, nb::object verbosity, nb::object upload_data,
                                   nb::object result_queue) {
    (void)n_jobs, (void)pre_dispatch, (void)mode, (void)total_execution_time;
    nb::dict kwargs;
    add_pool_settings(kwargs, self, param_grid, num_option_per_pipeline, max_eval_time_minute);
    kwargs["upload_data"] = upload_data;
    kwargs["random_state"] = random_state;
    kwargs["verbosity"] = verbosity;
    kwargs["pipeline_type"] = self.attr("_pipeline_type");
    kwargs["pipeline_init_param"] = self.attr("_pipeline_init_param");
    call_six_result_backend(self, "qarn_lithops_search", "qarn_lithops_search", kwargs, X, y, result_queue);
}

template <int Kind>
static void call_cluster_search(nb::object self, nb::object X, nb::object y, nb::object param_grid,
                                nb::object num_option_per_pipeline, nb::object n_jobs, nb::object pre_dispatch,
                                nb::object mode, nb::object max_eval_time_minute, nb::object random_state,
                                nb::object total_execution_time, nb::object verbosity, nb::object result_queue) {
    (void)n_jobs, (void)pre_dispatch, (void)mode;
    nb::dict kwargs;
    kwargs["total_execution_time"] = total_execution_time;
    add_pool_settings(kwargs, self, param_grid, num_option_per_pipeline, max_eval_time_minute);
    kwargs["random_state"] = random_state;
    kwargs["verbosity"] = verbosity;
    if (Kind == 0)
        call_six_result_backend(self, "qarn_ray_search", "qarn_ray_search", kwargs, X, y, result_queue);
    else
        call_six_result_backend(self, "qarn_dummy_search", "qarn_dummy_search", kwargs, X, y, result_queue);
}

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
    m.def("_enter_own_group", enter_own_group, {});
    m.def("_end_search_at_exit", end_search_at_exit, {});
    m.set("_starting_search", nb::bool_(false));
    if (nb::hasattr(global("os"), "register_at_fork"))
        global("os").attr("register_at_fork")("after_in_child"_a = global("_enter_own_group"));
    import_name("atexit", "register")(global("_end_search_at_exit"));

    nb::object cpu_count = global("multiprocessing").attr("cpu_count")();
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
    Params serverless_params = search_params;
    serverless_params.insert(serverless_params.end() - 1, Param("upload_data"));
    Params functional_params = {"self", "X", "param_grid", "total_execution_time", arg("result_queue") = none()};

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
        .def("_call_qarn_single_node_functional_dag", call_single_node_functional, functional_params)
        .def("_call_qarn_spark_functional_dag", call_spark_functional, functional_params)
        .def("_call_qarn_single_node_search", call_single_node_search, search_params)
        .def("_call_spark_node_search", call_spark_node_search, search_params)
        .def("_call_evolutionary_search", call_model_selection<0>, search_params)
        .def("_call_rbfopt_search", call_model_selection<1>, search_params)
        .def("_call_hyperband_search", call_model_selection<2>, search_params)
        .def("_call_bayesian_search", call_model_selection<3>, search_params)
        .def("_call_serverless_search", call_serverless_search, serverless_params)
        .def("_call_ray_search", call_cluster_search<0>, search_params)
        .def("_call_dummy_search", call_cluster_search<1>, search_params)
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
