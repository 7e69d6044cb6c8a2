// Pieces of the search-pipeline module shared by its source files: the object's stage
// graph and run state, the run's settings and routing, the asynchronous search's
// module slots and child process group, and the methods the module binds.
#pragma once

#include "support/velora.h"
#include "velora_ts_libs/deps/qarn/pipeline/qarn_pipeline_backends.h"

#include <utility>

namespace qarnpipe {

namespace nb = velora::nb;

nb::object LOGGER();
nb::object str(const char* text);

nb::object graph(nb::handle self);
nb::object graph_paths(nb::handle self);

/// Sets the run state: -1 not started, 0 started, 1 completed.
void set_state(nb::handle self, long state);

/// Runs body; on any error puts the run state back to `previous` and re-raises.
template <class Body> auto restoring_state(nb::handle self, nb::object previous, Body body) -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        nb::setattr(self, "_current_execution_state", previous);
        throw;
    }
}

// ---- the run (qarn_pipeline_run.cpp) ----------------------------------------------------

/// The run's settings, in the order of execute's parameters.
struct Settings {
    nb::object X, y, exectype, n_jobs, pre_dispatch, verbosity, param_grid, num_option_per_pipeline,
        max_eval_time_minute, upload_data, random_state, total_execution_time;
};

/// The settings of a run after _pre_exec has prepared X, y and exectype.
Settings prepared_settings(nb::object self, nb::object previous, nb::object X, nb::object y, nb::object exectype,
                           nb::object n_jobs, nb::object pre_dispatch, nb::object verbosity, nb::object param_grid,
                           nb::object num_option_per_pipeline, nb::object max_eval_time_minute,
                           nb::object upload_data, nb::object random_state, nb::object total_execution_time);

/// The back end that exectype names for this object's stage graph; BaseException
/// naming the execution types where none is.
const Backend& route(nb::handle self, nb::handle exectype);

/// The positional arguments of the back end's adaptor (without the queue).
nb::list adaptor_args(const Backend& b, const Settings& s);

nb::object pre_exec(nb::object self, nb::object X, nb::object y, nb::object exectype, nb::object verbosity,
                    nb::object param_grid, nb::object max_eval_time_minute, nb::object total_execution_time);
void post_exec(nb::object self, nb::object verbosity);
nb::object get_best_results(nb::object, nb::object best_estimators, nb::object best_scores);
nb::object execute(nb::object self, nb::object X, nb::object y, nb::object exectype, nb::object n_jobs,
                   nb::object pre_dispatch, nb::object verbosity, nb::object param_grid,
                   nb::object num_option_per_pipeline, nb::object max_eval_time_minute, nb::object upload_data,
                   nb::object random_state, nb::object total_execution_time);

// ---- the asynchronous search (qarn_pipeline_async.cpp) ------------------------------------

void execute_async(nb::object self, nb::object X, nb::object y, nb::object exectype, nb::object n_jobs,
                   nb::object pre_dispatch, nb::object verbosity, nb::object param_grid,
                   nb::object num_option_per_pipeline, nb::object max_eval_time_minute, nb::object upload_data,
                   nb::object random_state, nb::object total_execution_time);
void enter_own_group();
void end_search_at_exit();
void channel_init(nb::object self);
void channel_put(nb::object self, nb::object obj, nb::object block, nb::object timeout);
nb::object channel_get(nb::object self, nb::object block, nb::object timeout);
void channel_close_writer(nb::object self);
nb::object get_result(nb::object self, nb::object block, nb::object verbosity);
void stop_execution(nb::object);

// ---- the best-estimator service (qarn_pipeline_service.cpp) -------------------------------

nb::object specialdatatransforms(nb::object self, nb::object X, nb::object y);
nb::object run_fit_on_all_paths(nb::object self, nb::object X, nb::object y);
nb::object get_best_model(nb::object self);
nb::object get_best_score(nb::object self);
void set_best_model(nb::object self, nb::object pipeline);
nb::object get_best_estimators_and_scores(nb::object self);
nb::object pipeline_fit(nb::object self, nb::object X, nb::object y, nb::dict kwargs);
nb::object pipeline_predict(nb::object self, nb::object X, nb::dict kwargs);
nb::object pipeline_predict_proba(nb::object self, nb::object X, nb::dict kwargs);
nb::object pipeline_score(nb::object self, nb::object X, nb::object y);

// ---- the back-end adaptors (qarn_pipeline_adaptors.cpp) ----------------------------------
// Each calls the back end of its row b (bound with velora::with_data).

/// The adaptors of the Functional back ends.
using FunctionalAdaptor = void(const Backend* b, nb::object self, nb::object X, nb::object param_grid,
                               nb::object total_execution_time, nb::object result_queue);
FunctionalAdaptor call_single_node_functional, call_spark_functional;
/// The adaptors of the Standard back ends.
using SearchAdaptor = void(const Backend* b, nb::object self, nb::object X, nb::object y, nb::object param_grid,
                           nb::object num_option_per_pipeline, nb::object n_jobs, nb::object pre_dispatch,
                           nb::object mode, nb::object max_eval_time_minute, nb::object random_state,
                           nb::object total_execution_time, nb::object verbosity, nb::object result_queue);
SearchAdaptor call_single_node_search, call_spark_node_search, call_model_selection, call_cluster_search;
/// The adaptor of the Serverless back end: a Standard one's parameters and upload_data.
void call_serverless_search(const Backend* b, nb::object self, nb::object X, nb::object y, nb::object param_grid,
                            nb::object num_option_per_pipeline, nb::object n_jobs, nb::object pre_dispatch,
                            nb::object mode, nb::object max_eval_time_minute, nb::object random_state,
                            nb::object total_execution_time, nb::object verbosity, nb::object upload_data,
                            nb::object result_queue);

}  // namespace qarnpipe
