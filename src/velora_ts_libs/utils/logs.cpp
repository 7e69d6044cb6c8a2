// The package logger.
#include "support/velora.h"

using namespace velora;

// Binds tslogger to Python's logger named velora_ts_libs, adding no handler or level.
VELORA_MODULE(m) {
    m.import("logging");
    m.set("tslogger", global("logging").attr("getLogger")("velora_ts_libs"));
}
