// Scoring vocabulary shared by the forecasters and pipelines: the prediction
// type word of sliding-window scoring, and the look-up of the target columns and
// forecast window of a fitted or restored forecasting pipeline.
#include "support/velora.h"

using namespace velora;

namespace {

/// The first non-None attribute among `names` of obj, or an invalid handle.
nb::object first_attr(nb::handle obj, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (!nb::hasattr(obj, name)) continue;
        nb::object v = nb::getattr(obj, name);
        if (!v.is_none()) return v;
    }
    return nb::object();
}

/// Looks on the pipeline first, then on its steps from the last one backwards.
nb::object find_setting(nb::handle pipeline, std::initializer_list<const char*> names) {
    nb::object v = first_attr(pipeline, names);
    if (v.is_valid()) return v;
    if (nb::hasattr(pipeline, "steps")) {
        nb::list steps = nb::list(nb::object(pipeline.attr("steps")));
        for (Py_ssize_t i = (Py_ssize_t)nb::len(steps) - 1; i >= 0; --i) {
            nb::object step = steps[(size_t)i];
            nb::object est = nb::isinstance<nb::tuple>(step) ? nb::object(step[1]) : step;
            if (est.is_none() || is_str(est)) continue;
            v = first_attr(est, names);
            if (v.is_valid()) return v;
        }
    }
    return nb::object();
}

}  // namespace

static nb::object get_target_columns(nb::object pipeline) {
    nb::object cols = find_setting(pipeline, {"target_columns", "target_column_indices", "target_col_index"});
    if (!cols.is_valid() || eq(cols, nb::int_(-1))) raise(PyExc_ValueError, "the pipeline names no target columns");
    return nb::list(cols);
}

static nb::object get_prediction_win(nb::object pipeline) {
    nb::object win = find_setting(pipeline, {"prediction_horizon", "pred_win", "forecast_window"});
    if (!win.is_valid()) raise(PyExc_ValueError, "the pipeline names no forecast window");
    return nb::int_(win);
}

VELORA_MODULE(m) {
    Class(m, "Score", {},
          "Scoring helpers of the forecasting estimators.\n\n"
          "PREDICT_SLIDING_WINDOW : prediction_type word of sliding-window predictions (scoring).")
        .attr("PREDICT_SLIDING_WINDOW", nb::str("sliding"))
        .attr("PREDICT_FORECAST", nb::str("forecast"))
        .def_staticmethod("get_target_columns", get_target_columns, {"pipeline"},
                          "List of the target column positions of a forecasting pipeline "
                          "(from the pipeline, else from its last step that names them).")
        .def_staticmethod("get_prediction_win", get_prediction_win, {"pipeline"},
                          "Forecast window (int) of a forecasting pipeline "
                          "(from the pipeline, else from its last step that names it).")
        .finish();
}
