// The core library: saveable models (`ModuleBase`, `load`) and the `block` / `workflow`
// registration decorators.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.tarsel_core.module_base", {"ModuleBase", "block", "workflow", "load"});
}
