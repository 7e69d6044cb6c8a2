// Gap filling of a series table by a fixed rule: the last earlier value ("prev"),
// the next later value ("next") or a constant ("fill"), column by column, without
// fitting. The table's rows are consecutive time steps, oldest first.
#include "velora_ts_libs/qarn/imputers/missing_marker.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kernels/imputers/fill.hpp"

using namespace velora;
using namespace nb::literals;
using velora::imputers::marker_of;
using velora::imputers::product_error;
namespace ki = velora::imputers;

// Both arguments are ignored and nothing is stored. The settings are read from the object's
// attributes inside transform on each call, so changing an attribute after fit affects the next
// transform.
static nb::object interpolator_fit(nb::object self, nb::object, nb::object) {
    return self;
}

/// A column position of a table of `cols` columns (negative ones count from the end).
static std::size_t column_of(nb::handle position, std::size_t cols) {
    // operator.index takes Python and NumPy integers but raises TypeError for a float such as 1.0,
    // so a position is never silently rounded.
    long c = nb::cast<long>(global("operator").attr("index")(position));
    long n = static_cast<long>(cols);
    // The accepted range is -n to n-1. With n = 3, -3 gives 0, -1 gives 2, and both 3 and -4 are
    // an IndexError. A table of no columns accepts no position.
    if (c < -n || c >= n) product_error(PyExc_IndexError, "VELORATSLIBS0142E", nb::int_(c), nb::int_(n));
    return static_cast<std::size_t>(c < 0 ? c + n : c);
}

/// Columns to fill: `ts_ocol_loc` (a position or a list of them; -1 or None for
/// every column), never the time column `ts_icol_loc`.
static std::vector<std::uint8_t> active_columns(nb::object self, std::size_t cols) {
    // The list and tuple checks come before lt because a list cannot be ordered against an
    // integer. A bare negative number of any size selects every column, while a negative number
    // inside a list counts from the end.
    nb::object out_cols = self.attr("ts_ocol_loc"), time_col = self.attr("ts_icol_loc");
    std::vector<std::uint8_t> active(cols, 0);
    if (out_cols.is_none() || (!is_list(out_cols) && !is_tuple(out_cols) && lt(out_cols, nb::int_(0)))) {
        active.assign(cols, 1);
    } else if (is_list(out_cols) || is_tuple(out_cols)) {
        // Flags make duplicates and order in the list irrelevant. An empty list leaves every flag
        // at 0.
        for (nb::handle c : out_cols) active[column_of(c, cols)] = 1;
    } else {
        active[column_of(out_cols, cols)] = 1;
    }
    // This runs last so that the time column stays out even when ts_ocol_loc names it. A negative
    // time position means none here and does not count from the end. With 3 columns, ts_ocol_loc
    // -1 and ts_icol_loc 0 the flags are 0, 1, 1. The cols test keeps a table of no columns from
    // raising in column_of.
    if (!time_col.is_none() && !lt(time_col, nb::int_(0)) && cols > 0) active[column_of(time_col, cols)] = 0;
    return active;
}

// Returns the rule and writes through `fallback` the value for cells the rule cannot reach, or the
// constant itself under "fill". imputer_fill_type is looked at only for "fill", so its value does
// not matter to "prev" and "next".
static ki::FillRule rule_of(nb::object self, double* fallback) {
    nb::object kind = self.attr("interpolator_type");
    *fallback = marker_of(self.attr("default_value"));
    if (eq(kind, nb::str("prev"))) return ki::FillRule::Previous;
    if (eq(kind, nb::str("next"))) return ki::FillRule::Next;
    if (!eq(kind, nb::str("fill"))) product_error(PyExc_ValueError, "VELORATSLIBS0140E", nb::repr(kind));
    nb::object fill_type = self.attr("imputer_fill_type");
    if (eq(fill_type, nb::str("value")))
        *fallback = marker_of(self.attr("imputer_fill_value"));
    else if (!fill_type.is_none())
        product_error(PyExc_ValueError, "VELORATSLIBS0141E", nb::repr(fill_type));
    return ki::FillRule::Constant;
}

/// The result, or with `append_tranform` the input followed by the filled columns.
static nb::object with_appended(nb::handle self, nb::handle input, nb::object result,
                                const std::vector<std::uint8_t>& active, int ndim) {
    // A 1-D input is reshaped to one column for the join, so a series of n values becomes an n by
    // 2 table. With 3 columns and column 0 as time, the output has 5 columns: 0, 1, 2, then filled
    // 1 and 2, in ascending order whatever order ts_ocol_loc used.
    if (!truthy(self.attr("append_tranform"))) return result;
    nb::list picked;
    for (std::size_t c = 0; c < active.size(); ++c)
        if (active[c]) picked.append(nb::int_(c));
    nb::object original = ndim == 2 ? nb::borrow(input) : nb::object(input.attr("reshape")(-1, 1));
    nb::object filled = ndim == 2 ? result : nb::object(result.attr("reshape")(-1, 1));
    nb::object all = all_rows();
    return global("np").attr("hstack")(nb::make_tuple(original.attr("copy")(), filled[nb::make_tuple(all, picked)]));
}

static nb::object interpolator_transform(nb::object self, nb::object X) {
    double fallback;
    // The settings are read before X is touched, so a wrong interpolator_type raises before any
    // conversion. They must also be plain C++ values by the time the kernel runs, because it runs
    // without the GIL.
    ki::FillRule rule = rule_of(self, &fallback);
    const double marker = marker_of(self.attr("missing_val_identifier"));
    const unsigned hw = std::thread::hardware_concurrency();
    // A Fortran-ordered table is filled column by column in its own layout, into a
    // Fortran-ordered result, instead of being copied to C order first.
    using FArr = nb::ndarray<const double, nb::f_contig, nb::device::cpu>;
    FArr fx;
    nb::object np = global("np");
    // The exact type test sends ndarray subclasses to the general path, and try_cast without
    // conversion does the same for other dtypes and layouts. Arrays with a single row or column
    // count as both C and Fortran contiguous, so they go there too. The alignment test is needed
    // because NumPy can hold doubles at odd addresses, which must not be read through a double
    // pointer.
    if (X.type().is(np.attr("ndarray")) && nb::try_cast(X, fx, false) && fx.ndim() == 2 &&
        fx.shape(0) > 1 && fx.shape(1) > 1 && reinterpret_cast<std::uintptr_t>(fx.data()) % alignof(double) == 0) {
        const std::size_t rows = fx.shape(0), cols = fx.shape(1);
        std::vector<std::uint8_t> active = active_columns(self, cols);
        // np.empty leaves the cells unset, so the kernel has to write inactive columns as well as
        // the filled ones.
        nb::object result =
            np.attr("empty")(nb::make_tuple(rows, cols), "dtype"_a = np.attr("float64"), "order"_a = "F");
        double* out = nb::cast<nb::ndarray<double, nb::f_contig, nb::device::cpu>>(result).data();
        {
            // The thread cap is the hardware count, limited to 4: 16 cores give 4 and 2 give 2.
            // The inner block ends before with_appended, which calls Python and needs the GIL
            // back.
            const unsigned threads = ki::fill_threads(rows * cols, hw < 4 ? hw : 4);
            nb::gil_scoped_release nogil;
            ki::fill_columns(fx.data(), rows, cols, active.data(), ki::Missing{marker}, rule, fallback, out, threads);
        }
        return with_appended(self, X, result, active, 2);
    }
    F64View v = as_f64(X);
    if (v.ndim > 2) product_error(PyExc_ValueError, "VELORATSLIBS0143E", nb::int_(v.ndim));
    if (v.ndim == 2) v.cols = nb::cast<std::size_t>(v.owner.attr("shape")[1]);  // a table of no columns has rows too
    std::vector<std::uint8_t> active = active_columns(self, v.cols);

    double* out;
    // The result keeps the input's number of dimensions, so a 1-D series comes back 1-D unless
    // columns are appended.
    nb::object result = v.ndim == 2 ? empty_f64(v.rows, v.cols, &out) : empty_f64(v.rows, &out);
    {
        const unsigned threads = ki::fill_threads(v.rows * v.cols, hw < 4 ? hw : 4);
        nb::gil_scoped_release nogil;
        ki::fill(v.data, v.rows, v.cols, active.data(), ki::Missing{marker}, rule, fallback, out, threads);
    }
    // v.owner is passed instead of X because X may be a plain list, which has no reshape method.
    return with_appended(self, v.owner, result, active, v.ndim);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("operator");
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin"});
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});

    // The sklearn imports must come first, since the base classes are looked up here.
    // TransformerMixin supplies fit_transform, and BaseEstimator reads parameters back by their
    // constructor names, so those names must match the attributes that transform reads.
    Class(m, "PelMoraInterpolator", {global("TransformerMixin"), global("BaseEstimator")},
          "Fills the gaps of a series table by a fixed rule, column by column.\n\n"
          "Rows are consecutive time steps, oldest first. transform needs no fit.\n\n"
          "Parameters\n----------\n"
          "interpolator_type : {\"prev\", \"next\", \"fill\"}\n"
          "    \"prev\": a missing cell takes the latest value above it in its column;\n"
          "    \"next\": the earliest value below it; \"fill\": a constant.\n"
          "append_tranform : bool\n"
          "    False: return the filled table. True: return the input table followed by its\n"
          "    filled columns.\n"
          "ts_icol_loc : int\n"
          "    Position of the time column, never filled; -1 for none.\n"
          "ts_ocol_loc : int or list of int\n"
          "    Column(s) to fill; -1 for every column but the time column.\n"
          "missing_val_identifier : float\n"
          "    Marker of a missing cell besides NaN (NaN: only NaN cells are missing).\n"
          "default_value : float\n"
          "    Value of a cell with no earlier (\"prev\") or later (\"next\") value, and the\n"
          "    constant of \"fill\" when imputer_fill_type is None.\n"
          "imputer_fill_type : {\"value\", None}, default=None\n"
          "    \"value\": \"fill\" uses imputer_fill_value.\n"
          "imputer_fill_value : float, default=None\n"
          "    Constant of \"fill\" when imputer_fill_type is \"value\".")
        .def_init({"self", "interpolator_type", "append_tranform", "ts_icol_loc", "ts_ocol_loc",
                   "missing_val_identifier", "default_value", arg("imputer_fill_type") = none(),
                   arg("imputer_fill_value") = none()})
        .def("fit", interpolator_fit, {"self", "X", arg("y") = none()}, "Nothing to learn; returns self.")
        .def("transform", interpolator_transform, {"self", "X"},
             "Return a new array: X with its missing cells filled (see the class documentation).\n\n"
             "X : array-like of shape (n_samples, n_features) or (n_samples,)")
        .finish();
}
