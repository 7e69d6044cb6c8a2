// The single-node back end of the pipeline-path search: every (path, candidate,
// fold) fit of the search runs in one joblib pool on this machine (the shared
// engine's search_paths), inner estimators single-threaded.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

/// How many paths get their best candidate refitted: the environment's
/// TUNING_PARAM "refit" (True, "best" or False), every path by default.
static nb::object refit_setting(nb::object evn_config) {
    // Three cases reach the default below: no evn_config, one without TUNING_PARAM, and a
    // TUNING_PARAM without "refit". For example, {"TUNING_PARAM": {}} refits every path.
    if (!evn_config.is_none() && contains(evn_config, nb::str("TUNING_PARAM"))) {
        nb::object tuning = evn_config["TUNING_PARAM"];
        // Handed on as it stands, without a check of its value, so False stays False and is not
        // taken for a missing setting.
        if (contains(tuning, nb::str("refit"))) return tuning["refit"];
    }
    return nb::bool_(true);
}

// A thin layer over search_paths: it works out only refit and verbose, and passes the other
// settings on unchanged. max_eval_time_minute is accepted, but a different value changes nothing
// here.
static nb::object qarn_single_node_search(nb::object X, nb::object y, nb::object param_grid,
                                          nb::object num_option_per_pipeline, nb::object n_jobs,
                                          nb::object pre_dispatch, nb::object paths, nb::object cv, nb::object scorer,
                                          nb::object mode, nb::object groups, nb::object max_eval_time_minute,
                                          nb::object random_state, nb::object total_execution_time,
                                          nb::object pipeline_type, nb::object pipeline_init_param,
                                          nb::object verbosity, nb::object evn_config) {
    (void)max_eval_time_minute;  // one fit is not timed on its own; the run keeps to its total budget
    // Only paths, X and y go by position; the rest go by keyword, so their names must match those
    // of search_paths. Its return value goes back untouched, which makes its shape the shape
    // callers see.
    return global("search_paths")(
        paths, X, y, "param_grid"_a = param_grid, "cv"_a = cv, "scorer"_a = scorer, "mode"_a = mode,
        "groups"_a = groups, "num_option_per_pipeline"_a = num_option_per_pipeline, "random_state"_a = random_state,
        "pipeline_type"_a = pipeline_type, "pipeline_init_param"_a = pipeline_init_param, "n_jobs"_a = n_jobs,
        "pre_dispatch"_a = pre_dispatch, "total_execution_time"_a = total_execution_time,
        "refit"_a = refit_setting(evn_config), "verbose"_a = global("verbosity_to_verbose_mapping")(verbosity));
}

// Hands its result over through result_queue, which therefore has to be an object with a put
// method despite the default None. When the search raises, nothing is put and the exception leaves
// this function, so a reader of the queue cannot count on an item arriving.
static void qarn_single_node_search_async(nb::object X, nb::object y, nb::object param_grid,
                                          nb::object num_option_per_pipeline, nb::object n_jobs,
                                          nb::object pre_dispatch, nb::object paths, nb::object cv, nb::object scorer,
                                          nb::object mode, nb::object groups, nb::object max_eval_time_minute,
                                          nb::object random_state, nb::object total_execution_time,
                                          nb::object pipeline_type, nb::object pipeline_init_param,
                                          nb::object verbosity, nb::object evn_config, nb::object result_queue) {
    // release_workers has to run on both ways out, once each: in the handler after a failure, or
    // after the block on success. joblib can keep worker processes alive for reuse after a call,
    // and they would otherwise outlast this search.
    try {
        // Arguments go by position, in the order of the params list below. A parameter added to
        // the search has to be added here at the same place.
        nb::object result = global("qarn_single_node_search")(
            X, y, param_grid, num_option_per_pipeline, n_jobs, pre_dispatch, paths, cv, scorer, mode, groups,
            max_eval_time_minute, random_state, total_execution_time, pipeline_type, pipeline_init_param, verbosity,
            evn_config);
        // Put inside the block, so a failing put releases the workers as well. The whole result is
        // one item: a reader needs a single get.
        result_queue.attr("put")(result);
    } catch (...) {
        global("release_workers")();
        throw;
    }
    global("release_workers")();
}

// The imported names are the ones the functions above look up with global, so a renamed import has
// to change there too.
VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.qarn.pipeline.execution_types", {"search_paths", "release_workers"});
    m.import_from("velora_ts_libs.deps.qarn.utils.pipeline_utils", {"verbosity_to_verbose_mapping"});

    // The order must equal that of the C++ parameters. Unlike in the sibling back ends, y has no
    // default, and total_execution_time is 10 minutes unless the caller says otherwise, so a
    // longer search needs a larger value or -1. joblib evaluates the pre_dispatch string: with
    // n_jobs 4, "2*n_jobs" lets 8 tasks be dispatched ahead.
    Params params = {"X",
                     "y",
                     arg("param_grid") = none(),
                     arg("num_option_per_pipeline") = 10,
                     arg("n_jobs") = 1,
                     arg("pre_dispatch") = "2*n_jobs",
                     arg("paths") = nb::list(),
                     arg("cv") = 3,
                     arg("scorer") = none(),
                     arg("mode") = "exhaustive",
                     arg("groups") = none(),
                     arg("max_eval_time_minute") = 2,
                     arg("random_state") = none(),
                     arg("total_execution_time") = 10,
                     arg("pipeline_type") = none(),
                     arg("pipeline_init_param") = none(),
                     arg("verbosity") = "low",
                     arg("evn_config") = none()};
    m.def("qarn_single_node_search", qarn_single_node_search, params,
          "Search every path on this machine.\n\n"
          "mode \"exhaustive\" tries every grid point of a path, \"random\" num_option_per_pipeline drawn\n"
          "points; folds, scorer and groups as GridSearchCV takes them; fits that fail score NaN. The\n"
          "time budget total_execution_time (minutes, -1: none) ends the search at its deadline: no fit\n"
          "starts after it, fits still running in worker processes (n_jobs other than 1) are stopped,\n"
          "paths not scored in time score NaN and only the best path is refitted. "
          "evn_config[\"TUNING_PARAM\"][\"refit\"] chooses which best candidates are\n"
          "refitted on all data: True (every path, the default), \"best\" (the best path) or False.\n\n"
          "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std).");
    // A copy, so result_queue joins the asynchronous form only. It goes last because
    // qarn_single_node_search_async takes it as its final parameter.
    Params async_params = params;
    async_params.push_back(arg("result_queue") = none());
    m.def("qarn_single_node_search_async", qarn_single_node_search_async, async_params,
          "qarn_single_node_search, then one complete result put on result_queue.");
}
