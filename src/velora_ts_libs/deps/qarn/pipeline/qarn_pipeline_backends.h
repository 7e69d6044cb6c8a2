// The execution back ends of the pipeline search: one row per execution type (the
// exectype word), read by the run's routing, the refusal of an unknown word, the
// adaptors that call each back end, and the documentation's list.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace qarnpipe {

/// The module package of the back ends (a row's module is below it).
inline constexpr const char* kExecPackage = "velora_ts_libs.deps.qarn.pipeline.execution_types.";

/// How a back end's adaptor is called, and what a run on it returns.
enum class BackendKind {
    Standard,    // X, y, the search settings and the mode; (best_estimator, best_score)
    Serverless,  // Standard, and upload_data before the queue
    Functional,  // a functional stage graph (graphtype 2) only: X, param_grid, total_execution_time;
                 // (best_estimators, best_scores)
};

struct Backend {
    const char* word;                // the execution type that names it
    const char* alias = nullptr;     // another word for it
    const char* module;              // below kExecPackage
    const char* function;            // the synchronous function; its `_async` twin beside it
    const char* adaptor;             // the QARNPipeline method that calls it
    const char* mode = nullptr;      // the search mode the adaptor is given (Standard, Serverless)
    BackendKind kind = BackendKind::Standard;
    bool options = false;            // model selection: takes num_option_per_pipeline
    bool time_limit = false;         // model selection: takes max_eval_time_minute
};

// Routing tries the rows in order (the Functional ones first, on a functional graph);
// the refusal lists them in order.
inline constexpr Backend kBackends[] = {
    {.word = "single_node_complete_search", .alias = "single_node", .module = "qarn_single_node_search",
     .function = "qarn_single_node_search", .adaptor = "_call_qarn_single_node_search", .mode = "exhaustive"},
    {.word = "single_node_random_search", .module = "qarn_single_node_search", .function = "qarn_single_node_search",
     .adaptor = "_call_qarn_single_node_search", .mode = "random"},
    {.word = "spark_node_complete_search", .module = "qarn_spark_search", .function = "qarn_spark_search",
     .adaptor = "_call_spark_node_search", .mode = "exhaustive"},
    {.word = "spark_node_random_search", .module = "qarn_spark_search", .function = "qarn_spark_search",
     .adaptor = "_call_spark_node_search", .mode = "random"},
    {.word = "evolutionary_search", .module = "evolutionary_model_selection", .function = "evolutionary_search",
     .adaptor = "_call_evolutionary_search", .mode = "evolutionary", .time_limit = true},
    {.word = "rbfopt_search", .module = "rbfopt_model_selection", .function = "rbfopt_search",
     .adaptor = "_call_rbfopt_search", .mode = "rbfopt", .options = true},
    {.word = "hyperband_search", .module = "hyperband_model_selection", .function = "hyperband_search",
     .adaptor = "_call_hyperband_search", .mode = "hyperband", .options = true},
    {.word = "bayesian_search", .module = "bayesian_model_selection", .function = "bayesian_search",
     .adaptor = "_call_bayesian_search", .mode = "bayesian", .options = true, .time_limit = true},
    {.word = "serverless_search", .module = "qarn_lithops_search", .function = "qarn_lithops_search",
     .adaptor = "_call_serverless_search", .mode = "serverless", .kind = BackendKind::Serverless},
    {.word = "ray_search", .module = "qarn_ray_search", .function = "qarn_ray_search", .adaptor = "_call_ray_search",
     .mode = "ray"},
    {.word = "dummy_search", .module = "qarn_dummy_search", .function = "qarn_dummy_search",
     .adaptor = "_call_dummy_search", .mode = "dummy"},
    {.word = "single_node", .module = "exploration.qarn_single_node_transform",
     .function = "qarn_single_node_transform", .adaptor = "_call_qarn_single_node_functional_dag",
     .kind = BackendKind::Functional},
    {.word = "spark_node", .module = "exploration.qarn_spark_transform", .function = "qarn_spark_transform",
     .adaptor = "_call_qarn_spark_functional_dag", .kind = BackendKind::Functional},
};

/// The row of `word` (a row's own word, not an alias).
constexpr const Backend* row(std::string_view word) {
    for (const Backend& b : kBackends)
        if (word == b.word) return &b;
    throw "no back end of that word";
}

}  // namespace qarnpipe
