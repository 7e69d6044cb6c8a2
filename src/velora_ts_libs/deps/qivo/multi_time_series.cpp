// Several series of the engine keyed by an identifier, built from one long frame by
// multi_time_series(): the rows of each key become one series of the engine's time_series().
#include "support/velora.h"

using namespace velora;

namespace {

// Splits a long frame into one engine series per key and wraps the result in a mapping-like
// object. multi_time_series() groups the rows, passes each group to the engine's time_series() and
// hands the finished dict to MultiTimeSeries, whose methods read the one dict held in `_series`.
// The constructor copies that dict, so keys added to the caller's mapping later do not appear,
// while the series objects are shared. Listing, iteration and to_df() follow the dict's insertion
// order.
void mts_init(nb::object self, nb::object series) {
    nb::setattr(self, "_series", global("dict")(series));
}

nb::object mts_keys(nb::object self) {
    return nb::list(nb::object(self.attr("_series")));
}
nb::object mts_getitem(nb::object self, nb::object key) {
    return self.attr("_series")[key];
}
Py_ssize_t mts_len(nb::object self) {
    return (Py_ssize_t)nb::len(nb::object(self.attr("_series")));
}
nb::object mts_iter(nb::object self) {
    return nb::iter(self.attr("_series"));
}
bool mts_contains(nb::object self, nb::object key) {
    return contains(self.attr("_series"), key);
}

/// One long frame: column "key", then the columns of each series' to_df(), keys in order.
nb::object mts_to_df(nb::object self) {
    nb::object pd = nb::module_::import_("pandas");
    nb::list frames;
    nb::object series = self.attr("_series");
    for (nb::handle key : series) {
        nb::object frame = series[key].attr("to_df")();
        // The single key is repeated on every row of the frame; pandas raises ValueError if the
        // frame already has a column named "key".
        frame.attr("insert")(0, "key", key);
        frames.append(frame);
    }
    // pandas refuses to concatenate an empty list, so a collection without series gets an empty
    // frame.
    if (nb::len(frames) == 0) return pd.attr("DataFrame")(nb::arg("columns") = nb::make_tuple("key", "timestamp"));
    // Renumbers the rows from 0 across all series instead of repeating each frame's own index.
    return pd.attr("concat")(frames, nb::arg("ignore_index") = true);
}

nb::object mts_repr(nb::object self) {
    return nb::str("MultiTimeSeries(keys={})").attr("format")(nb::list(nb::object(self.attr("_series"))));
}

/// multi_time_series(data, key_column, ts_column=None, value_column=None)
nb::object multi_time_series(nb::object data, nb::object key_column, nb::object ts_column, nb::object value_column) {
    nb::object pd = nb::module_::import_("pandas");
    if (!is_instance(data, pd.attr("DataFrame")))
        raise(PyExc_TypeError, "multi_time_series expects a pandas DataFrame");
    nb::object make = import_name("velora_ts_libs.deps.qivo.time_series", "time_series");
    nb::list values;
    // The list is worked out here because time_series() would leave out only the time column and
    // take the key as a value column. Columns id, t, a, b with key id and time t give [a, b].
    if (value_column.is_none()) {
        for (nb::handle c : data.attr("columns"))
            if (!eq(c, key_column) && (ts_column.is_none() || !eq(c, ts_column))) values.append(c);
    }
    nb::dict series;
    // Without sorting, keys come in order of first appearance: rows b, a, b give b, then a. By
    // default pandas leaves out rows whose key is missing.
    nb::object groups = data.attr("groupby")(key_column, nb::arg("sort") = false);
    for (nb::handle item : groups) {
        nb::object key = item[0], rows = item[1].attr("reset_index")(nb::arg("drop") = true);
        // time_series() orders the rows by time, so groups may arrive unsorted. Without a time
        // column, positions count within each key: rows b, a, b give b the times 0, 1 and a the
        // time 0.
        series[key] = make(rows, ts_column, value_column.is_none() ? nb::object(values) : value_column);
    }
    return global("MultiTimeSeries")(series);
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Collections of engine time series keyed by an identifier."));
    Class(m, "MultiTimeSeries", {}, "Engine time series keyed by an identifier, in order of first appearance.")
        .def("__init__", mts_init, {"self", "series"})
        .def("keys", mts_keys, {"self"}, "The keys, in order.")
        .def("__getitem__", mts_getitem, {"self", "key"})
        .def("__len__", mts_len, {"self"})
        .def("__iter__", mts_iter, {"self"})
        .def("__contains__", mts_contains, {"self", "key"})
        .def("to_df", mts_to_df, {"self"},
             "All series as one frame: column 'key', then 'timestamp' and the value columns.")
        .def("__repr__", mts_repr, {"self"})
        .finish();
    m.def("multi_time_series", multi_time_series,
          {"data", "key_column", arg("ts_column") = none(), arg("value_column") = none()},
          "Build a MultiTimeSeries from a long pandas DataFrame.\n\n"
          "Parameters\n----------\n"
          "data : pandas.DataFrame, one row per observation of one key.\n"
          "key_column : name of the column that tells the series apart.\n"
          "ts_column : name of the time-stamp column; None takes each key's row positions as times.\n"
          "value_column : name or list of names of the value columns; None takes all other columns.");
}
