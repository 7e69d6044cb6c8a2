// The dummy back end: the Ray back end's contract without an engine. Every path is
// searched in this process, one after the other, by the task the distributed back
// ends ship (search_path_task); useful to try a search set up for a cluster.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

static nb::object qarn_dummy_search(nb::object X, nb::object y, nb::object total_execution_time,
                                    nb::object param_grid, nb::object num_option_per_pipeline, nb::object paths,
                                    nb::object cv, nb::object scorer, nb::object max_eval_time_minute,
                                    nb::object mode, nb::object groups, nb::object cross_val_score,
                                    nb::object evn_config, nb::object random_state, nb::object verbosity) {
    (void) evn_config, (void) verbosity;
    nb::object items = global("path_items")(paths, param_grid, none(), none());
    nb::object settings = global("run_settings")(cv, scorer, mode, num_option_per_pipeline, random_state, none(),
                                                 none(), cross_val_score, max_eval_time_minute,
                                                 total_execution_time);
    nb::object indexed = global("shared_data")(X, y, groups);
    nb::list records;
    for (nb::handle item : items) {
        nb::object record = global("search_path_task")(item, indexed[0], indexed[1], indexed[2], settings, "dummy");
        record["where"]["id"] = record["where"]["pid"];
        records.append(record);
    }
    nb::object r = global("collect_records")(records, nb::len(items));
    return nb::make_tuple(r["best_estimators"], r["best_scores"], r["number_of_combinations"], r["best_scores_std"],
                          r["seconds"], r["where"]);
}

static void qarn_dummy_search_async(nb::object X, nb::object y, nb::object total_execution_time,
                                    nb::object param_grid, nb::object num_option_per_pipeline, nb::object paths,
                                    nb::object cv, nb::object scorer, nb::object max_eval_time_minute,
                                    nb::object mode, nb::object groups, nb::object cross_val_score,
                                    nb::object evn_config, nb::object random_state, nb::object verbosity,
                                    nb::object result_queue) {
    result_queue.attr("put")(global("qarn_dummy_search")(X, y, total_execution_time, param_grid,
                                                        num_option_per_pipeline, paths, cv, scorer,
                                                        max_eval_time_minute, mode, groups, cross_val_score,
                                                        evn_config, random_state, verbosity));
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.qarn.pipeline.execution_types.path_task",
                  {"path_items", "shared_data", "run_settings", "search_path_task", "collect_records"});
    Params params = {"X",
                     arg("y") = none(),
                     arg("total_execution_time") = -1,
                     arg("param_grid") = none(),
                     arg("num_option_per_pipeline") = 10,
                     arg("paths") = nb::tuple(),
                     arg("cv") = 3,
                     arg("scorer") = none(),
                     arg("max_eval_time_minute") = -1,
                     arg("mode") = "random",
                     arg("groups") = none(),
                     arg("cross_val_score") = none(),
                     arg("evn_config") = none(),
                     arg("random_state") = none(),
                     arg("verbosity") = "low"};
    m.def("qarn_dummy_search", qarn_dummy_search, params,
          "Search every path in this process, one after the other, as the Ray back end's tasks do.\n\n"
          "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std,\n"
          "execution_time_for_best_estimators, activations): per path, the seconds its search took and\n"
          "where it ran ({\"engine\": \"dummy\", \"id\": process id, \"host\", \"pid\"}).");
    Params async_params = params;
    async_params.push_back(arg("result_queue") = none());
    m.def("qarn_dummy_search_async", qarn_dummy_search_async, async_params,
          "qarn_dummy_search, then its six results put on result_queue as one item.");
}
