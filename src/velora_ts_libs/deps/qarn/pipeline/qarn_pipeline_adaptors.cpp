// The adaptors of the pipeline's execution back ends: each imports the functions of
// its row of the back-end table and hands them the search's settings, either running
// the synchronous one and keeping its results, or the `_async` twin with the queue.
#include "velora_ts_libs/deps/qarn/pipeline/qarn_pipeline.h"

#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;

namespace qarnpipe {

namespace {

/// The synchronous function of a back end and its `_async` twin, imported now.
std::pair<nb::object, nb::object> backend(const Backend* b) {
    std::string path = std::string(kExecPackage) + b->module;
    std::string twin = std::string(b->function) + "_async";
    nb::object sync = import_name(path.c_str(), b->function);
    nb::object async = import_name(path.c_str(), twin.c_str());
    return {sync, async};
}

/// Sets the result attributes from a synchronous back end's result, all or none.
void keep_results(nb::handle self, nb::handle result, std::initializer_list<const char*> names) {
    std::vector<nb::object> values = unpack(result, names.size());
    std::size_t i = 0;
    for (const char* name : names) nb::setattr(self, name, values[i++]);
}

/// SparkContext and check_pyspark_version, imported now; the version check runs.
nb::object spark_context_class() {
    nb::object SparkContext = import_name("pyspark", "SparkContext");
    import_name("velora_ts_libs.deps.qarn.utils.package_version_check", "check_pyspark_version")();
    return SparkContext;
}

/// Runs a back end (backend()'s pair) on X, y and kwargs: its _async twin with
/// result_queue when one is given, else the synchronous function, whose results are kept
/// under `names`.
void run_backend(nb::handle self, const std::pair<nb::object, nb::object>& functions, nb::object X, nb::object y,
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
void add_path_search_settings(nb::dict kwargs, nb::handle self, nb::object param_grid,
                              nb::object num_option_per_pipeline, nb::object max_eval_time_minute, nb::object mode) {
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
nb::object masked_settings(nb::object pairs) {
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

/// Serverless, Ray and dummy back ends: six results, mode always "random".
void call_six_result_backend(nb::object self, const Backend* b, nb::dict kwargs, nb::object X, nb::object y,
                             nb::object result_queue) {
    run_backend(self, backend(b), X, y, kwargs, result_queue,
                {"best_estimators", "best_scores", "number_of_combinations", "best_scores_std",
                 "execution_time_for_best_estimators", "activations"});
}

/// The settings the serverless, Ray and dummy back ends share, in their order; the
/// mode is always "random".
void add_pool_settings(nb::dict kwargs, nb::object self, nb::object param_grid, nb::object num_option_per_pipeline,
                       nb::object max_eval_time_minute) {
    add_path_search_settings(kwargs, self, param_grid, num_option_per_pipeline, max_eval_time_minute, str("random"));
    kwargs["evn_config"] = self.attr("_evn_config");
}

}  // namespace

void call_single_node_functional(const Backend* b, nb::object self, nb::object X, nb::object param_grid,
                                 nb::object total_execution_time, nb::object result_queue) {
    auto [sync, async] = backend(b);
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

void call_spark_functional(const Backend* b, nb::object self, nb::object X, nb::object param_grid,
                           nb::object total_execution_time, nb::object result_queue) {
    auto [sync, async] = backend(b);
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

void call_single_node_search(const Backend* b, nb::object self, nb::object X, nb::object y, nb::object param_grid,
                             nb::object num_option_per_pipeline, nb::object n_jobs, nb::object pre_dispatch,
                             nb::object mode, nb::object max_eval_time_minute, nb::object random_state,
                             nb::object total_execution_time, nb::object verbosity, nb::object result_queue) {
    auto [sync, async] = backend(b);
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

void call_spark_node_search(const Backend* b, nb::object self, nb::object X, nb::object y, nb::object param_grid,
                            nb::object num_option_per_pipeline, nb::object n_jobs, nb::object pre_dispatch,
                            nb::object mode, nb::object max_eval_time_minute, nb::object random_state,
                            nb::object total_execution_time, nb::object verbosity, nb::object result_queue) {
    (void)n_jobs, (void)pre_dispatch, (void)total_execution_time;
    auto functions = backend(b);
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
/// but for max_eval_time_minute and num_option_per_pipeline, which each takes or not
/// (its row's time_limit and options).
void call_model_selection(const Backend* b, nb::object self, nb::object X, nb::object y, nb::object param_grid,
                          nb::object num_option_per_pipeline, nb::object n_jobs, nb::object pre_dispatch,
                          nb::object mode, nb::object max_eval_time_minute, nb::object random_state,
                          nb::object total_execution_time, nb::object verbosity, nb::object result_queue) {
    (void)mode, (void)total_execution_time;
    auto backend_functions = backend(b);
    nb::dict kwargs;
    kwargs["param_grid"] = param_grid;
    kwargs["paths"] = graph_paths(self);
    kwargs["cv"] = self.attr("cv");
    kwargs["scorer"] = self.attr("scoring");
    kwargs["pre_dispatch"] = pre_dispatch;
    kwargs["n_jobs"] = n_jobs;
    if (b->options) kwargs["num_option_per_pipeline"] = num_option_per_pipeline;
    if (b->time_limit) kwargs["max_eval_time_minute"] = max_eval_time_minute;
    kwargs["random_state"] = random_state;
    kwargs["verbosity"] = verbosity;
    run_backend(self, backend_functions, X, y, kwargs, result_queue,
                {"best_estimators", "best_scores", "number_of_combinations", "best_scores_std"});
}

void call_serverless_search(const Backend* b, nb::object self, nb::object X, nb::object y, nb::object param_grid,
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
    call_six_result_backend(self, b, kwargs, X, y, result_queue);
}

/// The Ray and dummy back ends: the pool settings and the run's time budget.
void call_cluster_search(const Backend* b, nb::object self, nb::object X, nb::object y, nb::object param_grid,
                         nb::object num_option_per_pipeline, nb::object n_jobs, nb::object pre_dispatch,
                         nb::object mode, nb::object max_eval_time_minute, nb::object random_state,
                         nb::object total_execution_time, nb::object verbosity, nb::object result_queue) {
    (void)n_jobs, (void)pre_dispatch, (void)mode;
    nb::dict kwargs;
    kwargs["total_execution_time"] = total_execution_time;
    add_pool_settings(kwargs, self, param_grid, num_option_per_pipeline, max_eval_time_minute);
    kwargs["random_state"] = random_state;
    kwargs["verbosity"] = verbosity;
    call_six_result_backend(self, b, kwargs, X, y, result_queue);
}

}  // namespace qarnpipe
