// The Spark back end of the pipeline-path search: one Spark task per path.
//
// The driver parallelises the items (index, path, grid), broadcasts X, y and the
// group labels once, and maps the module-level task function over the items; each
// task searches its path and refits the best candidate on the executor
// (search_path_task), and the driver collects the records in path order.
#include "search_backend.h"

using namespace velora;
using namespace velora::search_backend;
using namespace nb::literals;

/// Where a task ran: the engine's process and Spark's ids of the task.
static nb::object spark_where(nb::object record) {
    nb::object where = record["where"];
    nb::object context = global("TaskContext").attr("get")();
    if (!context.is_none()) {
        where["stage_id"] = context.attr("stageId")();
        where["partition_id"] = context.attr("partitionId")();
        where["task_attempt_id"] = context.attr("taskAttemptId")();
        where["id"] = context.attr("taskAttemptId")();
    }
    return record;
}

static nb::object spark_path_task(nb::object data, nb::object settings, nb::object item) {
    nb::object value = data.attr("value");
    return spark_where(global("search_path_task")(item, value[0], value[1], value[2], settings, "spark"));
}

static nb::object qarn_spark_search(nb::object X, nb::object y, nb::object sc, nb::object param_grid,
                                    nb::object num_option_per_pipeline, nb::object paths, nb::object cv,
                                    nb::object scorer, nb::object max_eval_time_minute, nb::object mode,
                                    nb::object groups, nb::object cross_val_score, nb::object pipeline_type,
                                    nb::object pipeline_init_param, nb::object random_state, nb::object verbosity,
                                    nb::object evn_config) {
    (void)evn_config;
    nb::object items = global("path_items")(paths, param_grid, pipeline_type, pipeline_init_param);
    std::size_t n = nb::len(items);
    if (n == 0) return no_path_result();
    if (sc.is_none()) sc = import_name("pyspark", "SparkContext").attr("getOrCreate")();
    nb::object settings = global("run_settings")(cv, scorer, mode, num_option_per_pipeline, random_state, pipeline_type,
                                                 pipeline_init_param, cross_val_score, max_eval_time_minute, none());
    if (eq(verbosity, nb::str("high"))) logger().attr("info")("searching %s paths in as many Spark tasks", n);
    nb::object data = sc.attr("broadcast")(global("shared_data")(X, y, groups));
    nb::object records;
    try {
        nb::object task = global("partial")(global("_spark_path_task"), data, settings);
        records = sc.attr("parallelize")(items, "numSlices"_a = n).attr("map")(task).attr("collect")();
    } catch (...) {
        data.attr("destroy")();
        throw;
    }
    data.attr("destroy")();
    return path_search_result(global("collect_records")(records, n), "best_fit_time", "best_score_time");
}

VELORA_MODULE(m) {
    m.import_from("functools", {"partial"});
    m.import_from(
        "velora_ts_libs.deps.qarn.pipeline.execution_types.path_task",
        {"import_engine", "path_items", "shared_data", "run_settings", "search_path_task", "collect_records"});
    // Without pyspark this back end cannot load: the error names the extra to install.
    global("import_engine")("pyspark", "spark", "The Spark search");
    m.import_from("pyspark", {"TaskContext"});

    m.def("_spark_path_task", spark_path_task, {"data", "settings", "item"},
          "The Spark task of one path: search_path_task on the broadcast (X, y, groups).");
    Params params =
        path_search_params({"X", arg("y") = none(), arg("sc") = none()},
                           {arg("pipeline_type") = none(), arg("pipeline_init_param") = none(),
                            arg("random_state") = none(), arg("verbosity") = "low", arg("evn_config") = none()});
    m.def("qarn_spark_search", qarn_spark_search, params,
          "Search every path in its own Spark task of the context sc.\n\n"
          "X, y and groups are broadcast once; each task plans its path (mode \"exhaustive\" or\n"
          "\"random\", num_option_per_pipeline candidates drawn with random_state), scores every\n"
          "candidate on the folds of cv with scorer (or calls cross_val_score(estimator, X, y,\n"
          "groups=, cv=, scoring=) once per candidate when one is given) and refits the best on all\n"
          "data, inner estimators single-threaded. max_eval_time_minute (-1: none) is each path's\n"
          "budget: no further candidate starts once it is spent.\n\n"
          "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std,\n"
          "best_fit_time, best_score_time): one entry per path in path order, the last two the mean\n"
          "seconds per fold that the best candidate took to fit and to score.");
    def_async(m, "qarn_spark_search", params,
              "qarn_spark_search, then its six results put on result_queue as one item.", Delivery::Put);
}
