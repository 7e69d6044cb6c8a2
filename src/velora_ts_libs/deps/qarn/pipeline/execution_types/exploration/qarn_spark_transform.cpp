// The Spark back end of functional stage graphs: every path is a chain of
// transformations, fitted on X in its own Spark task; there is no target and no score.
#include "support/velora.h"

#include <limits>

using namespace velora;
using namespace nb::literals;

/// One Spark task: fit the path's pipeline on the broadcast X unless the deadline has
/// passed. Returns (index, pipeline, fitted, error text or None).
static nb::object spark_transform_task(nb::object data, nb::object deadline, nb::object item) {
    nb::object pipeline = item[1];
    if (!deadline.is_none() && lt(deadline, global("time")())) return nb::make_tuple(item[0], pipeline, false, none());
    nb::object limits = global("threadpool_limits")("limits"_a = 1);
    limits.attr("__enter__")();
    nb::object result;
    try {
        pipeline.attr("fit")(data.attr("value"));
        result = nb::make_tuple(item[0], pipeline, true, none());
    } catch (nb::python_error& e) {
        if (!is_exception(e)) {
            limits.attr("__exit__")(none(), none(), none());
            throw;
        }
        std::string text = error_text(e);
        // No half-fitted steps go back.
        result = nb::make_tuple(item[0], global("clone")(pipeline), true, nb::str(text.c_str()));
    }
    limits.attr("__exit__")(none(), none(), none());
    return result;
}

/// The result of a path whose job was lost twice (its Python worker killed, an executor
/// gone): the pipeline unfitted, the reason as its error.
static nb::object lost_transform(nb::object item, nb::object cause) {
    return nb::make_tuple(item[0], global("clone")(item[1]), false,
                          nb::str("its Spark job was lost (run again, lost again): ") + cause);
}

static nb::object qarn_spark_transform(nb::object X, nb::object sc, nb::object paths, nb::object param_grid,
                                       nb::object total_execution_time) {
    (void)param_grid;  // no score to choose parameters by: every step keeps its own settings
    const double nan = std::numeric_limits<double>::quiet_NaN();
    nb::object pipelines = global("gen_pipeline_and_grid")(paths, none())[0];
    std::size_t n = nb::len(pipelines);
    nb::list fitted, scores, stds;
    if (n == 0) return nb::make_tuple(fitted, scores, 0, stds);
    if (sc.is_none()) sc = import_name("pyspark", "SparkContext").attr("getOrCreate")();
    nb::object deadline = none();
    if (!total_execution_time.is_none() && !eq(total_execution_time, nb::int_(-1)))
        deadline = global("time")() + nb::float_(total_execution_time) * nb::float_(60.0);
    nb::list items;
    for (std::size_t j = 0; j < n; ++j) items.append(nb::make_tuple(j, pipelines[j]));
    nb::object data = sc.attr("broadcast")(X);
    nb::object records;
    try {
        nb::object task = global("partial")(global("_spark_transform_task"), data, deadline);
        // One job per path: a lost worker costs its own path, and Ctrl-C cancels them all.
        nb::object run_path_jobs = import_name(
            "velora_ts_libs.deps.qarn.pipeline.execution_types.qarn_spark_search", "run_path_jobs");
        records = run_path_jobs(sc, items, task, global("_lost_transform"));
    } catch (...) {
        data.attr("destroy")();
        throw;
    }
    data.attr("destroy")();
    std::vector<nb::object> by_path(n);
    for (nb::handle r : records) by_path[nb::cast<std::size_t>(r[0])] = nb::borrow(r);
    std::size_t run = 0;
    for (std::size_t j = 0; j < n; ++j) {
        nb::object r = by_path[j];
        if (truthy(r[2])) ++run;
        if (!r[3].is_none())
            logger().attr("warning")("fitting path %s failed: %s", global("get_pipeline_str")(r[1]), r[3]);
        fitted.append(r[1]);
        scores.append(nan);
        stds.append(nan);
    }
    return nb::make_tuple(fitted, scores, run, stds);
}

static void qarn_spark_transform_async(nb::object X, nb::object sc, nb::object paths, nb::object param_grid,
                                       nb::object total_execution_time, nb::object result_queue) {
    result_queue.attr("put")(global("qarn_spark_transform")(X, sc, "paths"_a = paths, "param_grid"_a = param_grid,
                                                            "total_execution_time"_a = total_execution_time));
}

VELORA_MODULE(m) {
    m.import_from("functools", {"partial"});
    m.import_from("time", {"time"});
    m.import_from("threadpoolctl", {"threadpool_limits"});
    m.import_from("sklearn.base", {"clone"});
    m.import_from("velora_ts_libs.deps.qarn.utils.pipeline_utils", {"gen_pipeline_and_grid", "get_pipeline_str"});
    m.import_from("velora_ts_libs.deps.qarn.pipeline.execution_types.path_task", {"import_engine"});
    // Without pyspark this back end cannot load: the error names the extra to install.
    global("import_engine")("pyspark", "spark", "The Spark functional-graph run");
    m.def("_spark_transform_task", spark_transform_task, {"data", "deadline", "item"},
          "The Spark task of one path: its pipeline fitted on the broadcast X.");
    m.def("_lost_transform", lost_transform, {"item", "cause"});
    m.def("qarn_spark_transform", qarn_spark_transform,
          {"X", arg("sc") = none(), arg("paths") = nb::tuple(), arg("param_grid") = none(),
           arg("total_execution_time") = 10},
          "Fit every path (as a pipeline of copies of its steps) on X, one Spark job per path.\n\n"
          "X is broadcast once. A task that starts after the time budget (minutes, -1: none) has\n"
          "passed leaves its path unfitted, and so does a fit that fails or a job lost twice (its\n"
          "Python worker killed). Ctrl-C cancels the run's jobs before it reaches the caller.\n"
          "Returns (pipelines, scores, number_of_paths_run, stds), the scores and deviations NaN.");
    m.def("qarn_spark_transform_async", qarn_spark_transform_async,
          {"X", arg("sc") = none(), arg("paths") = nb::tuple(), arg("param_grid") = none(),
           arg("total_execution_time") = 10, arg("result_queue") = none()},
          "qarn_spark_transform, then its result put on result_queue.");
}
