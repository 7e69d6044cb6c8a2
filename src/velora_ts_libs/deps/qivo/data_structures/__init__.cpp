// Data structures of the time-series engine: observations, the engine context, the list
// bridge and the time-series class. Importing the package loads all of them (they are
// small), so `velora_ts_libs.deps.qivo.data_structures.time_series.TimeSeries.TimeSeries`
// is reachable by attributes once the package is imported.
#include "support/velora.h"

using namespace velora;

namespace {

void observation_init(nb::object self, nb::object context, nb::object time_tick, nb::object value) {
    nb::setattr(self, "_tsc", context);
    nb::setattr(self, "time_tick", time_tick);
    nb::setattr(self, "value", value);
}

nb::object get_time_tick(nb::object self) {
    return self.attr("time_tick");
}
nb::object get_value(nb::object self) {
    return self.attr("value");
}

nb::object observation_repr(nb::object self) {
    return nb::str("Observation(time_tick={!r}, value={!r})")
        .attr("format")(self.attr("time_tick"), self.attr("value"));
}

bool observation_eq(nb::object self, nb::object other) {
    if (!is_instance(other, global("Observation"))) return false;
    return eq(self.attr("time_tick"), other.attr("time_tick")) && eq(self.attr("value"), other.attr("value"));
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Data structures of the time-series engine."));
    Class(m, "Observation", {}, "One value of a series at one time tick.")
        .def("__init__", observation_init, {"self", "context", "time_tick", "value"})
        .def("getTimeTick", get_time_tick, {"self"}, "The time tick of the observation.")
        .def("getValue", get_value, {"self"}, "The value of the observation.")
        .def("__repr__", observation_repr, {"self"})
        .def("__eq__", observation_eq, {"self", "other"})
        .attr("__hash__", none())
        .finish();
    m.import("velora_ts_libs.deps.qivo.data_structures.context");
    m.import("velora_ts_libs.deps.qivo.data_structures.java_bridge");
    m.import("velora_ts_libs.deps.qivo.data_structures.time_series.TimeSeries");
}
