// Window transformers for small tables: every output row belongs to one input row,
// so windows and targets stay row-aligned with the table they come from.
//
//   SmallDataWindowTransformer        look-back windows, time-major, NaN-padded
//   SmallDataWindowTargetTransformer  the targets of the next prediction_horizon rows
#include "support/velora.h"
#include "support/sklearn_roles.h"

#include "kernels/smallwin/smallwin.hpp"

#include <cstdint>
#include <vector>

using namespace velora;

// Records the width of X and ignores y. window_transform checks column positions against the table
// it receives, not against this attribute.
static nb::object window_fit(nb::object self, nb::object X, nb::object) {
    nb::setattr(self, "n_features_in_", nb::int_(as_f64_table(X).cols));
    return self;
}

// The output width is the look-back part plus the look-ahead part. With 3 columns, L = 10, a = 2
// and one look-ahead column it is 10 * 3 + 2 * 1 = 32.
static nb::object window_transform(nb::object self, nb::object X) {
    const std::size_t L = count_attr(self, "lookback_window", 1);
    // Zero is the default and makes the look-ahead part empty, leaving L * x.cols columns. The
    // positions in lookahead_columns are still checked in that case.
    const std::size_t a = count_attr(self, "lookahead_window", 0);
    F64View x = as_f64_table(X);
    std::vector<std::int64_t> ahead;
    nb::object la = self.attr("lookahead_columns");
    // None is expanded to the full list of positions, so the kernel call below needs no special
    // case for it.
    if (la.is_none()) {
        for (std::size_t c = 0; c < x.cols; ++c) ahead.push_back((std::int64_t)c);
    } else {
        // The order of the list is kept and repeats are not removed: [2, 2] with a look-ahead of 2
        // rows adds 4 output columns.
        for (nb::handle c : la) {
            long i = nb::cast<long>(c);
            // Negative positions are refused rather than counted from the end as in NumPy, and so
            // is a position equal to the column count. The kernel gets only a bare data pointer
            // and these positions, so they have to be checked before the call.
            if (i < 0 || (std::size_t)i >= x.cols)
                raise(PyExc_ValueError, "lookahead_columns names column " + std::to_string(i) + " of a table of " +
                                            std::to_string(x.cols) + " columns.");
            ahead.push_back(i);
        }
    }
    double* out;
    nb::object result = empty_f64(x.rows, size_add(size_mul(L, x.cols), size_mul(a, ahead.size())), &out);
    smallwin::time_major_windows(x.data, x.rows, x.cols, L, a, ahead.data(), ahead.size(), out);
    return result;
}

// Neither argument is read and no attribute is set, so unlike window_fit this leaves no
// n_features_in_ on the instance.
static nb::object target_fit(nb::object self, nb::object, nb::object) {
    return self;
}

// The table passed as X is the target table itself. For one target with values 10, 20, 30, 40 and
// h = 2 the rows are (20, 30), (30, 40), (40, NaN), (NaN, NaN).
static nb::object target_transform(nb::object self, nb::object X) {
    const std::size_t h = count_attr(self, "prediction_horizon", 1);
    F64View y = as_f64_table(X);
    double* out;
    // The row count stays y.rows although the final h rows reach past the table. Dropping them
    // here would break the pairing by position with the rows of SmallDataWindowTransformer.
    nb::object result = empty_f64(y.rows, size_mul(h, y.cols), &out);
    smallwin::next_step_targets(y.data, y.rows, y.cols, h, out);
    return result;
}

VELORA_MODULE(m) {
    // Must run before the two Class calls, which look up their base classes by these names.
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin"});

    Class(m, "SmallDataWindowTransformer", {global("BaseEstimator"), global("TransformerMixin")},
          "Look-back windows of a table, one row per input row.\n\n"
          "Row r holds rows r - lookback_window + 1 .. r of every column, time-major: the\n"
          "oldest step's values first, the newest step's values in the last n_columns\n"
          "columns; cells before the start of the table are NaN (an imputer step fills\n"
          "them). With a look-ahead, the values of `lookahead_columns` in the next\n"
          "`lookahead_window` rows follow (NaN past the end).\n\n"
          "Parameters\n----------\n"
          "lookback_window : int, default=10\n    Rows per window (at least 1).\n"
          "lookahead_window : int, default=0\n    Rows after the window end whose look-ahead columns are used.\n"
          "lookahead_columns : list of int, default=None\n    Columns read in the look-ahead rows (None: all).")
        .def_init({"self", arg("lookback_window") = 10, arg("lookahead_window") = 0, arg("lookahead_columns") = none()})
        .def("fit", window_fit, {"self", "X", arg("y") = none()}, "Nothing to learn; returns self.")
        .def("transform", window_transform, {"self", "X"},
             "ndarray of shape (n_rows, lookback_window * n_columns + lookahead_window * n_lookahead_columns).")
        .finish();
    declare_transformer(global("SmallDataWindowTransformer"));

    Class(m, "SmallDataWindowTargetTransformer", {global("BaseEstimator"), global("TransformerMixin")},
          "Targets of the next rows, one row per input row.\n\n"
          "Row r holds rows r + 1 .. r + prediction_horizon of the target table, step-major\n"
          "(every target of step 1, then of step 2, ...); rows past the end are NaN.\n\n"
          "Parameters\n----------\n"
          "prediction_horizon : int, default=1\n    Future rows per output row.")
        .def_init({"self", arg("prediction_horizon") = 1})
        .def("fit", target_fit, {"self", "X", arg("y") = none()}, "Nothing to learn; returns self.")
        .def("transform", target_transform, {"self", "X"}, "ndarray of shape (n_rows, prediction_horizon * n_targets).")
        .finish();
    declare_transformer(global("SmallDataWindowTargetTransformer"));
}
