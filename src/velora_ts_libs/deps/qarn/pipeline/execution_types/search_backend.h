// What the back ends of the pipeline-path search have in common: their parameter
// tables and their asynchronous twins. Each back end is a module of its own; this
// header is included by their module files.
#pragma once

#include "support/velora.h"

#include <string>

namespace velora::search_backend {

/// The parameters of a search that ships every path to an engine: `head`, then the
/// search's own (param_grid, num_option_per_pipeline, paths, cv, scorer,
/// max_eval_time_minute, mode, groups, cross_val_score), then `tail`.
inline Params path_search_params(std::initializer_list<Param> head, std::initializer_list<Param> tail) {
    Params params(head);
    for (const Param& p : {arg("param_grid") = none(), arg("num_option_per_pipeline") = 10, arg("paths") = nb::tuple(),
                          arg("cv") = 3, arg("scorer") = none(), arg("max_eval_time_minute") = -1,
                          arg("mode") = "random", arg("groups") = none(), arg("cross_val_score") = none()})
        params.push_back(p);
    params.insert(params.end(), tail);
    return params;
}

/// The parameters of a model-selection search: X, y, param_grid, paths, cv, scorer,
/// pre_dispatch and n_jobs, then the search's `budget` parameters, then random_state
/// and verbosity.
inline Params model_selection_params(std::initializer_list<Param> budget) {
    Params params = {
        "X",           arg("y") = none(),      arg("param_grid") = none(),       arg("paths") = nb::tuple(),
        arg("cv") = 3, arg("scorer") = none(), arg("pre_dispatch") = "2*n_jobs", arg("n_jobs") = 1};
    params.insert(params.end(), budget);
    params.push_back(arg("random_state") = none());
    params.push_back(arg("verbosity") = "low");
    return params;
}

/// The six results of a path search from collect_records' lists: best_estimators,
/// best_scores, number_of_combinations, best_scores_std and the lists `fifth` and `sixth`.
inline nb::object path_search_result(nb::handle r, const char* fifth, const char* sixth) {
    return nb::make_tuple(r["best_estimators"], r["best_scores"], r["number_of_combinations"], r["best_scores_std"],
                          r[fifth], r[sixth]);
}

/// The six results of a search over no path.
inline nb::object no_path_result() {
    return nb::make_tuple(nb::list(), nb::list(), 0, nb::list(), nb::list(), nb::list());
}

/// How the asynchronous twin hands its result over.
enum class Delivery {
    Put,        // result_queue.put(result)
    PutResult,  // path_task's put_result (a module global): the put, then this process's joblib workers shut down
};

/// Defines `<name>_async(<params>, result_queue=None)`: the module's `name` called with
/// the same arguments (looked up when called), its result delivered to result_queue.
inline void def_async(Module& m, const char* name, Params params, const char* doc, Delivery delivery) {
    std::string target = name, twin = target + "_async";
    std::size_t n = params.size();
    params.push_back(arg("result_queue") = none());
    Impl impl = [target, n, delivery](PyObject* const* slots) -> nb::object {
        nb::list given;
        for (std::size_t i = 0; i < n; ++i) given.append(nb::handle(slots[i]));
        nb::tuple args(given);
        nb::handle result_queue = slots[n];
        if (delivery == Delivery::PutResult)
            global("put_result")(result_queue, global(target.c_str()), *args);
        else
            result_queue.attr("put")(global(target.c_str())(*args));
        return none();
    };
    m.set(twin.c_str(), detail::make_function(twin.c_str(), twin, std::move(params), std::move(impl), doc));
}

}  // namespace velora::search_backend
