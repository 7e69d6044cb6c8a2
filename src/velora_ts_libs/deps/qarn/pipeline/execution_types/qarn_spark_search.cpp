// The Spark back end of the pipeline-path search: one Spark job of one task per path.
//
// The driver broadcasts X, y and the group labels once and submits one job per item
// (index, path, grid) from a few threads of its own, all in one job group of the
// search; each task searches its path and refits the best candidate on the executor
// (search_path_task), and the driver collects the records in path order.
//
// A path per job keeps the paths apart: a job that fails (its Python worker killed or
// crashed, an executor lost) costs that path only. It is submitted once more, and a
// second failure leaves the path unscored (NaN) with the reason; each lost job gives
// one warning. The caller's thread
// only waits; when it is interrupted (Ctrl-C) the search cancels its job group, so no
// task of it keeps running, and then re-raises.
#include "search_backend.h"

#include <string>
#include <vector>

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

/// One path's job, run on a thread of the driver: the job group is a property of the
/// submitting thread.
static nb::object spark_path_job(nb::object sc, nb::object group, nb::object task, nb::object item) {
    sc.attr("setJobGroup")(group, nb::str("velora_ts_libs search, path {}").attr("format")(item[0]),
                           "interruptOnCancel"_a = true);
    nb::list one;
    one.append(item);
    return sc.attr("parallelize")(one, 1).attr("map")(task).attr("collect")()[0];
}

/// The first line of a failed job's error, as Spark words it.
static std::string job_failure(nb::python_error& e) {
    nb::object text = nb::str(e.value());
    nb::object java = nb::getattr(e.value(), "java_exception", none());
    if (!java.is_none()) text = nb::str(java.attr("getMessage")());
    nb::object lines = text.attr("strip")().attr("splitlines")();
    std::string first = nb::len(lines) > 0 ? nb::cast<std::string>(nb::str(lines[0])) : "";
    return first.size() > 600 ? first.substr(0, 600) + "..." : first;
}

static nb::object run_path_jobs(nb::object sc, nb::object items, nb::object task, nb::object lost) {
    const std::size_t n = nb::len(items);
    nb::object futures_module = nb::module_::import_("concurrent.futures");
    std::size_t threads = 2 * nb::cast<std::size_t>(sc.attr("defaultParallelism"));
    threads = std::min<std::size_t>(std::min<std::size_t>(n, 256), std::max<std::size_t>(threads, 4));
    nb::object executor = futures_module.attr("ThreadPoolExecutor")(
        "max_workers"_a = threads, "thread_name_prefix"_a = "velora-spark-search");
    nb::object group = nb::str("velora_ts_libs-search-{}").attr("format")(global("uuid4")().attr("hex"));
    std::vector<nb::object> records(n);
    std::vector<int> attempts(n, 0);
    std::vector<std::string> first_failure(n);  // why a path's first job failed
    nb::dict index_of;  // future -> item position
    nb::object pending = global("set")();
    auto submit = [&](std::size_t j) {
        nb::object future = executor.attr("submit")(global("_spark_path_job"), sc, group, task, items[j]);
        index_of[future] = j;
        pending.attr("add")(future);
        ++attempts[j];
    };
    try {
        for (std::size_t j = 0; j < n; ++j) submit(j);
        nb::object wait = futures_module.attr("wait"), first = futures_module.attr("FIRST_COMPLETED");
        nb::object job_error = import_name("py4j.protocol", "Py4JJavaError");
        while (nb::len(pending) > 0) {
            // A short wait, so an interrupt reaches this thread between two waits.
            nb::object done = wait(pending, "timeout"_a = 0.2, "return_when"_a = first)[0];
            for (nb::handle future : done) {
                pending.attr("discard")(future);
                std::size_t j = nb::cast<std::size_t>(index_of[future]);
                try {
                    records[j] = future.attr("result")();
                    // One warning per lost job: here when its second run went well, else the
                    // lost path's own.
                    if (!first_failure[j].empty())
                        logger().attr("warning")("the Spark job of path %s failed (%s); it ran again",
                                                 global("get_pipeline_str")(nb::object(items[j])[1]),
                                                 first_failure[j].c_str());
                } catch (nb::python_error& e) {
                    if (!e.matches(job_error)) throw;
                    if (attempts[j] < 2) {
                        first_failure[j] = job_failure(e);
                        submit(j);
                    } else {
                        records[j] = lost(items[j], "cause"_a = job_failure(e));
                    }
                }
            }
        }
    } catch (...) {
        // Interrupted, or an error of the driver: no task of this search may keep running.
        // (Nothing raised while cancelling may hide the error on its way to the caller.)
        try {
            sc.attr("cancelJobGroup")(group);
            executor.attr("shutdown")("wait"_a = true, "cancel_futures"_a = true);
        } catch (nb::python_error&) {
        }
        throw;
    }
    executor.attr("shutdown")("wait"_a = true);
    nb::list out;
    for (const nb::object& r : records) out.append(r);
    return out;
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
        nb::object lost = global("partial")(global("lost_record"), "settings"_a = settings, "engine"_a = "spark");
        records = run_path_jobs(sc, items, task, lost);
    } catch (...) {
        data.attr("destroy")();
        throw;
    }
    data.attr("destroy")();
    return path_search_result(global("collect_records")(records, n), "best_fit_time", "best_score_time");
}

VELORA_MODULE(m) {
    m.import_from("functools", {"partial"});
    m.import_from("uuid", {"uuid4"});
    m.import_from("velora_ts_libs.deps.qarn.utils.pipeline_utils", {"get_pipeline_str"});
    m.import_from(
        "velora_ts_libs.deps.qarn.pipeline.execution_types.path_task",
        {"import_engine", "path_items", "shared_data", "run_settings", "search_path_task", "collect_records",
         "lost_record"});
    // Without pyspark this back end cannot load: the error names the extra to install.
    global("import_engine")("pyspark", "spark", "The Spark search");
    m.import_from("pyspark", {"TaskContext"});

    m.def("_spark_path_task", spark_path_task, {"data", "settings", "item"},
          "The Spark task of one path: search_path_task on the broadcast (X, y, groups).");
    m.def("_spark_path_job", spark_path_job, {"sc", "group", "task", "item"},
          "The Spark job of one path, in the search's job group: task mapped over [item], collected.");
    m.def("run_path_jobs", run_path_jobs, {"sc", "items", "task", "lost"},
          "task(item) of every item as a Spark job of its own, all in one job group, submitted from a\n"
          "few threads; returns the results in item order. A job that fails is run once more (a warning\n"
          "names the path, item[1], and Spark's reason when that run succeeds); failing again, its result\n"
          "is lost(item, cause=<Spark's reason>). When the waiting thread is\n"
          "interrupted (Ctrl-C) or fails, the job group is cancelled before the error is raised.");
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
          "Each path runs as a job of its own, all in one job group of the search. A job that fails\n"
          "(its Python worker killed, an executor lost) is run once more; failing again, it leaves its\n"
          "path unscored (NaN) and the other paths are scored as usual. Either way one warning names\n"
          "the path and Spark's reason.\n"
          "An interrupted search (Ctrl-C) cancels its job group before the interrupt reaches the caller.\n\n"
          "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std,\n"
          "best_fit_time, best_score_time): one entry per path in path order, the last two the mean\n"
          "seconds per fold that the best candidate took to fit and to score.");
    def_async(m, "qarn_spark_search", params,
              "qarn_spark_search, then its six results put on result_queue as one item.", Delivery::Put);
}
