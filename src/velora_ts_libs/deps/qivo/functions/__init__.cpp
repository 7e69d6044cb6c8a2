// Functions of the time-series engine that turn one series into another.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    // Loaded with the package, so `qivo.functions.segmenters.regression` is an attribute path.
    m.set("segmenters", nb::module_::import_("velora_ts_libs.deps.qivo.functions.segmenters"));
}
