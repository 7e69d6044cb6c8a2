// The dummy back end: the Ray back end's contract without an engine. Every path is
// searched in this process, one after the other, by the task the distributed back
// ends ship (search_path_task); useful to try a search set up for a cluster.
#include "search_backend.h"

using namespace velora;
using namespace velora::search_backend;
using namespace nb::literals;

// Parameter order is part of the binding: the values arrive in the order that params lists them in
// the module block below. evn_config and verbosity are accepted so that the signature holds, but
// have no effect here.
static nb::object qarn_dummy_search(nb::object X, nb::object y, nb::object total_execution_time, nb::object param_grid,
                                    nb::object num_option_per_pipeline, nb::object paths, nb::object cv,
                                    nb::object scorer, nb::object max_eval_time_minute, nb::object mode,
                                    nb::object groups, nb::object cross_val_score, nb::object evn_config,
                                    nb::object random_state, nb::object verbosity) {
    (void)evn_config, (void)verbosity;
    // items is looped over and then measured with nb::len, so it has to be a sized container; a
    // one-pass generator would fail at the count.
    nb::object items = global("path_items")(paths, param_grid, none(), none());
    nb::object settings = global("run_settings")(cv, scorer, mode, num_option_per_pipeline, random_state, none(),
                                                 none(), cross_val_score, max_eval_time_minute, total_execution_time);
    // Positions matter: 0, 1 and 2 are handed to the task as the data, the target and the groups.
    // This is done once, before the loop, so every path gets the same three objects.
    nb::object indexed = global("shared_data")(X, y, groups);
    nb::list records;
    for (nb::handle item : items) {
        // The call blocks until the path is done, so records follow the order of items. An
        // exception that escapes the task leaves the loop and drops the records gathered so far.
        nb::object record = global("search_path_task")(item, indexed[0], indexed[1], indexed[2], settings, "dummy");
        // No separate worker exists to supply an id, so the process id fills that field; all
        // records from one call made in this process share it.
        record["where"]["id"] = record["where"]["pid"];
        records.append(record);
    }
    // The count passed along is the number of paths, which equals the number of records once the
    // loop has finished. The two strings pick the record fields reported as time and place.
    return path_search_result(global("collect_records")(records, nb::len(items)), "seconds", "where");
}

VELORA_MODULE(m) {
    // Each name looked up through global() above has to be in this list.
    m.import_from("velora_ts_libs.deps.qarn.pipeline.execution_types.path_task",
                  {"path_items", "shared_data", "run_settings", "search_path_task", "collect_records"});
    // The first list supplies the three leading parameters and the second the three trailing ones;
    // the nine between them, param_grid to cross_val_score, have to come from path_search_params
    // itself.
    Params params =
        path_search_params({"X", arg("y") = none(), arg("total_execution_time") = -1},
                           {arg("evn_config") = none(), arg("random_state") = none(), arg("verbosity") = "low"});
    m.def("qarn_dummy_search", qarn_dummy_search, params,
          "Search every path in this process, one after the other, as the Ray back end's tasks do.\n\n"
          "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std,\n"
          "execution_time_for_best_estimators, activations): per path, the seconds its search took and\n"
          "where it ran ({\"engine\": \"dummy\", \"id\": process id, \"host\", \"pid\"}).");
    // Reuses params, so both entry points keep the same arguments and defaults.
    def_async(m, "qarn_dummy_search", params,
              "qarn_dummy_search, then its six results put on result_queue as one item.", Delivery::Put);
}
