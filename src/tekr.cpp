// The channel logger under its own top-level name: the same functions as
// velora_ts_libs.deps.tarsel_core.toolkit.tekr.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit.tekr", {"DEBUG2", "use_channel", "logged_function"});
}
