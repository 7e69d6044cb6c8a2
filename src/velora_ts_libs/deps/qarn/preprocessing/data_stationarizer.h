// DataStationarizer: differences the listed columns that an augmented
// Dickey-Fuller test finds non-stationary (p-value above 0.05 on the training
// rows), so that windowed detectors see level changes rather than levels. When a
// column is differenced every column loses its first row, keeping rows aligned.
// Defined into velora_ts_libs.deps.qarn.preprocessing.transformer by
// define_data_stationarizer(m), on the module's DualTransformer.
#pragma once

#include "support/velora.h"

namespace velora::stationarizer {

using namespace nb::literals;

inline void init(nb::object self, nb::object feature_columns, nb::object target_columns) {
    nb::setattr(self, "feature_columns", feature_columns);
    nb::setattr(self, "target_columns", target_columns);
}

/// The columns the step looks at: the feature and target columns (every column when neither is set).
inline nb::list listed_columns(nb::object self, long ncols) {
    nb::list out;
    bool any = false;
    for (const char* name : {"feature_columns", "target_columns"}) {
        nb::object cols = self.attr(name);
        if (cols.is_none()) continue;
        any = true;
        for (nb::handle c : cols)
            if (!contains(out, c)) out.append(c);
    }
    if (!any)
        for (long c = 0; c < ncols; ++c) out.append(nb::int_(c));
    return out;
}

/// Whether the series is non-stationary by the ADF test (p-value above 0.05); short or
/// constant series count as stationary. The test sees at most the last 10,000 values.
inline bool non_stationary(nb::object series) {
    nb::object np = global("np");
    nb::object x = np.attr("asarray")(series, "dtype"_a = np.attr("float64"));
    x = x[np.attr("isfinite")(x)];
    const long n = static_cast<long>(nb::len(x));
    if (n < 20 || nb::cast<double>(np.attr("ptp")(x)) == 0.0) return false;
    if (n > 10000) x = x[nb::slice(nb::int_(n - 10000), none(), none())];
    try {
        nb::object result = import_name("statsmodels.tsa.stattools", "adfuller")(x, "autolag"_a = "AIC");
        return nb::cast<double>(result[nb::int_(1)]) > 0.05;
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        return false;  // the test cannot run on this series: leave it as it is
    }
}

inline nb::object fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    nb::object np = global("np");
    nb::object A = np.attr("asarray")(X, "dtype"_a = np.attr("float64"));
    if (nb::cast<long>(A.attr("ndim")) == 1) A = A.attr("reshape")(-1, 1);
    const long ncols = nb::cast<long>(A.attr("shape")[1]);
    nb::list chosen;
    nb::object all = all_rows();
    for (nb::handle c : listed_columns(self, ncols))
        if (non_stationary(A[nb::make_tuple(all, c)])) chosen.append(c);
    nb::setattr(self, "differenced_columns_", chosen);
    nb::setattr(self, "n_features_in_", nb::int_(ncols));
    return self;
}

inline nb::object transform(nb::object self, nb::object X, nb::object y) {
    global("check_is_fitted")(self, "differenced_columns_");
    nb::object np = global("np");
    nb::object A = np.attr("array")(X, "dtype"_a = np.attr("float64"));
    nb::object cols = self.attr("differenced_columns_");
    if (nb::len(cols) == 0) return y.is_none() ? A : nb::object(nb::make_tuple(A, y));
    nb::object all = all_rows();
    nb::object rest = nb::slice(nb::int_(1), none(), none());
    nb::object out = A[nb::make_tuple(rest, all)].attr("copy")();
    out[nb::make_tuple(all, cols)] = np.attr("diff")(A[nb::make_tuple(all, cols)], "axis"_a = 0);
    if (y.is_none()) return out;
    return nb::make_tuple(out, np.attr("asarray")(y)[rest]);
}

inline void define_data_stationarizer(Module& m) {
    m.import_from("statsmodels.tsa.stattools", {"adfuller"});
    Class(m, "DataStationarizer", {global("DualTransformer")},
          "Differences the columns that are not stationary.\n\n"
          "fit runs an augmented Dickey-Fuller test on each listed column (feature_columns and\n"
          "target_columns; every column when neither is set) and keeps those with a p-value above\n"
          "0.05 in differenced_columns_. transform replaces them by their first differences; all\n"
          "columns then lose their first row (and so does y when given).\n\n"
          "Parameters\n----------\n"
          "feature_columns : list of int, default=None\n"
          "target_columns : list of int, default=None")
        .def("__init__", init, {"self", arg("feature_columns") = none(), arg("target_columns") = none()})
        .def("fit", fit, {"self", "X", arg("y") = none()}, "Find the non-stationary columns; returns self.")
        .def("transform", transform, {"self", "X", arg("y") = none()},
             "X with those columns differenced (or the pair (X, y) when y is given).")
        .finish();
}

}  // namespace velora::stationarizer
