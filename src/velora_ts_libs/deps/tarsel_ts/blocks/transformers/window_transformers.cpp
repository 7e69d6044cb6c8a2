// Pipeline steps over window tensors (windows x look-back rows x variables) or plain
// tables (rows x variables): flattening, differencing and min-max scaling.
#include "support/velora.h"

using namespace velora;

// Prepares window tensors or plain tables for a pipeline's next step: one flat row per window,
// differences between neighbouring rows, or values scaled per variable. Every transform first
// passes its input through as_float, so the arithmetic runs on float64 arrays. Two of the steps
// learn nothing and share a fit that just returns self. The scaler's fit stores data_min_ and
// data_max_ on the instance, and its transform and inverse_transform read them back, so fit has to
// run first.
static nb::object np() { return global("np"); }

// asarray makes no copy when X is already a float64 array, so the result may be the caller's own
// data and must not be written to in place.
static nb::object as_float(nb::object X) {
    return np().attr("asarray")(X, nb::arg("dtype") = np().attr("float64"));
}

static nb::object stateless_fit(nb::object self, nb::object, nb::object) { return self; }

// ---- Flatten -----------------------------------------------------------------------

static nb::object flatten_transform(nb::object self, nb::object X) {
    nb::object a = as_float(X);
    long ndim = nb::cast<long>(a.attr("ndim"));
    // A bare series counts as rows of one variable, so it becomes a single column.
    if (ndim == 1)
        return a.attr("reshape")(-1, 1);
    // A table may come back as the very array passed in. A tensor of shape (10, 5, 3) goes on to
    // the reshape below and becomes (10, 15).
    if (ndim == 2)
        return a;
    // One row per window: its look-back rows one after the other.
    return a.attr("reshape")(a.attr("shape")[0], -1);
}

// ---- DataStationarizer -------------------------------------------------------------

static nb::object stationarizer_transform(nb::object self, nb::object X) {
    nb::object a = as_float(X);
    long ndim = nb::cast<long>(a.attr("ndim"));
    // A 1-D series has no axis 1 to difference along. For both accepted shapes axis 1 is the
    // look-back axis: the window [1, 4, 9] becomes [3, 5], one step shorter.
    if (ndim < 2)
        raise(PyExc_ValueError, "DataStationarizer takes windows: a 2-D or 3-D array");
    // First differences along the look-back rows of every window.
    return np().attr("diff")(a, nb::arg("axis") = 1);
}

// ---- TSMinMaxScaler ----------------------------------------------------------------

/// The values of X as rows of variables (windows and their rows stacked).
static nb::object variable_rows(nb::object a) {
    // Everything but the last axis is merged: (10, 5, 3) becomes (50, 3). The array needs at least
    // one axis, which scaler_fit ensures by turning a series into a column first.
    return a.attr("reshape")(-1, a.attr("shape")[nb::cast<long>(a.attr("ndim")) - 1]);
}

static nb::object scaler_fit(nb::object self, nb::object X, nb::object) {
    nb::object a = as_float(X);
    if (nb::cast<long>(a.attr("ndim")) < 2)
        a = a.attr("reshape")(-1, 1);
    nb::object rows = variable_rows(a);
    // Checked here because nanmin has no result for zero rows and would fail with a less telling
    // error.
    if (nb::cast<long>(rows.attr("shape")[0]) == 0)
        raise(PyExc_ValueError, "TSMinMaxScaler needs at least one row to fit");
    // NaN entries are skipped, so gaps in the data do not spoil a variable's range.
    nb::setattr(self, "data_min_", np().attr("nanmin")(rows, nb::arg("axis") = 0));
    nb::setattr(self, "data_max_", np().attr("nanmax")(rows, nb::arg("axis") = 0));
    return self;
}

static nb::object scaler_transform(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "data_min_");
    nb::object a = as_float(X);
    if (nb::cast<long>(a.attr("ndim")) < 2)
        a = a.attr("reshape")(-1, 1);
    // The limits hold one entry per variable and broadcast over the last axis. With minimum 2 and
    // maximum 6, the value 5 becomes 0.75; an 8 that fit never saw becomes 1.5, as nothing is
    // clipped.
    nb::object lo = self.attr("data_min_"), span = sub(self.attr("data_max_"), lo);
    // A constant variable maps to 0.
    span = np().attr("where")(span.attr("__gt__")(0), span, 1.0);
    return truediv(sub(a, lo), span);
}

static nb::object scaler_inverse_transform(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "data_min_");
    nb::object lo = self.attr("data_min_"), span = sub(self.attr("data_max_"), lo);
    // The same replacement of a zero span by 1 as in transform, so the two stay inverse: a
    // constant variable's 0 comes back as its minimum, and 0.75 with limits 2 and 6 gives 5 again.
    span = np().attr("where")(span.attr("__gt__")(0), span, 1.0);
    return add(mul(as_float(X), span), lo);
}

// scikit-learn reads an estimator's parameters from its constructor's signature; one that takes
// only self gives these steps no parameters.
static void no_params(nb::object) {}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.deps.tarsel_core", {"ModuleBase"});
    // These handles own nothing; the classes stay alive through the module globals bound by the
    // imports above, which therefore have to come first.
    std::initializer_list<nb::handle> bases = {global("ModuleBase"), global("TransformerMixin"),
                                               global("BaseEstimator")};
    Class(m, "Flatten", bases,
          "One row per window: windows (n, lookback, variables) become (n, lookback * variables);\n"
          "tables pass unchanged.")
        .def("__init__", no_params, {"self"})
        .def("fit", stateless_fit, {"self", "X", arg("y") = none()}, "Nothing to learn; returns self.")
        .def("transform", flatten_transform, {"self", "X"}, "The flattened windows.")
        .finish();
    Class(m, "DataStationarizer", bases,
          "First differences along the look-back rows of every window: (n, lookback, variables)\n"
          "becomes (n, lookback - 1, variables); a 2-D array is n windows of one variable.")
        .def("__init__", no_params, {"self"})
        .def("fit", stateless_fit, {"self", "X", arg("y") = none()}, "Nothing to learn; returns self.")
        .def("transform", stationarizer_transform, {"self", "X"}, "The differenced windows.")
        .finish();
    Class(m, "TSMinMaxScaler", bases,
          "Scales every variable (last axis) to [0, 1] by its minimum and maximum over all rows\n"
          "of all windows seen by fit; a constant variable maps to 0.")
        .def("__init__", no_params, {"self"})
        .def("fit", scaler_fit, {"self", "X", arg("y") = none()}, "Learn data_min_ and data_max_; returns self.")
        .def("transform", scaler_transform, {"self", "X"}, "The scaled values, same shape as X.")
        .def("inverse_transform", scaler_inverse_transform, {"self", "X"}, "Back to the original scale.")
        .finish();
}
