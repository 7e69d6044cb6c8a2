// Rolling-window summary features of sensor tables: per asset, the mean, standard
// deviation, minimum and maximum of every sensor column over a trailing time window,
// taken at given keys (asset, point in time) or at every reading.
#include "support/keyed_time.h"
#include "support/velora.h"

#include "kernels/faults/faults.hpp"

#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

// The order must match the kernel's output columns, because stats_transform labels them by
// position alone. The array's size comes from the kernel, so an added statistic needs a name here
// too.
const char* kStatNames[faults::kStats] = {"mean", "std", "min", "max"};

// Words that mark key and label columns downstream; a feature name never carries them.
const std::pair<const char*, const char*> kReserved[] = {
    {"asset_id", "asset-id"}, {"datetime", "date-time"}, {"target_label", "target-label"}};

nb::object pd() {
    return global("pd");
}

/// "<column>_<statistic>" with the reserved words spelled apart.
nb::str feature_name(nb::handle column, const char* stat) {
    // The column label goes through str first, so the integer label 3 gives "3_mean". The
    // replacement then runs on the whole name: "asset_id_temp" with "mean" becomes
    // "asset-id_temp_mean".
    nb::object name = global("str")(column) + nb::str((std::string("_") + stat).c_str());
    for (const auto& [word, spelled] : kReserved) name = name.attr("replace")(word, spelled);
    return nb::borrow<nb::str>(name);
}

// Builds the names from the current parameters, two key columns first and then the four statistics
// of one sensor column after another. stats_transform relies on exactly two leading keys when it
// cuts them off. Without sensor columns only the keys are returned.
nb::list feature_names(nb::object self) {
    nb::list names;
    names.append(nb::str("asset_id"));
    names.append(nb::str("datetime"));
    nb::object columns = self.attr("sensor_feature_columns");
    if (!columns.is_none())
        for (nb::handle column : columns)
            for (const char* stat : kStatNames) names.append(feature_name(column, stat));
    return names;
}

/// The columns a table must hold: the asset, the time and the sensor columns.
void check_columns(nb::object self, nb::object X) {
    // Runs in both fit and transform, since the table given to transform can be a different one. A
    // column parameter left at None is refused like an absent column.
    if (!is_instance(X, pd().attr("DataFrame")))
        raise(PyExc_TypeError, "SimpleSummaryStats needs the sensor table as a pandas DataFrame");
    nb::list wanted;
    wanted.append(self.attr("asset_id_column"));
    wanted.append(self.attr("sensor_datetime_column"));
    for (nb::handle column : self.attr("sensor_feature_columns")) wanted.append(column);
    nb::object present = X.attr("columns");
    for (nb::handle column : wanted)
        if (column.is_none() || !contains(present, column))
            raise(PyExc_ValueError, "sensor table has no column " + nb::cast<std::string>(nb::repr(column)));
}

// The format is applied only to columns that are not date-time values yet; for those that are,
// there is no text to parse.
nb::object sensor_times(nb::object self, nb::object X) {
    nb::object column = X[self.attr("sensor_datetime_column")];
    nb::object format = self.attr("sensor_datetime_format");
    if (truthy(pd().attr("api").attr("types").attr("is_datetime64_any_dtype")(column)) || format.is_none())
        return pd().attr("to_datetime")(column);
    return pd().attr("to_datetime")(column, "format"_a = format);
}

/// The sensor columns as a float64 table (rows x columns). Taken one column at a time: a
/// column name that selects several columns is refused (the kernel reads one value per
/// name and row), and pandas cannot select several columns of a block in the other byte
/// order, which a single column of it converts fine.
nb::object sensor_values(nb::object self, nb::object X) {
    nb::list columns;
    for (nb::handle column : self.attr("sensor_feature_columns")) {
        nb::object values = X[column];
        // pandas returns a DataFrame instead of a Series when a label occurs more than once, which
        // is how a repeated column name is noticed.
        if (is_instance(values, pd().attr("DataFrame")))
            raise(PyExc_ValueError, "sensor table has more than one column " + nb::cast<std::string>(nb::repr(column)));
        columns.append(values.attr("to_numpy")("dtype"_a = global("np").attr("float64")));
    }
    // column_stack fails on an empty list. An array of shape (rows, 0) keeps the row count, so the
    // later reordering by row still works.
    if (nb::len(columns) == 0)
        return global("np").attr("empty")(nb::make_tuple(nb::len(X), 0), "dtype"_a = global("np").attr("float64"));
    return global("np").attr("column_stack")(columns);
}

/// True when y holds keys to take the features at.
bool has_keys(nb::object y) {
    // Any other y, such as a label vector handed over by a pipeline, does not count as keys, and
    // the features are then taken at the readings of X.
    return !y.is_none() && is_instance(y, pd().attr("DataFrame")) && contains(y.attr("columns"), nb::str("asset_id")) &&
           contains(y.attr("columns"), nb::str("datetime"));
}

}  // namespace

// Sets the attribute without checking that the name is a parameter; returning self allows calls to
// be chained.
static nb::object update_param(nb::object self, nb::object name, nb::object value) {
    global("setattr")(self, name, value);
    return self;
}

static nb::object stats_fit(nb::object self, nb::object X, nb::object) {
    check_columns(self, X);
    duration_nanoseconds(self.attr("rolling_window_size"));  // refuse a window pandas cannot read
    // Set after the checks have passed; its presence is what stats_transform tests for.
    nb::setattr(self, "feature_names_", feature_names(self));
    return self;
}

// Codes the assets as integers, sorts the readings by asset and time, lets the kernel compute the
// window statistics for the keys, and joins the key columns with the named results. The output has
// one row per key, in the order of the keys.
static nb::object stats_transform(nb::object self, nb::object X, nb::object y) {
    global("check_is_fitted")(self, "feature_names_");
    check_columns(self, X);
    nb::object times = sensor_times(self, X);
    nb::object assets = X[self.attr("asset_id_column")];
    // By default the readings are their own keys, in the row order of X.
    nb::object key_assets = assets, key_times = times;
    if (has_keys(y)) {
        key_assets = y["asset_id"];
        key_times = pd().attr("to_datetime")(y["datetime"]);
    }
    // Readings and keys are coded in one call, so that their asset numbers can be matched with
    // each other.
    auto [group, query_group] = joint_codes(assets, key_assets);
    nb::object time = epoch_nanoseconds(times);
    // lexsort takes its last key as the primary one, so this sorts by asset and then by time.
    // Groups [1, 0, 0] with times [5, 9, 2] give the order [2, 1, 0]. Times and values must be
    // reordered by the same permutation.
    nb::object order = global("np").attr("lexsort")(nb::make_tuple(time, group));
    nb::object values = sensor_values(self, X);
    I64View g = as_i64(group[order]), t = as_i64(time[order]);
    F64View v = as_f64(values[order]);
    // The keys stay unsorted, because the result rows are joined to them by position below.
    I64View qg = as_i64(query_group), qt = as_i64(epoch_nanoseconds(key_times));
    const std::size_t n_cols = v.cols;

    const std::int64_t window = duration_nanoseconds(self.attr("rolling_window_size"));
    double* out = nullptr;
    // One row per key and four columns per sensor column: 3 sensor columns give 12.
    nb::object stats = empty_f64(qg.rows, n_cols * faults::kStats, &out);
    {
        // The kernel call uses only raw buffers and plain numbers, so other Python threads can run
        // meanwhile. Anything that touches a Python object, such as reading the window, has to
        // happen before this block.
        nb::gil_scoped_release release;
        faults::trailing_window_stats(g.data, t.data, v.data, g.rows, n_cols, qg.data, qt.data, qg.rows, window, out);
    }
    // Converting to arrays drops the index of X or y. Both frames then have a fresh 0..n-1 index,
    // so the concat along columns pairs row with row.
    nb::dict keys;
    keys["asset_id"] = key_assets.attr("to_numpy")();
    keys["datetime"] = key_times.attr("to_numpy")();
    // The names come from the current parameters, as the values do, and the slice from 2 drops the
    // two key names.
    nb::list names = feature_names(self);
    nb::object features =
        pd().attr("DataFrame")(stats, "columns"_a = nb::object(names)[nb::slice(nb::int_(2), none(), none())]);
    return pd().attr("concat")(nb::make_tuple(pd().attr("DataFrame")(keys), features), "axis"_a = 1);
}

// Replaces the version of TransformerMixin, which gives y to fit but not to transform, so that the
// keys would be lost.
static nb::object stats_fit_transform(nb::object self, nb::object X, nb::object y) {
    return self.attr("fit")(X, y).attr("transform")(X, y);
}

// Works before fit too, since the names depend on the parameters alone.
static nb::object get_feature_names(nb::object self) {
    return feature_names(self);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});

    Class(m, "SimpleSummaryStats", {global("TransformerMixin"), global("BaseEstimator")},
          "Rolling-window summary statistics of a sensor table, per asset.\n\n"
          "For every key (an asset and a point in time) the features are the mean, standard deviation,\n"
          "minimum and maximum of each sensor column over the asset's readings in the trailing window\n"
          "(time[s] - rolling_window_size, time[s]], where s is the asset's last reading at or before the\n"
          "key's time; missing values are skipped. The keys are the rows of y when y is a table with the\n"
          "columns \"asset_id\" and \"datetime\" (its other columns are not read), else the readings of X.\n"
          "The output is a DataFrame: \"asset_id\", \"datetime\" (date-time values), then\n"
          "\"<column>_<statistic>\" per sensor column and statistic (mean, std, min, max), with the words\n"
          "asset_id, datetime and target_label spelled with a hyphen inside feature names.\n\n"
          "Parameters\n----------\n"
          "asset_id_column : column name, default=None\n"
          "sensor_feature_columns : list of column names, default=None\n"
          "sensor_datetime_column : column name, default=None\n"
          "sensor_datetime_format : str, default=None\n    Format of time texts (None: pandas reads them as it can).\n"
          "rolling_window_size : str or Timedelta, default=\"6D\"\n    Length of the trailing window.")
        .def_init({"self", arg("asset_id_column") = none(), arg("sensor_feature_columns") = none(),
                   arg("sensor_datetime_column") = none(), arg("sensor_datetime_format") = none(),
                   arg("rolling_window_size") = "6D"})
        .def("_update_param", update_param, {"self", "name", "value"},
             "Set the parameter `name` to `value`; returns self.")
        .def("fit", stats_fit, {"self", "X", arg("y") = none()}, "Check the sensor table's columns; returns self.")
        .def("transform", stats_transform, {"self", "X", arg("y") = none()},
             "The features of the sensor table X at the keys of y (or at every reading of X).")
        .def("fit_transform", stats_fit_transform, {"self", "X", arg("y") = none()},
             "fit(X, y).transform(X, y): the keys of y are kept for the features.")
        .def("get_feature_names", get_feature_names, {"self"},
             "Names of the output columns, in column order (the two key columns first).")
        .finish();
}
