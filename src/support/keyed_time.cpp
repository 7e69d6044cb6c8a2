/*
 * Turns the key columns of tables into int64 data with pandas. Both group columns are coded as one
 * series, which makes their codes comparable. Time stamps and durations are both brought to
 * nanoseconds, so they can be added and compared as plain integers.
 */
#include "support/keyed_time.h"

using namespace nanobind::literals;

namespace velora {

namespace {

nb::object pandas() {
    return nb::module_::import_("pandas");
}

}  // namespace

std::pair<nb::object, nb::object> joint_codes(nb::handle a, nb::handle b) {
    nb::object pd = pandas(), np = numpy();
    nb::object sa = pd.attr("Series")(np.attr("asarray")(a)), sb = pd.attr("Series")(np.attr("asarray")(b));
    nb::object both = pd.attr("concat")(nb::make_tuple(sa, sb), "ignore_index"_a = true);
    nb::object codes = np.attr("asarray")(pd.attr("factorize")(both)[0], "dtype"_a = np.attr("int64"));
    Py_ssize_t n = PyObject_Length(sa.ptr());
    if (n < 0) throw nb::python_error();
    // With three values in `a` and two in `b`, n is 3: codes[:3] belong to `a`, codes[3:] to `b`.
    return {codes[nb::slice(nb::none(), nb::int_(n), nb::none())],
            codes[nb::slice(nb::int_(n), nb::none(), nb::none())]};
}

nb::object epoch_nanoseconds(nb::handle column) {
    nb::object pd = pandas(), np = numpy();
    nb::object times = pd.attr("DatetimeIndex")(pd.attr("to_datetime")(np.attr("asarray")(column)));
    // asi8 counts in the index's own resolution, so the conversion to ns has to come first.
    return np.attr("ascontiguousarray")(times.attr("as_unit")("ns").attr("asi8"));
}

std::int64_t duration_nanoseconds(nb::handle duration) {
    return nb::cast<std::int64_t>(pandas().attr("Timedelta")(duration).attr("value"));
}

}  // namespace velora
