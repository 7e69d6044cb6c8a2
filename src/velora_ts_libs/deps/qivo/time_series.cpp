// Construction of engine time series from pandas frames. The module itself is callable:
// `velora_ts_libs.deps.qivo.time_series(frame, ...)` and
// `from velora_ts_libs.deps.qivo.time_series import time_series` both build a series.
#include "support/velora.h"

using namespace velora;

namespace {

/// time_series(data, ts_column=None, value_column=None): a TimeSeries of the rows of `data`,
/// ordered by time (ties keep their order). Without ts_column the row positions are the times;
/// without value_column every other column is a value column.
nb::object time_series(nb::object data, nb::object ts_column, nb::object value_column) {
    nb::module_ pd = nb::module_::import_("pandas");
    nb::module_ np = nb::module_::import_("numpy");
    if (!is_instance(data, pd.attr("DataFrame"))) raise(PyExc_TypeError, "time_series expects a pandas DataFrame");
    nb::list names;
    if (value_column.is_none()) {
        for (nb::handle c : data.attr("columns"))
            if (ts_column.is_none() || !eq(c, ts_column)) names.append(c);
    } else if (is_list(value_column) || is_tuple(value_column)) {
        for (nb::handle c : value_column) names.append(c);
    } else {
        names.append(value_column);
    }
    nb::object times = ts_column.is_none() ? np.attr("arange")(nb::len(data)) : data[ts_column].attr("to_numpy")();
    nb::object order = np.attr("argsort")(times, nb::arg("kind") = "stable");
    auto frozen = [&](nb::object column) {
        nb::object a = np.attr("array")(column[order]);
        a.attr("setflags")(nb::arg("write") = false);
        return a;
    };
    nb::list values;
    for (nb::handle c : names) {
        if (eq(c, nb::str("timestamp"))) raise(PyExc_ValueError, "a value column cannot be named 'timestamp'");
        values.append(frozen(data[c].attr("to_numpy")()));
    }
    nb::object handle = global("SeriesHandle")(frozen(times), values, names);
    nb::object context = import_name("velora_ts_libs.deps.qivo.data_structures.context", "get_or_create")();
    return global("TimeSeries")(context, handle);
}

/// The module is callable as time_series() itself.
nb::object module_call(nb::object, nb::tuple args, nb::dict kwargs) {
    return global("time_series")(*args, **kwargs);
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Time series of the engine and their construction from data frames."));
    m.import_from("velora_ts_libs.deps.qivo.data_structures.time_series.TimeSeries", {"SeriesHandle", "TimeSeries"});
    m.def("time_series", time_series, {"data", arg("ts_column") = none(), arg("value_column") = none()},
          "Build a TimeSeries from a pandas DataFrame.\n\n"
          "Parameters\n----------\n"
          "data : pandas.DataFrame, one row per observation.\n"
          "ts_column : name of the time-stamp column; None takes the row positions as times.\n"
          "value_column : name or list of names of the value columns; None takes all other columns.");
    // A module whose class has __call__: calling the module calls time_series().
    nb::object module_type = nb::module_::import_("types").attr("ModuleType");
    nb::dict ns;
    ns["__call__"] = function("__call__", module_call, {"self", varargs("args"), varkw("kwargs")}, nullptr,
                              "CallableModule.__call__");
    ns["__module__"] = nb::str(m.name());
    ns["__slots__"] = nb::tuple();
    nb::object cls = global("type")("CallableModule", nb::make_tuple(module_type), ns);
    nb::setattr(m.ptr(), "__class__", cls);
}
