// Learning-to-forecast with normalised lags: one linear model maps a look-back window,
// normalised by its own mean and deviation, to the next value on the same scale. The
// model is shared by every value column, so it learns from all of them at once.
#include "support/fitted.h"
#include "support/integers.h"
#include "support/interrupt.h"
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

static void l2f_init(nb::object self, nb::object feature_columns, nb::object lookback_win,
                     nb::object prediction_horizon, nb::object alpha) {
    nb::setattr(self, "feature_columns", feature_columns);
    nb::setattr(self, "lookback_win", lookback_win);
    nb::setattr(self, "prediction_horizon", prediction_horizon);
    nb::setattr(self, "alpha", alpha);
}

/// The value columns of X as a float table (a Spark frame is collected first). Fit records
/// the width of X; later calls must pass a table of that width.
static nb::object value_table(nb::object self, nb::object X, bool fitting) {
    nb::object np = global("np");
    if (nb::hasattr(X, "toPandas")) X = X.attr("toPandas")();
    nb::object x = global("check_array")(X, "dtype"_a = np.attr("float64"));
    if (fitting)
        set_n_features(self, x);
    else
        check_n_features(self, x);
    nb::object cols = self.attr("feature_columns");
    if (cols.is_none()) return x;
    if (nb::isinstance<nb::int_>(cols)) cols = nb::make_tuple(cols);
    return x[nb::make_tuple(all_rows(), global("list")(cols))];
}

/// Windows normalised by their own mean and deviation: (windows, means, deviations).
static nb::object normalise(nb::object W) {
    nb::object np = global("np");
    nb::object mu = W.attr("mean")("axis"_a = -1, "keepdims"_a = true);
    nb::object sd = W.attr("std")("axis"_a = -1, "keepdims"_a = true);
    sd = np.attr("where")(greater(sd, nb::int_(0)), sd, 1.0);
    return nb::make_tuple((W - mu) / sd, mu, sd);
}

static nb::object l2f_fit(nb::object self, nb::object X, nb::object) {
    nb::object np = global("np");
    nb::object x = value_table(self, X, true);
    long L = nb::cast<long>(self.attr("lookback_win"));
    long n = nb::cast<long>(x.attr("shape")[0]);
    if (L < 1 || n <= L) raise(PyExc_ValueError, "NormedL2F needs lookback_win >= 1 and more rows than lookback_win");
    // Windows of L + 1 values per column: L lags and the value that follows them.
    nb::object W = global("sliding_window_view")(x, L + 1, "axis"_a = 0);  // (n - L, cols, L + 1)
    W = W.attr("reshape")(-1, L + 1);
    nb::object all = all_rows();
    nb::object lags = W[nb::make_tuple(all, slice_of(none(), nb::int_(L)))];
    nb::object next = W[nb::make_tuple(all, slice_of(nb::int_(L), none()))];
    nb::object norm = normalise(lags);
    nb::object target = ((next - norm[1]) / norm[2]).attr("ravel")();
    nb::object model = global("Ridge")("alpha"_a = self.attr("alpha")).attr("fit")(norm[0], target);
    nb::setattr(self, "model_", model);
    nb::setattr(self, "history_", x[slice_of(nb::int_(-L), none())].attr("copy")());
    return self;
}

static nb::object l2f_predict(nb::object self, nb::object X, nb::object prediction_horizon) {
    global("check_is_fitted")(self, "model_");
    nb::object np = global("np");
    long L = nb::cast<long>(self.attr("lookback_win"));
    nb::object history = X.is_none() ? self.attr("history_") : value_table(self, X, false);
    if (nb::cast<long>(history.attr("shape")[0]) < L)
        raise(PyExc_ValueError, "NormedL2F needs at least lookback_win rows to forecast from");
    const long long h = to_index(prediction_horizon.is_none() ? self.attr("prediction_horizon") : prediction_horizon,
                                 "prediction_horizon");
    // One window per column, advanced by its own forecast h times.
    nb::object window = history[slice_of(nb::int_(-L), none())].attr("T").attr("copy")();
    nb::list steps;
    for (long long k = 0; k < h; ++k) {
        check_signals();
        nb::object norm = normalise(window);
        nb::object z = self.attr("model_").attr("predict")(norm[0]);
        nb::object value = z * norm[2].attr("ravel")() + norm[1].attr("ravel")();
        steps.append(value);
        nb::object all = all_rows();
        window = np.attr("concatenate")(
            nb::make_tuple(window[nb::make_tuple(all, slice_of(nb::int_(1), none()))], value.attr("reshape")(-1, 1)),
            "axis"_a = 1);
    }
    if (h == 0) return np.attr("empty")(nb::make_tuple(0, history.attr("shape")[1]));
    return np.attr("vstack")(steps);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("numpy.lib.stride_tricks", {"sliding_window_view"});
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("sklearn.linear_model", {"Ridge"});
    m.import_from("sklearn.utils.validation", {"check_array", "check_is_fitted"});
    Class(m, "NormedL2F", {global("BaseEstimator")},
          "Forecaster learning the next value from normalised look-back windows.\n\n"
          "Parameters\n----------\n"
          "feature_columns : list of int or None\n    Value columns (None: every column).\n"
          "lookback_win : int\n    Lags per window.\n"
          "prediction_horizon : int\n    Steps forecast by predict.\n"
          "alpha : float\n    Ridge penalty of the shared linear model.")
        .def("__init__", l2f_init,
             {"self", arg("feature_columns") = none(), arg("lookback_win") = 10, arg("prediction_horizon") = 1,
              arg("alpha") = 1.0})
        .def("fit", l2f_fit, {"self", "X", arg("y") = none()},
             "Fit the shared model on every window of every value column; returns self.")
        .def("predict", l2f_predict, {"self", arg("X") = none(), arg("prediction_horizon") = none()},
             "Forecasts after X (or after the training rows): ndarray (horizon, columns).")
        .finish();
}
