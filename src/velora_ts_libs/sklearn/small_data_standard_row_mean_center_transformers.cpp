// Series-major windows and their per-window standardisation, for models that
// learn the shape of a window rather than its level.
//
//   WindowTransformerMTS       one window per row, each series' values together
//   StandardRowMeanCenterMTS   every series block of a window centred on its own
//                              mean and scaled by its own deviation; the same
//                              statistics apply to the targets and undo predictions
#include "support/velora.h"
#include "support/sklearn_roles.h"

#include "kernels/smallwin/smallwin.hpp"

#include <string>

using namespace velora;

namespace {

/// Number of series of series-major windows of L values each.
std::size_t series_of(const F64View& w, std::size_t L) {
    // L is the divisor, so it must not be zero. With L = 4, a table of 12 columns gives 3 series,
    // while 10 columns leave a remainder of 2 and raise ValueError.
    if (w.cols % L != 0)
        raise(PyExc_ValueError, "Windows of " + std::to_string(w.cols) + " values are not whole blocks of " +
                                    std::to_string(L) + " values per series.");
    return w.cols / L;
}

}  // namespace

// Only the column count is recorded. mts_transform takes its width from the table it is given, not
// from this attribute.
static nb::object mts_fit(nb::object self, nb::object X, nb::object) {
    nb::setattr(self, "n_features_in_", nb::int_(as_f64_table(X).cols));
    return self;
}

// Passes first row 0 and a count of x.rows, so the result has one window for each input row. For 5
// rows, 2 columns and L = 3 the result is 5 by 6, and its row 4 holds rows 2, 3, 4 of column 0
// followed by the same rows of column 1.
static nb::object mts_transform(nb::object self, nb::object X) {
    const std::size_t L = count_attr(self, "lookback_window", 1);
    F64View x = as_f64_table(X);
    double* out;
    nb::object windows = empty_f64(x.rows, size_mul(x.cols, L), &out);
    smallwin::series_major_windows(x.data, x.rows, x.cols, L, 0, x.rows, out);
    return windows;
}

// y acts only as a switch: its values are never read, and the targets of the training pairs are
// taken from X itself.
static nb::object mts_fit_transform(nb::object self, nb::object X, nb::object y) {
    // Both calls go through the Python attributes rather than the C++ functions, so a subclass
    // that overrides fit or transform has its own version run here.
    self.attr("fit")(X);
    if (y.is_none()) return nb::make_tuple(self.attr("transform")(X), none());
    // Training pairs: a window and the next value of every series. The last window
    // has no next value; windows cut short by the start of the table are left out
    // when the table holds at least one whole window with a successor.
    const std::size_t L = count_attr(self, "lookback_window", 1);
    F64View x = as_f64_table(X);
    const std::size_t n = x.rows, C = x.cols;
    // The test is n > L, not n >= L, because a whole window with a successor needs L + 1 rows.
    // With n = 10 and L = 3, first is 2 and pairs is 7: windows end at rows 2 to 8 and targets are
    // rows 3 to 9. With n = 3 and L = 3, first falls back to 0 and two shortened windows remain.
    const std::size_t first = n > L ? L - 1 : 0;
    // The sizes are unsigned, so the comparison has to come before the subtraction. A table of no
    // rows or one row gives 0 pairs and two empty arrays.
    const std::size_t pairs = n > first + 1 ? n - 1 - first : 0;
    double *win, *next;
    nb::object Xw = empty_f64(pairs, size_mul(C, L), &win);
    nb::object yw = empty_f64(pairs, C, &next);
    smallwin::series_major_windows(x.data, n, C, L, first, pairs, win);
    // The targets are consecutive rows of a row-major table, so one flat loop copies them all. It
    // starts at row first + 1 and ends exactly at the last value of the table, since first + 1 +
    // pairs equals n whenever there are pairs.
    for (std::size_t i = 0; i < pairs * C; ++i) next[i] = x.data[(first + 1) * C + i];
    return nb::make_tuple(Xw, yw);
}

// Serves as both fit_transform and transform, so each call computes new statistics from its own X
// and replaces those of the call before. center_inverse therefore refers to the latest call,
// whichever of the two names was used.
static nb::object center_fit_transform(nb::object self, nb::object X, nb::object y) {
    const std::size_t L = count_attr(self, "lookback_window", 1);
    F64View w = as_f64_table(X);
    const std::size_t C = series_of(w, L);
    double *out, *mean, *scale;
    nb::object Xc = empty_f64(w.rows, w.cols, &out);
    nb::object means = empty_f64(w.rows, C, &mean);
    nb::object scales = empty_f64(w.rows, C, &scale);
    // mean and scale point into the arrays held by means and scales. Those objects live to the end
    // of the function, which keeps the pointers valid for the apply_blocks call below.
    smallwin::standardize_blocks(w.data, w.rows, C, L, out, mean, scale);
    // The statistics are stored before y is looked at, so a call without targets leaves everything
    // center_inverse needs, and a call that raises on the target shape has already replaced them.
    nb::setattr(self, "mean_", means);
    nb::setattr(self, "scale_", scales);
    if (y.is_none()) return nb::make_tuple(Xc, none());
    F64View t = as_f64_table(y);
    // apply_blocks receives bare pointers and one pair of dimensions for the targets and the
    // statistics, so both must have exactly one row per window and one column per series.
    if (t.rows != w.rows || t.cols != C)
        raise(PyExc_ValueError, "Targets of shape (" + std::to_string(t.rows) + ", " + std::to_string(t.cols) +
                                    ") do not match " + std::to_string(w.rows) + " windows of " + std::to_string(C) +
                                    " series.");
    double* yc;
    nb::object centred = empty_f64(t.rows, C, &yc);
    // A target is shifted and scaled by its window's statistics, not by its own: with mean 4 and
    // scale 2 a target of 8 becomes 2, and center_inverse turns 2 back into 8.
    smallwin::apply_blocks(t.data, t.rows, C, mean, scale, yc);
    return nb::make_tuple(Xc, centred);
}

// Runs the whole transformation and drops the returned pair; what remains is mean_ and scale_. A y
// that is passed still has its shape checked.
static nb::object center_fit(nb::object self, nb::object X, nb::object y) {
    center_fit_transform(self, X, y);
    return self;
}

static nb::object center_inverse(nb::object self, nb::object y) {
    // mean_ and scale_ are set together, so testing one is enough to know that both exist.
    if (!nb::hasattr(self, "mean_"))
        raise(PyExc_ValueError, "inverse_transform needs the statistics of a fit_transform on this instance.");
    F64View mean = as_f64(self.attr("mean_")), scale = as_f64(self.attr("scale_"));
    F64View t = as_f64_table(y);
    // Row r is undone with the statistics of window r, so predictions must be in the order of the
    // windows last transformed. The shape check catches a different count but not a different
    // order.
    if (t.rows != mean.rows || t.cols != mean.cols)
        raise(PyExc_ValueError, "Predictions of shape (" + std::to_string(t.rows) + ", " + std::to_string(t.cols) +
                                    ") do not match the " + std::to_string(mean.rows) + " windows of " +
                                    std::to_string(mean.cols) + " series last transformed.");
    double* out;
    nb::object result = empty_f64(t.rows, t.cols, &out);
    smallwin::invert_blocks(t.data, t.rows, t.cols, mean.data, scale.data, out);
    return result;
}

VELORA_MODULE(m) {
    // The classes below fetch their bases by name through global, so this import has to come
    // first.
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin"});

    Class(m, "WindowTransformerMTS", {global("BaseEstimator"), global("TransformerMixin")},
          "Series-major look-back windows of a multivariate series.\n\n"
          "Row r of the windows holds, for each column of X in order, that column's\n"
          "lookback_window values ending at row r, oldest first; rows before the start of\n"
          "the table repeat the first row.\n\n"
          "fit_transform(X) gives (windows of every row, None); fit_transform(X, y) gives\n"
          "training pairs (windows, next value of every series of X): the last window has\n"
          "no successor and is left out, and so are the windows cut short by the start of\n"
          "the table when X holds a whole window with a successor.\n\n"
          "Parameters\n----------\n"
          "lookback_window : int, default=10\n    Values per series in a window.")
        .def_init({"self", arg("lookback_window") = 10})
        .def("fit", mts_fit, {"self", "X", arg("y") = none()}, "Nothing to learn; returns self.")
        .def("transform", mts_transform, {"self", "X"}, "ndarray of shape (n_rows, n_columns * lookback_window).")
        .def("fit_transform", mts_fit_transform, {"self", "X", arg("y") = none()},
             "Pair (windows, next values or None), see the class description.")
        .finish();
    declare_transformer(global("WindowTransformerMTS"));

    // The block length comes from this instance's lookback_window, which must equal the one the
    // windows were built with. Another divisor of the width passes the check but cuts elsewhere:
    // 30 columns are 3 series at 10, yet 2 at 15.
    Class(m, "StandardRowMeanCenterMTS", {global("BaseEstimator"), global("TransformerMixin")},
          "Standardises every series block of series-major windows on its own.\n\n"
          "For window r and series c, m and s are the mean and the standard deviation of\n"
          "the block's lookback_window values (s = 1 for a constant block); the block\n"
          "becomes (values - m) / s and target (r, c) becomes (y - m) / s.\n"
          "inverse_transform(y) maps predictions back with the statistics of the last\n"
          "fit_transform on the same instance.\n\n"
          "Parameters\n----------\n"
          "lookback_window : int, default=10\n    Values per series in a window.\n"
          "random_state : int or None, default=None\n"
          "    Kept with the model; the centring itself is deterministic.")
        .def_init({"self", arg("lookback_window") = 10, arg("random_state") = none()})
        .def("fit", center_fit, {"self", "X", arg("y") = none()}, "Keep the statistics of X; returns self.")
        .def("fit_transform", center_fit_transform, {"self", "X", arg("y") = none()},
             "Pair (centred windows, centred targets or None).")
        .def("transform", center_fit_transform, {"self", "X", arg("y") = none()},
             "Pair (centred windows, centred targets or None), with the statistics of X.")
        .def("inverse_transform", center_inverse, {"self", "y"},
             "Predictions of shape (n_windows, n_series) back on the scale of the windows.")
        .finish();
    declare_transformer(global("StandardRowMeanCenterMTS"));
}
