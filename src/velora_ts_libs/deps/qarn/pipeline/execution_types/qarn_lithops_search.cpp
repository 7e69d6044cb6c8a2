// The serverless back end of the pipeline-path search: one lithops function
// activation per path.
//
// The executor is lithops' FunctionExecutor, configured by evn_config["LithopsConf"]
// or else by lithops' own configuration (its config file). With upload_data, X, y and
// the group labels go to the executor's storage once and every activation reads them
// from there; without it they travel with each call.
#include "search_backend.h"

using namespace velora;
using namespace velora::search_backend;
using namespace nb::literals;

// Runs inside the activation. payload is the pair built by qarn_lithops_search: ("storage",
// cloudobject) or ("inline", data). The parameter storage has to keep its name, because lithops
// fills it by name.
static nb::object lithops_path_task(nb::object item, nb::object payload, nb::object settings, nb::object storage) {
    nb::object data = payload[1];
    // With the "storage" tag, data is still only a reference: get_cloudobject fetches the pickled
    // bytes and loads rebuilds the tuple. After this line both routes hold the same thing, indexed
    // 0, 1, 2 for X, y and groups.
    if (eq(payload[0], nb::str("storage"))) data = global("loads")(storage.attr("get_cloudobject")(data));
    nb::object record = global("search_path_task")(item, data[0], data[1], data[2], settings, "lithops");
    // get gives None where the variable is unset, so a run outside an activation still yields a
    // record.
    record["where"]["id"] = global("environ").attr("get")("__LITHOPS_ACTIVATION_ID");
    return record;
}

static nb::object qarn_lithops_search(nb::object X, nb::object y, nb::object param_grid,
                                      nb::object num_option_per_pipeline, nb::object paths, nb::object cv,
                                      nb::object scorer, nb::object max_eval_time_minute, nb::object mode,
                                      nb::object groups, nb::object cross_val_score, nb::object evn_config,
                                      nb::object upload_data, nb::object random_state, nb::object verbosity,
                                      nb::object pipeline_type, nb::object pipeline_init_param) {
    nb::object lithops = global("import_engine")("lithops", "serverless", "The serverless search");
    nb::object items = global("path_items")(paths, param_grid, pipeline_type, pipeline_init_param);
    std::size_t n = nb::len(items);
    // An empty search ends here, before an executor is created or anything is uploaded.
    if (n == 0) return no_path_result();
    // Passed by position, so the order matters. The closing none() sits where the Ray search
    // passes total_execution_time: this back end takes no overall budget, only the one per path.
    nb::object settings = global("run_settings")(cv, scorer, mode, num_option_per_pipeline, random_state, pipeline_type,
                                                 pipeline_init_param, cross_val_score, max_eval_time_minute, none());
    nb::object config = none();
    // The None test has to come first, as a key cannot be looked up in None. An evn_config that
    // lacks the key leaves config as None.
    if (!evn_config.is_none() && contains(evn_config, nb::str("LithopsConf"))) config = evn_config["LithopsConf"];
    nb::object executor = lithops.attr("FunctionExecutor")("config"_a = config);
    nb::object data = global("shared_data")(X, y, groups);
    // Holds one cloudobject after an upload and stays empty for inline data; both clean calls
    // below read it.
    nb::list uploaded;
    nb::object payload;
    if (truthy(upload_data)) {
        // Pickled here once, whatever the number of paths. Protocol 5 needs Python 3.8 or later on
        // the side that loads it.
        uploaded.append(executor.attr("storage").attr("put_cloudobject")(global("dumps")(data, "protocol"_a = 5)));
        payload = nb::make_tuple("storage", uploaded[0]);
    } else {
        payload = nb::make_tuple("inline", data);
    }
    if (eq(verbosity, nb::str("high"))) logger().attr("info")("searching %s paths in as many lithops activations", n);
    nb::list calls;
    // lithops spreads a tuple over the function's parameters and appends extra_args. Wrapped,
    // (item,) becomes item, payload, settings; a bare item (index, path, grid) would be spread
    // over those parameters itself.
    for (nb::handle item : items) calls.append(nb::make_tuple(item));
    nb::object records, futures;
    try {
        // The task function travels by reference: the runtime has this package installed.
        futures =
            executor.attr("map")(global("_lithops_path_task"), calls,
                                 "extra_args"_a = nb::make_tuple(payload, settings), "include_modules"_a = none());
        // No progress bar: lithops writes it, and a blank line around it, to standard output.
        records = executor.attr("get_result")(futures, "show_progressbar"_a = false);
    } catch (...) {
        // The upload is removed on failure too, an interrupt while waiting included; the bare
        // throw then passes the same exception on.
        executor.attr("clean")("cs"_a = uploaded);
        throw;
    }
    // get_result has waited for the activations by now, so none of them still has to read the
    // stored data. Cleaning before that would take it away from activations yet to start.
    executor.attr("clean")("cs"_a = uploaded);
    // The two keys pick the record fields that become the last two results: the seconds and the
    // place of each path.
    return path_search_result(global("collect_records")(records, n), "seconds", "where");
}

VELORA_MODULE(m) {
    m.import_from("os", {"environ"});
    m.import_from("pickle", {"dumps", "loads"});
    m.import_from(
        "velora_ts_libs.deps.qarn.pipeline.execution_types.path_task",
        {"import_engine", "path_items", "shared_data", "run_settings", "search_path_task", "collect_records"});
    // The order is that of the call: item from calls, then payload and settings from extra_args.
    // The name must match the one looked up for map.
    m.def("_lithops_path_task", lithops_path_task, {"item", "payload", "settings", arg("storage") = none()},
          "The lithops activation of one path: search_path_task on (X, y, groups), read from the\n"
          "executor's storage (lithops passes it as storage) or carried in payload.");
    // The shared search parameters go between these two lists. The joined order has to equal the
    // C++ signature: X, y, then param_grid to cross_val_score, then evn_config to
    // pipeline_init_param.
    Params params = path_search_params(
        {"X", arg("y") = none()},
        {arg("evn_config") = none(), arg("upload_data") = true, arg("random_state") = none(), arg("verbosity") = "low",
         arg("pipeline_type") = none(), arg("pipeline_init_param") = none()});
    m.def("qarn_lithops_search", qarn_lithops_search, params,
          "Search every path in its own lithops function activation.\n\n"
          "evn_config[\"LithopsConf\"] configures the FunctionExecutor (else lithops reads its own\n"
          "configuration). With upload_data, X, y and groups are stored once in the executor's storage\n"
          "and removed after the search. Each activation plans its path, scores every candidate on the\n"
          "folds (or through the given cross_val_score, once per candidate) and refits the best on all\n"
          "data, inner estimators single-threaded.\n\n"
          "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std,\n"
          "execution_time_for_best_estimators, activations): per path, the seconds its search took and\n"
          "where it ran ({\"engine\": \"lithops\", \"id\": activation id, \"host\", \"pid\"}).");
    // Takes the same params, so a changed default reaches both forms of the search.
    def_async(m, "qarn_lithops_search", params,
              "qarn_lithops_search, then its six results put on result_queue as one item.", Delivery::Put);
}
