// The engine's time series: its context and a handle holding the time stamps and one
// array per value column, in time order.
#include "support/velora.h"

using namespace velora;

namespace {

void handle_init(nb::object self, nb::object times, nb::object values, nb::object names) {
    nb::setattr(self, "times", times);
    // The tuple fixes which columns the series has, but the arrays inside are shared with the
    // caller, not copied.
    nb::setattr(self, "values", nb::tuple(values));
    nb::setattr(self, "names", nb::tuple(names));
}

Py_ssize_t handle_len(nb::object self) {
    // Only the time stamps are counted, so the number of value columns plays no part.
    return (Py_ssize_t)nb::len(nb::object(self.attr("times")));
}

void ts_init(nb::object self, nb::object context, nb::object j_ts) {
    nb::setattr(self, "_tsc", context);
    nb::setattr(self, "_j_ts", j_ts);
}

/// The observations as a new frame: column "timestamp" first, then the value columns.
nb::object ts_to_df(nb::object self, nb::object convert_dates) {
    nb::module_ pd = nb::module_::import_("pandas");
    nb::object h = self.attr("_j_ts");
    nb::object times = h.attr("times");
    // Kind "M" is numpy's datetime64, which needs no conversion. Other stamps are read as
    // milliseconds, so 86400000 becomes 1970-01-02. Only the local variable is rebound; the handle
    // keeps its original stamps.
    if (truthy(convert_dates) && nb::cast<std::string>(times.attr("dtype").attr("kind")) != "M")
        times = pd.attr("to_datetime")(times, nb::arg("unit") = "ms");
    nb::dict columns;
    // Inserted before the value columns because the frame takes its column order from the dict.
    columns["timestamp"] = times;
    nb::tuple values(nb::object(h.attr("values"))), names(nb::object(h.attr("names")));
    // The loop below indexes names by the count of values: 3 arrays with 2 names would read past
    // the end, and surplus names would go unnoticed.
    if (values.size() != names.size())
        raise(PyExc_ValueError, "the series has " + std::to_string(values.size()) + " value columns but " +
                                    std::to_string(names.size()) + " names");
    for (std::size_t c = 0; c < values.size(); ++c) columns[names[c]] = values[c];
    // With the copy, edits to the returned frame cannot reach the arrays held by the handle.
    return pd.attr("DataFrame")(columns, nb::arg("copy") = true);
}

Py_ssize_t ts_len(nb::object self) {
    // Goes through the handle's own __len__, so the result is the number of observations.
    return (Py_ssize_t)nb::len(nb::object(self.attr("_j_ts")));
}

nb::object ts_repr(nb::object self) {
    nb::object h = self.attr("_j_ts");
    return nb::str("TimeSeries(observations={}, values={})").attr("format")(nb::len(h), to_list(h.attr("names")));
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("The time-series class of the engine."));
    Class(m, "SeriesHandle", {},
          "The engine's own form of a series: `times` (1-D array, ascending), `values` (one "
          "1-D array per value column) and `names` (the value columns' labels).")
        .def("__init__", handle_init, {"self", "times", "values", "names"})
        .def("__len__", handle_len, {"self"})
        .finish();
    Class(m, "TimeSeries", {}, "A series of time-stamped observations of one or more values.")
        .def("__init__", ts_init, {"self", "context", "j_ts"})
        .def("to_df", ts_to_df, {"self", arg("convert_dates") = false},
             "The series as a pandas DataFrame: time stamps in column 'timestamp', values in the "
             "other columns, one row per observation. convert_dates turns numeric time stamps "
             "(milliseconds since the epoch) into dates.")
        .def("__len__", ts_len, {"self"})
        .def("__repr__", ts_repr, {"self"})
        .finish();
}
