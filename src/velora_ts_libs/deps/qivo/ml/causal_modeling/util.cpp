// Conversions between engine time series, numpy arrays and pandas frames.
#include "support/velora.h"

using namespace velora;

namespace {

/// (values [n, k], times [n]) of an engine series.
nb::object timeseries_to_numpy(nb::object series) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object h = series.attr("_j_ts");
    nb::tuple values(nb::object(h.attr("values")));
    std::size_t n = nb::len(nb::object(h.attr("times")));
    nb::object matrix = nb::len(values) ? np.attr("column_stack")(values) : np.attr("empty")(nb::make_tuple(n, 0));
    return nb::make_tuple(matrix, np.attr("array")(h.attr("times")));
}

/// A frame with the time stamps first (under time_column_name), then the value columns:
/// "value" for one-dimensional data, "value_0", "value_1", ... for the columns of 2-D data.
nb::object numpy_to_dataframe(nb::object data, nb::object timestamps, nb::object time_column_name) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object a = np.attr("asarray")(data);
    std::size_t ndim = nb::cast<std::size_t>(a.attr("ndim"));
    if (ndim == 0 || ndim > 2) raise(PyExc_ValueError, "numpy_to_dataframe takes one- or two-dimensional data");
    std::size_t n = nb::len(a);
    if (timestamps.is_none()) timestamps = np.attr("arange")(n);
    if (nb::len(timestamps) != n) raise(PyExc_ValueError, "data and timestamps differ in length");
    nb::dict columns;
    columns[time_column_name] = np.attr("asarray")(timestamps);
    if (ndim == 1) {
        columns["value"] = a;
    } else {
        std::size_t k = nb::cast<std::size_t>(a.attr("shape")[nb::int_(1)]);
        for (std::size_t c = 0; c < k; ++c)
            columns[nb::str(("value_" + std::to_string(c)).c_str())] = a[nb::make_tuple(all_rows(), nb::int_(c))];
    }
    return nb::module_::import_("pandas").attr("DataFrame")(columns, nb::arg("copy") = true);
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Conversions between engine time series, numpy arrays and pandas frames."));
    m.def("timeseries_to_numpy", timeseries_to_numpy, {"series"},
          "The values (array [n, k], one column per value column) and the time stamps (array [n]) "
          "of an engine series.");
    m.def("numpy_to_dataframe", numpy_to_dataframe,
          {"data", arg("timestamps") = none(), arg("time_column_name") = "timestamp"},
          "A pandas DataFrame of data ([n] or [n, k]) and its time stamps ([n], default 0 .. n-1), "
          "the time stamps first under time_column_name.");
}
