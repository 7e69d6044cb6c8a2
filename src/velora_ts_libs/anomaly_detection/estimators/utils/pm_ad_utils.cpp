// Helpers of the anomaly estimators that stream values through engine
// detectors: time stamps, training series, detector copies, labels and votes.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

namespace {

/// Seconds since the epoch for time values (datetime, numpy datetime64, pandas
/// Timestamp or text); plain numbers are taken as they are.
nb::object get_unixtimestamp(nb::object value) {
    if (is_number(value) && !is_instance(value, global("np").attr("datetime64")) &&
        !is_instance(value, global("np").attr("timedelta64")))
        return global("float")(value);
    return global("pd").attr("Timestamp")(value).attr("timestamp")();
}

/// Fills vals_list with one float series per target, in increasing column order: the
/// columns of y when given, else the estimator's target columns of X (every column but
/// the time column when target_column_indices is -1).
nb::object populate_data(nb::object estimator, nb::object X, nb::object ts_col, nb::object vals_list, nb::object y) {
    nb::object np = global("np");
    nb::object all = all_rows();
    if (!y.is_none()) {
        nb::object Y = np.attr("asarray")(y, "dtype"_a = np.attr("float64"));
        if (nb::cast<long>(Y.attr("ndim")) == 1) Y = Y.attr("reshape")(-1, 1);
        const long k = nb::cast<long>(Y.attr("shape")[1]);
        for (long c = 0; c < k; ++c) vals_list.attr("append")(Y[nb::make_tuple(all, c)].attr("copy")());
        return vals_list;
    }
    nb::object table = np.attr("asarray")(X);
    const long ncols = nb::cast<long>(table.attr("shape")[1]);
    nb::object targets = estimator.attr("target_column_indices");
    nb::list columns;
    if (eq(targets, nb::int_(-1))) {
        for (long c = 0; c < ncols; ++c)
            if (!eq(nb::int_(c), ts_col)) columns.append(nb::int_(c));
    } else {
        columns = nb::list(global("sorted")(targets));
    }
    for (nb::handle c : columns)
        vals_list.attr("append")(np.attr("asarray")(table[nb::make_tuple(all, c)], "dtype"_a = np.attr("float64")));
    return vals_list;
}

nb::object get_last_updated(nb::object estimator) {
    nb::object ts = estimator.attr("_timestamps");
    if (ts.is_none() || nb::len(ts) == 0) return nb::int_(-1);
    return ts[nb::int_(-1)];
}

/// The median step between consecutive training time stamps (1 with fewer than two).
nb::object get_train_interval(nb::object estimator) {
    nb::object ts = estimator.attr("_timestamps");
    if (ts.is_none() || nb::len(ts) < 2) return nb::int_(1);
    nb::object np = global("np");
    return np.attr("median")(np.attr("diff")(np.attr("asarray")(ts, "dtype"_a = np.attr("float64"))));
}

nb::object get_vectorize_unixts() {
    nb::object np = global("np");
    nb::list types;
    types.append(global("float"));
    return np.attr("vectorize")(global("PelMoraADUtils").attr("get_unixtimestamp"), "otypes"_a = types);
}

nb::object get_models_copy(nb::object models) {
    nb::object deepcopy = global("copy").attr("deepcopy");
    nb::list out;
    for (nb::handle model : models) out.append(deepcopy(model));
    return out;
}

/// -1 for a result that reports an anomaly ((is_anomaly, score) or a flag), else 1.
nb::object get_anomaly_label(nb::object result) {
    nb::object flag = result;
    if (is_tuple(result) || is_list(result)) flag = result[nb::int_(0)];
    return nb::int_(truthy(flag) ? -1 : 1);
}

/// -1 when at least half of the labels are -1 (an anomaly seen by half the targets is
/// reported), else 1; an empty list is normal.
nb::object majority_vote(nb::object labels) {
    std::size_t anomalies = 0, total = 0;
    for (nb::handle l : labels) {
        ++total;
        anomalies += eq(l, nb::int_(-1));
    }
    return nb::int_(total > 0 && 2 * anomalies >= total ? -1 : 1);
}

nb::object get_exogenous_modelnames() {
    return import_name("velora_ts_libs.pelmora.pelmora_forecasters", "PelMoraForecaster")
        .attr("get_exogenous_modelnames")();
}

}  // namespace

VELORA_MODULE(m) {
    m.import("copy");
    m.import("numpy", "np");
    m.import("pandas", "pd");

    Class(m, "PelMoraADUtils", {}, "Helpers of the estimators that stream values through engine detectors.")
        .def_staticmethod("get_unixtimestamp", get_unixtimestamp, {"value"},
                          "Seconds since the epoch of a time value; numbers are returned as floats.")
        .def_staticmethod("populate_data", populate_data, {"estimator", "X", "ts_col", "vals_list", arg("y") = none()},
                          "Append one float series per target to vals_list (in place) and return it.")
        .def_staticmethod("get_last_updated", get_last_updated, {"estimator"},
                          "The last training time stamp of the estimator (-1 when none).")
        .def_staticmethod("get_train_interval", get_train_interval, {"estimator"},
                          "The median step between training time stamps (1 with fewer than two).")
        .def_staticmethod("get_vectorize_unixts", get_vectorize_unixts, {},
                          "A function converting an array of time values element-wise to time stamps.")
        .def_staticmethod("get_models_copy", get_models_copy, {"models"}, "Independent copies of the models.")
        .def_staticmethod("get_anomaly_label", get_anomaly_label, {"result"},
                          "-1 for a detector result reporting an anomaly, else 1.")
        .def_staticmethod("majority_vote", majority_vote, {"labels"},
                          "-1 when at least half of the labels are -1, else 1 (1 for no labels).")
        .def_staticmethod("get_exogenous_modelnames", get_exogenous_modelnames, {},
                          "Names of the algorithms that take exogenous columns.")
        .finish();
}
