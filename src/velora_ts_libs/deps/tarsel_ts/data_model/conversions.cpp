// Kinds of series the block library converts inputs into.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import("enum");
    nb::list members;
    members.append(nb::make_tuple("SINGLE", "single"));  // one series: rows are time steps, columns variables
    members.append(nb::make_tuple("MULTI", "multi"));    // several series stacked, told apart by a key column
    m.set("TimeSeriesType", global("enum").attr("Enum")("TimeSeriesType", members, nb::arg("module") = m.name(),
                                                        nb::arg("qualname") = "TimeSeriesType"));
}
