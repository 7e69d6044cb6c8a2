// The Ray back end of the pipeline-path search: one Ray task per path.
//
// A Ray that runs in this process (ray.init called before) is used and left running;
// otherwise ray.init(**evn_config["RayConf"]) starts or joins one for the search and
// it is shut down afterwards. X, y and the group labels are put into the object store
// once and every task reads them from there.
#include "search_backend.h"

using namespace velora;
using namespace velora::search_backend;
using namespace nb::literals;

static nb::object ray_path_task(nb::object item, nb::object data, nb::object settings) {
    nb::object record = global("search_path_task")(item, data[0], data[1], data[2], settings, "ray");
    nb::object context = import_name("ray", "get_runtime_context")();
    nb::object where = record["where"];
    where["id"] = context.attr("get_task_id")();
    where["worker_id"] = context.attr("get_worker_id")();
    where["node_id"] = context.attr("get_node_id")();
    return record;
}

static nb::object qarn_ray_search(nb::object X, nb::object y, nb::object total_execution_time, nb::object param_grid,
                                  nb::object num_option_per_pipeline, nb::object paths, nb::object cv,
                                  nb::object scorer, nb::object max_eval_time_minute, nb::object mode,
                                  nb::object groups, nb::object cross_val_score, nb::object evn_config,
                                  nb::object random_state, nb::object verbosity) {
    nb::object ray = global("import_engine")("ray", "ray", "The Ray search");
    nb::object items = global("path_items")(paths, param_grid, none(), none());
    std::size_t n = nb::len(items);
    if (n == 0) return no_path_result();
    nb::object settings = global("run_settings")(cv, scorer, mode, num_option_per_pipeline, random_state, none(),
                                                 none(), cross_val_score, max_eval_time_minute, total_execution_time);
    bool started = false;
    if (!truthy(ray.attr("is_initialized")())) {
        nb::dict conf;
        if (!evn_config.is_none() && contains(evn_config, nb::str("RayConf")))
            conf = nb::borrow<nb::dict>(global("dict")(evn_config["RayConf"]));
        ray.attr("init")(**conf);
        started = true;
    }
    nb::object records;
    try {
        if (eq(verbosity, nb::str("high"))) logger().attr("info")("searching %s paths in as many Ray tasks", n);
        // ray.remote takes Python functions only; RemoteFunction is what it builds from one.
        nb::dict options;
        options["num_cpus"] = 1;
        nb::object remote = import_name("ray.remote_function", "RemoteFunction")(
            ray.attr("Language").attr("PYTHON"), global("_ray_path_task"), none(), options);
        nb::object data = ray.attr("put")(global("shared_data")(X, y, groups));
        nb::object shared = ray.attr("put")(settings);
        nb::list refs;
        for (nb::handle item : items) refs.append(remote.attr("remote")(item, data, shared));
        records = ray.attr("get")(refs);
    } catch (...) {
        if (started) ray.attr("shutdown")();
        throw;
    }
    if (started) ray.attr("shutdown")();
    return path_search_result(global("collect_records")(records, n), "seconds", "where");
}

/// The search in a process of its own: its arguments, and its result or error put on
/// inbox, travel as cloudpickle bytes (classes of a script's __main__ travel by value).
static void ray_search_into(nb::object inbox, nb::bytes args) {
    nb::object cloudpickle = import_name("ray", "cloudpickle");
    try {
        nb::object result = global("qarn_ray_search")(*cloudpickle.attr("loads")(args));
        inbox.attr("put")(nb::make_tuple(true, cloudpickle.attr("dumps")(result)));
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        inbox.attr("put")(nb::make_tuple(false, cloudpickle.attr("dumps")(e.value())));
    }
}

static void qarn_ray_search_async(nb::object X, nb::object y, nb::object total_execution_time, nb::object param_grid,
                                  nb::object num_option_per_pipeline, nb::object paths, nb::object cv,
                                  nb::object scorer, nb::object max_eval_time_minute, nb::object mode,
                                  nb::object groups, nb::object cross_val_score, nb::object evn_config,
                                  nb::object random_state, nb::object verbosity, nb::object result_queue) {
    nb::object ray = global("import_engine")("ray", "ray", "The Ray search");
    if (!truthy(ray.attr("is_initialized")())) {
        result_queue.attr("put")(global("qarn_ray_search")(
            X, y, total_execution_time, param_grid, num_option_per_pipeline, paths, cv, scorer, max_eval_time_minute,
            mode, groups, cross_val_score, evn_config, random_state, verbosity));
        return;
    }
    // This process was forked from one connected to Ray (the asynchronous search runs in
    // a child process): the inherited connection cannot be used here. A fresh
    // interpreter joins the same cluster as a driver of its own and runs the search.
    nb::dict config;
    if (!evn_config.is_none()) config = nb::borrow<nb::dict>(global("dict")(evn_config));
    nb::dict join;
    join["address"] = ray.attr("get_runtime_context")().attr("gcs_address");
    config["RayConf"] = join;
    nb::object cloudpickle = import_name("ray", "cloudpickle");
    nb::object context = import_name("multiprocessing", "get_context")("spawn");
    nb::object inbox = context.attr("Queue")();
    nb::object args = cloudpickle.attr("dumps")(
        nb::make_tuple(X, y, total_execution_time, param_grid, num_option_per_pipeline, paths, cv, scorer,
                       max_eval_time_minute, mode, groups, cross_val_score, config, random_state, verbosity));
    nb::object process =
        context.attr("Process")("target"_a = global("_ray_search_into"), "args"_a = nb::make_tuple(inbox, args));
    // The new interpreter needs nothing of the caller's main script (the arguments carry
    // what they use): it does not run it again, as it would for a script without a
    // __main__ guard. This child process only runs the search, so the change stays here.
    nb::object main = nb::module_::import_("sys").attr("modules")["__main__"];
    nb::setattr(main, "__spec__", none());
    if (nb::hasattr(main, "__file__")) nb::delattr(main, "__file__");
    process.attr("start")();
    nb::object empty = import_name("queue", "Empty");
    nb::object item;
    while (!item.is_valid()) {
        try {
            item = inbox.attr("get")("timeout"_a = 1.0);
        } catch (nb::python_error& e) {
            if (!e.matches(empty)) throw;
            if (!truthy(process.attr("is_alive")()) && !truthy(inbox.attr("qsize")())) {
                process.attr("join")();
                raise(PyExc_RuntimeError, "the process running the Ray search ended without a result (exit code " +
                                              nb::cast<std::string>(nb::str(process.attr("exitcode"))) + ")");
            }
        }
    }
    process.attr("join")();
    nb::object value = cloudpickle.attr("loads")(item[1]);
    if (!truthy(item[0])) {
        raise_error(value);
    }
    result_queue.attr("put")(value);
}

VELORA_MODULE(m) {
    m.import_from(
        "velora_ts_libs.deps.qarn.pipeline.execution_types.path_task",
        {"import_engine", "path_items", "shared_data", "run_settings", "search_path_task", "collect_records"});
    m.def("_ray_search_into", ray_search_into, {"inbox", "args"});
    m.def("_ray_path_task", ray_path_task, {"item", "data", "settings"},
          "The Ray task of one path: search_path_task on the shared (X, y, groups).");
    Params params =
        path_search_params({"X", arg("y") = none(), arg("total_execution_time") = -1},
                           {arg("evn_config") = none(), arg("random_state") = none(), arg("verbosity") = "low"});
    m.def("qarn_ray_search", qarn_ray_search, params,
          "Search every path in its own Ray task (one CPU each).\n\n"
          "Each task plans its path, scores every candidate on the folds (or through the given\n"
          "cross_val_score, once per candidate) and refits the best on all data, inner estimators\n"
          "single-threaded. A task that starts after the time budget total_execution_time (minutes,\n"
          "-1: none) leaves its path unfitted with a NaN score; max_eval_time_minute is each path's\n"
          "budget for starting further candidates.\n\n"
          "Returns (best_estimators, best_scores, number_of_combinations, best_scores_std,\n"
          "execution_time_for_best_estimators, activations): per path, the seconds its task took and\n"
          "where it ran ({\"engine\": \"ray\", \"id\": task id, \"worker_id\", \"node_id\", \"host\", \"pid\"}).");
    Params async_params = params;
    async_params.push_back(arg("result_queue") = none());
    m.def("qarn_ray_search_async", qarn_ray_search_async, async_params,
          "qarn_ray_search, then its six results put on result_queue as one item. In a process forked\n"
          "from one connected to Ray (as execute_async's child is) the search runs in a fresh\n"
          "interpreter that joins the same cluster.");
}
