// Time series of the engine: a frame of observations with a time-stamp column,
// built from a caller's pandas frame by time_series().
#include "support/velora.h"

using namespace velora;

namespace {

/// frame[key] = value while a reference to the frame is held, as in Python code
/// (pandas reads the reference count to tell a frame from a temporary).
void set_column(nb::handle frame, nb::handle key, nb::handle value) {
    nb::object held = nb::borrow(frame);
    nb::object setitem = held.attr("__setitem__");
    setitem(key, value);
}

nb::object ts_init(nb::object self, nb::object frame, nb::object ts_column, nb::object value_column) {
    nb::setattr(self, "_frame", frame);
    nb::setattr(self, "ts_column", ts_column);
    nb::setattr(self, "value_column", value_column);
    return nb::none();
}

/// The observations as a new frame: column "timestamp" first, then the value columns.
nb::object ts_to_df(nb::object self) { return self.attr("_frame").attr("copy")(); }

Py_ssize_t ts_len(nb::object self) { return (Py_ssize_t) nb::len(nb::object(self.attr("_frame"))); }

nb::object ts_repr(nb::object self) {
    nb::object frame = self.attr("_frame");
    nb::list cols = nb::list(frame.attr("columns"));
    return nb::str("TimeSeries(observations={}, values={})").attr("format")(nb::len(frame),
                                                                        nb::object(cols)[nb::slice(nb::int_(1), nb::none(), nb::none())]);
}

/// time_series(data, ts_column=None, value_column=None): a TimeSeries of the rows of `data`,
/// ordered by time (ties keep their order). Without ts_column the row positions are the times;
/// without value_column every other column is a value column.
nb::object time_series(nb::object data, nb::object ts_column, nb::object value_column) {
    nb::module_ pd = nb::module_::import_("pandas");
    if (!is_instance(data, pd.attr("DataFrame")))
        raise(PyExc_TypeError, "time_series expects a pandas DataFrame");
    nb::list values;
    if (value_column.is_none()) {
        for (nb::handle c : data.attr("columns"))
            if (ts_column.is_none() || !eq(c, ts_column))
                values.append(c);
    } else if (is_list(value_column) || PyTuple_Check(value_column.ptr())) {
        for (nb::handle c : value_column)
            values.append(c);
    } else {
        values.append(value_column);
    }
    nb::object frame = pd.attr("DataFrame")();
    nb::object times;
    if (ts_column.is_none())
        times = nb::module_::import_("numpy").attr("arange")(nb::len(data));
    else
        times = data[ts_column].attr("to_numpy")();
    set_column(frame, nb::str("timestamp"), times);
    for (nb::handle c : values) {
        if (eq(c, nb::str("timestamp")))
            raise(PyExc_ValueError, "a value column cannot be named 'timestamp'");
        set_column(frame, c, data[c].attr("to_numpy")());
    }
    frame = frame.attr("sort_values")("timestamp", nb::arg("kind") = "stable")
                 .attr("reset_index")(nb::arg("drop") = true);
    return global("TimeSeries")(frame, ts_column, value_column.is_none() ? nb::object(values)
                                                                         : value_column);
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Time series of the engine and their construction from data frames."));
    Class(m, "TimeSeries", {}, "A series of time-stamped observations of one or more values.")
        .def("__init__", ts_init, {"self", "frame", arg("ts_column") = none(), arg("value_column") = none()})
        .def("to_df", ts_to_df, {"self"},
             "The series as a pandas DataFrame: time stamps in column 'timestamp', values in the "
             "other columns, one row per observation.")
        .def("__len__", ts_len, {"self"})
        .def("__repr__", ts_repr, {"self"})
        .finish();
    m.def("time_series", time_series, {"data", arg("ts_column") = none(), arg("value_column") = none()},
          "Build a TimeSeries from a pandas DataFrame.\n\n"
          "Parameters\n----------\n"
          "data : pandas.DataFrame, one row per observation.\n"
          "ts_column : name of the time-stamp column; None takes the row positions as times.\n"
          "value_column : name or list of names of the value columns; None takes all other columns.");
}
