// Bases of the time-series imputers: the common table handling (time column,
// missing marker, keeping observed cells, filling what is left at the edges),
// the lag matrices the model imputers learn from, and FlattenImputer, which
// imputes a series through an imputer of its lag matrix.
#include "support/keep.h"
#include "missing_marker.h"

#include <cmath>
#include <string>
#include <vector>

#include "kernels/imputers/fill.hpp"
#include "kernels/imputers/lags.hpp"

using namespace velora;
using velora::imputers::marker_of;
using velora::imputers::product_error;
using namespace nb::literals;
namespace ki = velora::imputers;

static nb::handle TimeSeriesImputer;

static std::size_t shape_at(nb::handle a, int axis) {
    return nb::cast<std::size_t>(a.attr("shape")[axis]);
}

// ---- module functions over tables of float64 -----------------------------------

/// The lag matrix of a 2-D table Y (rows x vars): column l * vars + j holds Y[:, j]
/// moved down l rows, NaN above the first row; order < 1 counts as 1.
static nb::object lag_matrix(nb::object Y, long order) {
    F64View v = as_f64(Y);
    const std::size_t vars = shape_at(v.owner, 1), k = order < 1 ? 1 : order;
    double* out;
    nb::object L = empty_f64(v.rows, size_mul(k, vars), &out);
    nb::gil_scoped_release nogil;
    ki::lag_matrix(v.data, v.rows, vars, k, out);
    return L;
}

/// The table back from a lag matrix of n_vars variables: each cell is the mean of
/// its non-NaN copies (NaN when all copies are NaN).
static nb::object from_lag_matrix(nb::object L, long n_vars, long order) {
    F64View v = as_f64(L);
    const std::size_t vars = n_vars < 0 ? 0 : n_vars, k = order < 1 ? 1 : order;
    if (shape_at(v.owner, 1) != size_mul(vars, k))
        raise(PyExc_ValueError, "a lag matrix of " + std::to_string(vars) + " variables and order " +
                                    std::to_string(k) + " has " + std::to_string(vars * k) + " columns, not " +
                                    std::to_string(shape_at(v.owner, 1)));
    double* out;
    nb::object Y = empty_f64(v.rows, vars, &out);
    nb::gil_scoped_release nogil;
    ki::from_lag_matrix(v.data, v.rows, vars, k, out);
    return Y;
}

/// A new table: NaN cells take the latest value above them, then those still
/// NaN the earliest value below them (a column without values stays NaN).
static nb::object fill_edges(nb::object Y) {
    F64View v = as_f64(Y);
    const std::size_t cols = v.ndim == 2 ? shape_at(v.owner, 1) : 1;
    double* out;
    nb::object R = v.ndim == 2 ? empty_f64(v.rows, cols, &out) : empty_f64(v.rows, &out);
    nb::gil_scoped_release nogil;
    ki::fill(v.data, v.rows, cols, nullptr, ki::Missing{NAN}, ki::FillRule::Previous, NAN, out);
    ki::fill(out, v.rows, cols, nullptr, ki::Missing{NAN}, ki::FillRule::Next, NAN, out);
    return R;
}

// ---- TimeSeriesImputer ------------------------------------------------------------

/// (table, data, columns, one_d, time): X as a new float64 table, the data columns
/// (all but the time column) with missing cells as NaN, their positions, whether X
/// was one-dimensional, and the time column's values (None without one).
static nb::object tsi_prepare(nb::object self, nb::object X) {
    nb::object np = global("np");
    nb::object table = np.attr("array")(X, "dtype"_a = np.attr("float64"));
    const long ndim = nb::cast<long>(table.attr("ndim"));
    if (ndim != 1 && ndim != 2) product_error(PyExc_ValueError, "VELORATSLIBS0143E", nb::int_(ndim));
    const bool one_d = ndim == 1;
    if (one_d) table = table.attr("reshape")(-1, 1);
    const long cols = static_cast<long>(shape_at(table, 1));
    long time_col = -1;
    nb::object tc = self.attr("time_column");
    if (!tc.is_none() && !lt(tc, nb::int_(0))) {
        time_col = nb::cast<long>(global("operator").attr("index")(tc));
        if (time_col >= cols) product_error(PyExc_IndexError, "VELORATSLIBS0142E", nb::int_(time_col), nb::int_(cols));
    }
    nb::list columns;
    for (long c = 0; c < cols; ++c)
        if (c != time_col) columns.append(nb::int_(c));
    nb::object all = all_rows();
    nb::object data = np.attr("ascontiguousarray")(table[nb::make_tuple(all, columns)]);
    const double marker = marker_of(self.attr("missing_values"));
    if (!std::isnan(marker)) data[equal(data, nb::float_(marker))] = nb::float_(NAN);
    nb::object time = time_col < 0 ? nb::none() : table[nb::make_tuple(all, nb::int_(time_col))].attr("copy")();
    return nb::make_tuple(table, data, columns, nb::bool_(one_d), time);
}

/// The finished table: data columns whose observed cells are kept and whose
/// missing cells take the non-NaN values of `filled` (rows x data columns); with
/// enable_fillna the cells still missing are filled forward, then backward.
static nb::object tsi_complete(nb::object self, nb::object prepared, nb::object filled) {
    nb::object np = global("np");
    nb::object table = prepared[0], data = prepared[1], columns = prepared[2];
    nb::object result = data.attr("copy")();
    if (!filled.is_none()) {
        filled = np.attr("asarray")(filled, "dtype"_a = np.attr("float64"));
        nb::object take = np.attr("isnan")(result) & ~np.attr("isnan")(filled);
        result[take] = filled[take];
    }
    if (truthy(self.attr("enable_fillna"))) result = global("_fill_edges")(result);
    nb::object all = all_rows();
    table[nb::make_tuple(all, columns)] = result;
    if (truthy(prepared[3])) return table.attr("reshape")(-1);
    return table;
}

/// The number of columns X has must be the one seen in fit.
static void tsi_check_columns(nb::object self, nb::object table) {
    global("check_is_fitted")(self, "n_features_in_");
    nb::object n = nb::int_(shape_at(table, 1));
    if (!eq(n, self.attr("n_features_in_")))
        product_error(PyExc_ValueError, "VELORATSLIBS0145E", n, self.attr("n_features_in_"));
}

static nb::object tsi_fit(nb::object self, nb::object X, nb::object) {
    nb::object prepared = self.attr("_prepare")(X);
    nb::setattr(self, "n_features_in_", nb::int_(shape_at(prepared[0], 1)));
    return self;
}

/// The imputation of the data columns (rows x data columns, NaN where missing) of
/// a series whose time stamps are `time` (None: the row numbers); the derived
/// classes compute it, the base leaves every cell as it is.
static nb::object tsi_impute(nb::object self, nb::object data, nb::object time) {
    return data;
}

static nb::object tsi_transform(nb::object self, nb::object X) {
    nb::object prepared = self.attr("_prepare")(X);
    tsi_check_columns(self, prepared[0]);
    return self.attr("_complete")(prepared, self.attr("_impute")(prepared[1], prepared[4]));
}

// ---- FlattenImputer ------------------------------------------------------------------

static long order_of(nb::object self) {
    long k = nb::cast<long>(global("operator").attr("index")(self.attr("order")));
    return k < 1 ? 1 : k;
}

/// Positions of the lag-matrix columns that hold at least one value.
static nb::object value_columns(nb::object L) {
    nb::object np = global("np");
    return np.attr("flatnonzero")(~np.attr("all")(np.attr("isnan")(L), "axis"_a = 0));
}

static nb::object flatten_fit(nb::object self, nb::object X, nb::object) {
    nb::object prepared = self.attr("_prepare")(X);
    nb::object data = prepared[1];
    nb::object L = global("_lag_matrix")(data, order_of(self));
    nb::object keep = value_columns(L);
    nb::object all = all_rows();
    // Clones, so that an imputer shared between objects is never refitted under another.
    nb::object clone = global("clone");
    nb::object model = self.attr("model_imputer");
    if (model.is_none()) model = global("KNNImputer")();
    model = clone(model);
    model.attr("fit")(L[nb::make_tuple(all, keep)]);
    nb::object base = self.attr("base_imputer");
    if (!base.is_none()) {
        base = clone(base);
        base.attr("fit")(data);
    }
    nb::setattr(self, "lag_columns_", keep);
    nb::setattr(self, "model_imputer_", model);
    nb::setattr(self, "base_imputer_", base);
    nb::setattr(self, "n_features_in_", nb::int_(shape_at(prepared[0], 1)));
    return self;
}

static nb::object flatten_impute(nb::object self, nb::object data, nb::object) {
    global("check_is_fitted")(self, "model_imputer_");
    nb::object np = global("np");
    const long k = order_of(self);
    nb::object L = global("_lag_matrix")(data, k);
    nb::object keep = self.attr("lag_columns_");
    nb::object all = all_rows();
    nb::object cols = nb::make_tuple(all, keep);
    nb::object imputed =
        np.attr("asarray")(self.attr("model_imputer_").attr("transform")(L[cols]), "dtype"_a = np.attr("float64"));
    L[cols] = imputed[nb::make_tuple(all, nb::slice(nb::none(), nb::int_(nb::len(keep)), nb::none()))];
    nb::object filled = global("_from_lag_matrix")(L, shape_at(data, 1), k);
    nb::object base = self.attr("base_imputer_");
    if (!base.is_none()) {
        // Cells the model left empty take the base imputer's values.
        nb::object fallback = np.attr("asarray")(base.attr("transform")(data), "dtype"_a = np.attr("float64"));
        nb::object empty = np.attr("isnan")(filled);
        filled[empty] = fallback[empty];
    }
    return filled;
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("operator");
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin", "clone"});
    m.import_from("sklearn.impute", {"KNNImputer"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});

    m.def("_lag_matrix", lag_matrix, {"Y", "order"},
          "Lag matrix of Y (n_samples, n_vars): column l * n_vars + j is Y[:, j] moved down l rows,\n"
          "NaN above the first row.");
    m.def("_from_lag_matrix", from_lag_matrix, {"L", "n_vars", "order"},
          "The table back from its lag matrix: each cell is the mean of its non-NaN copies.");
    m.def("_fill_edges", fill_edges, {"Y"},
          "NaN cells filled with the latest value above them, then the earliest value below them.");

    TimeSeriesImputer =
        keep(Class(m, "TimeSeriesImputer", {global("TransformerMixin"), global("BaseEstimator")},
                   "Base of the time-series imputers.\n\n"
                   "Derived classes store time_column (position of the time column, never imputed; -1 for\n"
                   "none), missing_values (marker of a missing cell besides NaN) and enable_fillna (fill the\n"
                   "cells left missing forward, then backward) and compute _impute. transform returns a new\n"
                   "array of X's shape in which every observed cell keeps its value.")
                 .def("_prepare", tsi_prepare, {"self", "X"})
                 .def("_complete", tsi_complete, {"self", "prepared", "filled"})
                 .def("_impute", tsi_impute, {"self", "data", "time"})
                 .def("fit", tsi_fit, {"self", "X", arg("y") = none()}, "Record the number of columns; returns self.")
                 .def("transform", tsi_transform, {"self", "X"},
                      "Return X with its missing cells imputed.\n\n"
                      "X : array-like of shape (n_samples, n_features) or (n_samples,)")
                 .finish());

    Class(m, "FlattenImputer", {global("TimeSeriesImputer")},
          "Imputes a series through an imputer of its lag matrix.\n\n"
          "Every row is extended by the `order` - 1 rows before it (NaN before the first row);\n"
          "a clone of model_imputer is fitted on these rows and fills them, and each cell takes\n"
          "the mean of its imputed copies. Cells the model leaves empty take the values of a\n"
          "clone of base_imputer.\n\n"
          "Parameters\n----------\n"
          "time_column : int, default=-1\n    Position of the time column; -1 for none.\n"
          "missing_values : float, default=np.nan\n    Marker of a missing cell.\n"
          "enable_fillna : bool, default=True\n    Fill the cells left missing forward, then backward.\n"
          "order : int, default=-1\n    Rows per lag-matrix row; 1 or less: the rows alone.\n"
          "base_imputer : imputer, default=None\n    Fallback imputer of the table; None: no fallback.\n"
          "model_imputer : imputer, default=None\n    Imputer of the lag matrix; None: KNNImputer().")
        .def_init({"self", arg("time_column") = -1, arg("missing_values") = global("np").attr("nan"),
                   arg("enable_fillna") = true, arg("order") = -1, arg("base_imputer") = none(),
                   arg("model_imputer") = none()})
        .def("fit", flatten_fit, {"self", "X", arg("y") = none()},
             "Fit clones of model_imputer (on the lag matrix) and base_imputer; returns self.")
        .def("_impute", flatten_impute, {"self", "data", "time"})
        .finish();
}
