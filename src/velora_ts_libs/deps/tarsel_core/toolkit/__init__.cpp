// The core library's toolkit: channel loggers (`tekr`), the error handler and version checks.
#include "support/velora.h"

#include <cctype>

using namespace velora;

/// True for a dotted version of decimal numbers ("0.0.5", "1.2"); False for anything else, None included.
static bool isvalidversion(nb::object text) {
    if (!nb::isinstance<nb::str>(text))
        return false;
    std::string s = nb::cast<std::string>(text);
    if (s.empty())
        return false;
    bool digit_seen = false;
    for (char c : s) {
        if (std::isdigit((unsigned char) c)) {
            digit_seen = true;
        } else if (c == '.' && digit_seen) {
            digit_seen = false;
        } else {
            return false;
        }
    }
    return digit_seen;
}

VELORA_MODULE(m) {
    m.set("tekr", nb::module_::import_("velora_ts_libs.deps.tarsel_core.toolkit.tekr"));
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit.tekr", {"logged_function"});
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit.errors", {"error_handler"});
    m.def("isvalidversion", isvalidversion, {"text"},
          "Whether `text` is a dotted version of decimal numbers such as \"0.0.5\" (False for None).");
}
