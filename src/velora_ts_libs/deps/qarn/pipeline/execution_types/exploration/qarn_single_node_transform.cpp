// The single-node back end of functional stage graphs: every path is a chain of
// transformations, fitted on X as it stands; there is no target and no score.
#include "support/velora.h"

#include <limits>

using namespace velora;
using namespace nb::literals;

// Every path adds one entry to each of the three lists, fitted or not, so the position in a list
// identifies the path.
static nb::object qarn_single_node_transform(nb::object X, nb::object paths, nb::object param_grid,
                                             nb::object total_execution_time) {
    (void)param_grid;  // no score to choose parameters by: every step keeps its own settings
    const double nan = std::numeric_limits<double>::quiet_NaN();
    double budget = -1;
    // None and -1 leave the budget at -1, read below as no limit. Other values are minutes turned
    // into seconds: the default 10 becomes 600.
    if (!total_execution_time.is_none() && !eq(total_execution_time, nb::int_(-1)))
        budget = nb::cast<double>(nb::float_(total_execution_time)) * 60.0;
    // A monotonic clock does not jump when the system time is changed. It starts before the
    // pipelines are built, so building them counts against the budget.
    nb::object clock = global("monotonic");
    double start = nb::cast<double>(clock());
    nb::object pipelines = global("gen_pipeline_and_grid")(paths, none())[0];
    nb::list fitted, scores, stds;
    std::size_t run = 0;
    bool stopped = false;
    for (nb::handle path_pipeline : pipelines) {
        nb::object pipeline = nb::borrow(path_pipeline);
        // Read between paths, so a fit that has begun runs to its end even past the budget. Once
        // set, the flag holds for the remaining paths, which are still returned unfitted.
        if (!stopped && budget >= 0 && nb::cast<double>(clock()) - start > budget) stopped = true;
        if (!stopped) {
            // Counted before the fit, so a path whose fit fails is included in the number of paths
            // run.
            ++run;
            try {
                pipeline.attr("fit")(X);
            } catch (nb::python_error& e) {
                // A failed fit costs its own path only; what is_exception does not accept ends the
                // whole run.
                if (!is_exception(e)) throw;
                logger().attr("warning")("fitting path %s failed: %s", global("get_pipeline_str")(pipeline),
                                         nb::str(e.value()));
                pipeline = global("clone")(pipeline);  // no half-fitted steps
            }
        }
        fitted.append(pipeline);
        scores.append(nan);
        stds.append(nan);
    }
    return nb::make_tuple(fitted, scores, run, stds);
}

static void qarn_single_node_transform_async(nb::object X, nb::object paths, nb::object param_grid,
                                             nb::object total_execution_time, nb::object result_out) {
    // If the run raises, nothing is put on result_out and the exception leaves through this call.
    result_out.attr("put")(global("qarn_single_node_transform")(X, "paths"_a = paths, "param_grid"_a = param_grid,
                                                                "total_execution_time"_a = total_execution_time));
}

VELORA_MODULE(m) {
    m.import_from("time", {"monotonic"});
    m.import_from("sklearn.base", {"clone"});
    m.import_from("velora_ts_libs.deps.qarn.utils.pipeline_utils", {"gen_pipeline_and_grid", "get_pipeline_str"});
    m.def("qarn_single_node_transform", qarn_single_node_transform,
          {"X", arg("paths") = nb::list(), arg("param_grid") = none(), arg("total_execution_time") = 10},
          "Fit every path (as a pipeline of copies of its steps) on X.\n\n"
          "The time budget (minutes, -1: none) is read before each path; a path not fitted in time, or\n"
          "whose fit fails, stays unfitted. Returns (pipelines, scores, number_of_paths_run, stds), the\n"
          "scores and deviations NaN.");
    m.def("qarn_single_node_transform_async", qarn_single_node_transform_async,
          {"X", arg("paths") = nb::list(), arg("param_grid") = none(), arg("total_execution_time") = 10,
           arg("result_out") = none()},
          "qarn_single_node_transform, then its result put on result_out.");
}
