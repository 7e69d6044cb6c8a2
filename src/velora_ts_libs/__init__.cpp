// The package itself: it carries its build configuration as `lib_config`, so code
// that finds the package in sys.modules can read the library version from it.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.set("lib_config", nb::module_::import_("velora_ts_libs.lib_config"));
}
