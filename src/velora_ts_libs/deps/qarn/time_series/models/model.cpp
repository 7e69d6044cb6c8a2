// The statistical forecasting models of the time-series searches. The same source
// builds every model module of this package: each defines the one model of its row
// of kModels, a state-space estimator that a forecaster pipeline fits on its target
// columns and asks for predictions by prediction type:
//   "forecast"           the next pred_win rows after the table, (pred_win, targets);
//   "training"           a one-step prediction of every row of the table, (rows, targets);
//   "rolling"            from every row, the next pred_win rows, (rows, pred_win * targets),
//                        step by step with the targets side by side;
//   "sliding"            the pred_win rows starting at every row r after the first look-back
//                        (lookback_win, pushed in by the pipeline), each from the rows before r:
//                        the rows the pipeline's score compares with the table.
#include "support/integers.h"
#include "support/interrupt.h"
#include "support/velora.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

enum class Model { Arima, Sarima, T2R, Mean, MT2R, Zero };

struct ModelRow {
    const char* module;  // last name of the module
    const char* name;
    Model kind;
    const char* doc;
};

#define MODULE_ROW(name) name  // rows the build reads the module names from
const ModelRow kModels[] = {
    {MODULE_ROW("arima"), "ARIMAModel", Model::Arima,
     "ARIMA model of every target column (statsmodels' ARIMA of the given order); forecasts apply the\n"
     "fitted parameters to the history handed to predict."},
    {MODULE_ROW("sarima"), "SARIMAModel", Model::Sarima,
     "Seasonal ARIMA model of every target column (statsmodels' SARIMAX of the given orders); forecasts\n"
     "apply the fitted parameters to the history handed to predict."},
    {MODULE_ROW("T2RForecaster"), "T2RForecaster", Model::T2R,
     "Regression of every target column on its previous value (x[t] = a + b * x[t-1], least squares);\n"
     "forecasts iterate it from the last value of the history."},
    {MODULE_ROW("mean"), "MeanModel", Model::Mean, "Forecasts the training mean of every target column."},
    {MODULE_ROW("MT2RForecaster"), "MT2RForecaster", Model::MT2R,
     "Regression of all target columns together on their previous values (x[t] = a + B x[t-1], one\n"
     "least-squares fit of every target on every target); forecasts iterate it from the last row."},
    {MODULE_ROW("zero"), "ZeroModel", Model::Zero, "Forecasts 0 for every target column."},
};

/// The longest forecast a model makes, in rows (the forecasting engine's bound on horizons):
/// a forecast is built row by row, so a larger pred_win would run for ever.
constexpr long long kMaxPredWin = 10'000'000;

const ModelRow& own_row() {
    std::string full = module_name();
    std::string last = full.substr(full.rfind('.') + 1);
    for (const ModelRow& row : kModels)
        if (last == row.module) return row;
    raise(PyExc_ImportError, "no forecasting model is defined for " + full);
}

Model kind_of(nb::handle self) {
    std::string name = nb::cast<std::string>(self.attr("_model_kind"));
    for (const ModelRow& row : kModels)
        if (name == row.name) return row.kind;
    raise(PyExc_TypeError, "unknown forecasting model " + name);
}

/// The target columns of a table as a float matrix (rows, targets).
nb::object target_matrix(nb::object self, nb::object X) {
    nb::object x = global("np").attr("asarray")(X, "dtype"_a = global("np").attr("float64"));
    if (nb::cast<long>(x.attr("ndim")) == 1) x = x.attr("reshape")(-1, 1);
    nb::object targets = self.attr("target_columns");
    if (targets.is_none()) return x;
    return x[nb::make_tuple(all_rows(), global("np").attr("asarray")(targets, "dtype"_a = "intp"))];
}

Py_ssize_t rows(nb::handle x) {
    return nb::cast<Py_ssize_t>(x.attr("shape")[0]);
}
Py_ssize_t cols(nb::handle x) {
    return nb::cast<Py_ssize_t>(x.attr("shape")[1]);
}
nb::object column(nb::handle x, Py_ssize_t j) {
    return x[nb::make_tuple(all_rows(), j)];
}

/// A statsmodels model of one series, fitted, with its warnings about the fit kept quiet.
nb::object fit_statespace(nb::object self, Model kind, nb::object series) {
    nb::object warnings = global("warnings");
    nb::object guard = warnings.attr("catch_warnings")();
    guard.attr("__enter__")();
    try {
        warnings.attr("simplefilter")("ignore");
        nb::object fitted;
        if (kind == Model::Arima)
            fitted = import_name("statsmodels.tsa.arima.model", "ARIMA")(series, "order"_a = self.attr("order"))
                         .attr("fit")();
        else
            fitted = import_name("statsmodels.tsa.statespace.sarimax", "SARIMAX")(
                         series, "order"_a = self.attr("order"), "seasonal_order"_a = self.attr("seasonal_order"))
                         .attr("fit")("disp"_a = false);
        guard.attr("__exit__")(none(), none(), none());
        return fitted;
    } catch (...) {
        guard.attr("__exit__")(none(), none(), none());
        throw;
    }
}

/// Least squares of x[t] on (1, x[t-1]) for the targets given: per target (T2R) or all
/// targets together (MT2R). Returns (intercepts, coefficient matrix B) with
/// x[t] = intercepts + x[t-1] @ B.
nb::object fit_lagged(nb::object x, bool joint) {
    nb::object npm = global("np");
    Py_ssize_t n = rows(x), k = cols(x);
    if (n < 3) raise(PyExc_ValueError, "a lag regression needs at least 3 rows, got " + std::to_string(n));
    nb::object previous = x[nb::slice(none(), nb::int_(-1), none())];
    nb::object current = x[nb::slice(nb::int_(1), none(), none())];
    nb::object lstsq = npm.attr("linalg").attr("lstsq");
    if (joint) {
        nb::object design = npm.attr("hstack")(nb::make_tuple(npm.attr("ones")(nb::make_tuple(n - 1, 1)), previous));
        nb::object coef = lstsq(design, current, "rcond"_a = none())[0];
        return nb::make_tuple(coef[0], coef[nb::slice(nb::int_(1), none(), none())]);
    }
    nb::object intercepts = npm.attr("zeros")(k), B = npm.attr("zeros")(nb::make_tuple(k, k));
    for (Py_ssize_t j = 0; j < k; ++j) {
        nb::object design = npm.attr("column_stack")(nb::make_tuple(npm.attr("ones")(n - 1), column(previous, j)));
        nb::object coef = lstsq(design, column(current, j), "rcond"_a = none())[0];
        intercepts[nb::int_(j)] = coef[0];
        B[nb::make_tuple(j, j)] = coef[1];
    }
    return nb::make_tuple(intercepts, B);
}

/// The next `steps` rows after `history` (rows, targets): (steps, targets).
nb::object forecast(nb::object self, Model kind, nb::object history, Py_ssize_t steps) {
    nb::object npm = global("np");
    nb::object state = self.attr("state_");
    Py_ssize_t k = cols(history);
    switch (kind) {
        case Model::Zero:
            return npm.attr("zeros")(nb::make_tuple(steps, k));
        case Model::Mean:
            return npm.attr("tile")(state, nb::make_tuple(steps, 1));
        case Model::T2R:
        case Model::MT2R: {
            nb::object last = history[nb::int_(-1)];
            nb::list out;
            for (Py_ssize_t s = 0; s < steps; ++s) {
                check_signals();
                last = state[0] + npm.attr("matmul")(last, state[1]);
                out.append(last);
            }
            return npm.attr("array")(out).attr("reshape")(steps, k);
        }
        case Model::Arima:
        case Model::Sarima: {
            nb::list columns;
            for (Py_ssize_t j = 0; j < k; ++j)
                columns.append(state[nb::int_(j)].attr("apply")(column(history, j)).attr("forecast")(steps));
            return npm.attr("column_stack")(columns);
        }
    }
    return none();
}

/// A one-step prediction of every row of `history`: (rows, targets).
nb::object one_step(nb::object self, Model kind, nb::object history) {
    nb::object npm = global("np");
    nb::object state = self.attr("state_");
    Py_ssize_t n = rows(history), k = cols(history);
    switch (kind) {
        case Model::Zero:
            return npm.attr("zeros")(nb::make_tuple(n, k));
        case Model::Mean:
            return npm.attr("tile")(state, nb::make_tuple(n, 1));
        case Model::T2R:
        case Model::MT2R: {
            // The first row has no previous row: it is predicted as itself.
            nb::object previous =
                npm.attr("vstack")(nb::make_tuple(history[nb::slice(nb::int_(0), nb::int_(1), none())],
                                                  history[nb::slice(none(), nb::int_(-1), none())]));
            nb::object out = state[0] + npm.attr("matmul")(previous, state[1]);
            out[nb::int_(0)] = history[nb::int_(0)];
            return out;
        }
        case Model::Arima:
        case Model::Sarima: {
            nb::list columns;
            for (Py_ssize_t j = 0; j < k; ++j)
                columns.append(state[nb::int_(j)].attr("apply")(column(history, j)).attr("predict")());
            return npm.attr("column_stack")(columns);
        }
    }
    return none();
}

}  // namespace

static nb::object fit_body(nb::object self, nb::object X, nb::object y) {
    (void)y;  // the targets are columns of X
    Model kind = kind_of(self);
    nb::object x = target_matrix(self, X);
    if (rows(x) == 0) raise(PyExc_ValueError, "a forecasting model needs at least one row to fit");
    nb::object state;
    switch (kind) {
        case Model::Zero:
            state = nb::none();
            break;
        case Model::Mean:
            state = global("np").attr("nanmean")(x, "axis"_a = 0);
            break;
        case Model::T2R:
            state = fit_lagged(x, false);
            break;
        case Model::MT2R:
            state = fit_lagged(x, true);
            break;
        case Model::Arima:
        case Model::Sarima: {
            nb::list models;
            for (Py_ssize_t j = 0; j < cols(x); ++j) models.append(fit_statespace(self, kind, column(x, j)));
            state = models;
            break;
        }
    }
    nb::setattr(self, "state_", state);
    nb::setattr(self, "n_targets_", nb::int_(cols(x)));
    return self;
}

static nb::object predict_body(nb::object self, nb::object X, nb::object prediction_type) {
    global("check_is_fitted")(self, "n_targets_");
    Model model = kind_of(self);
    nb::object x = target_matrix(self, X);
    if (cols(x) != nb::cast<Py_ssize_t>(self.attr("n_targets_")))
        raise(PyExc_ValueError, "X has " + std::to_string(cols(x)) + " target columns; the model was fitted on " +
                                    nb::cast<std::string>(nb::str(self.attr("n_targets_"))));
    const Py_ssize_t steps = (Py_ssize_t)to_index(self.attr("pred_win"), "pred_win", 0, kMaxPredWin);
    auto is = [&](const char* word) { return eq(prediction_type, nb::str(word)); };
    if (is("forecast")) return forecast(self, model, x, steps);
    if (is("training")) return one_step(self, model, x);
    if (!is("rolling") && !is("sliding"))
        raise(PyExc_ValueError, "prediction_type must be \"forecast\", \"training\", \"rolling\" or \"sliding\", not " +
                                    nb::cast<std::string>(nb::repr(prediction_type)));
    nb::object npm = global("np");
    Py_ssize_t n = rows(x), k = cols(x);
    // Origins: every row for "rolling" (history up to and with it); for "sliding" the
    // first row of each compared block, after the look-back (history before it).
    Py_ssize_t first = 0, last = n - 1, shift = 1;
    if (is("sliding")) {
        nb::object lookback = self.attr("lookback_win");
        first = lookback.is_none()
                    ? 1
                    : std::max<Py_ssize_t>(1, nb::cast<Py_ssize_t>(global("get_max_lookback")(lookback)));
        last = n - steps;
        shift = 0;
    }
    if (last < first) return npm.attr("empty")(nb::make_tuple(0, steps * k));
    if (steps == 1) {
        // One-step predictions of rows 1.. are the forecasts from the rows before them;
        // a forecast past the table's last row comes from the whole table.
        nb::object ahead = one_step(self, model, x);
        nb::list parts;
        parts.append(ahead[nb::slice(nb::int_(first + shift), nb::int_(std::min(last + shift, n - 1) + 1), none())]);
        if (last + shift == n) parts.append(forecast(self, model, x, 1));
        return npm.attr("vstack")(parts);
    }
    nb::list out;
    if (model == Model::Arima || model == Model::Sarima) {
        // One model applied to the whole table; from each origin o a dynamic prediction
        // of rows o.. uses the rows before o only.
        nb::list applied;
        for (Py_ssize_t j = 0; j < k; ++j) applied.append(self.attr("state_")[nb::int_(j)].attr("apply")(column(x, j)));
        for (Py_ssize_t i = first; i <= last; ++i) {
            check_signals();
            Py_ssize_t o = i + shift;
            nb::list columns;
            for (nb::handle fitted : applied)
                columns.append(fitted.attr("predict")("start"_a = o, "end"_a = o + steps - 1, "dynamic"_a = true));
            out.append(npm.attr("column_stack")(columns).attr("reshape")(-1));
        }
    } else {
        for (Py_ssize_t i = first; i <= last; ++i)
            out.append(
                forecast(self, model, x[nb::slice(none(), nb::int_(i + shift), none())], steps).attr("reshape")(-1));
    }
    return npm.attr("array")(out).attr("reshape")(last - first + 1, steps * k);
}

/// Runs body with the thread pools of numpy's linear algebra limited to one thread for
/// the statsmodels models: their matrices are tiny, and threads only contend for cores.
template <class Body> nb::object single_threaded(nb::object self, Body body) {
    Model model = kind_of(self);
    if (model != Model::Arima && model != Model::Sarima) return body();
    nb::object limits = global("threadpool_limits")("limits"_a = 1);
    limits.attr("__enter__")();
    try {
        nb::object result = body();
        limits.attr("__exit__")(none(), none(), none());
        return result;
    } catch (...) {
        limits.attr("__exit__")(none(), none(), none());
        throw;
    }
}

static nb::object model_fit(nb::object self, nb::object X, nb::object y) {
    return single_threaded(self, [&] { return fit_body(self, X, y); });
}

static nb::object model_predict(nb::object self, nb::object X, nb::object prediction_type) {
    return single_threaded(self, [&] { return predict_body(self, X, prediction_type); });
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("warnings");
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("threadpoolctl", {"threadpool_limits"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.models.base", {"StateSpaceEstimator"});
    m.import_from("velora_ts_libs.deps.qarn.utils.time_series_utils", {"get_max_lookback"});

    const ModelRow& row = own_row();
    std::string doc = std::string(row.doc) +
                      "\n\nParameters\n----------\n"
                      "target_columns : list of int, default=None\n"
                      "    Columns of the table that are forecast (all columns when None).\n"
                      "pred_win : int, default=1\n    Rows forecast ahead.\n"
                      "lookback_win : int or list, default=None\n"
                      "    Look-back of the pipeline: \"sliding\" predictions start after it.";
    Class c(m, row.name, {global("StateSpaceEstimator")}, nullptr);
    Params params = {"self", arg("target_columns") = none(), arg("pred_win") = 1, arg("lookback_win") = none()};
    if (row.kind == Model::Arima) {
        doc += "\norder : tuple, default=(1, 1, 0)\n    (p, d, q) of the ARIMA model.";
        params.push_back(arg("order") = nb::make_tuple(1, 1, 0));
    } else if (row.kind == Model::Sarima) {
        doc +=
            "\norder : tuple, default=(1, 0, 0)\n    (p, d, q) of the model."
            "\nseasonal_order : tuple, default=(1, 0, 0, 12)\n    (P, D, Q, s) of the seasonal part.";
        params.push_back(arg("order") = nb::make_tuple(1, 0, 0));
        params.push_back(arg("seasonal_order") = nb::make_tuple(1, 0, 0, 12));
    }
    c.def_init(std::move(params));
    c.attr("__doc__", nb::str(doc.c_str()))
        .attr("_model_kind", nb::str(row.name))
        .def("fit", model_fit, {"self", "X", arg("y") = none()},
             "Fit the model on the target columns of X; returns self.")
        .def("predict", model_predict, {"self", "X", arg("prediction_type") = "forecast"},
             "Predictions from the table X by prediction type: \"forecast\", \"training\", \"rolling\" or\n"
             "\"sliding\" (see the module's documentation for their shapes).")
        .finish();
}
