// The core library's toolkit: channel loggers (`tekr`), the error handler, version checks and
// `settings`, the bounds every network transfer, model load and repository commit keeps.
#include "support/velora.h"

#include <cctype>

using namespace velora;

/// True for a dotted version of decimal numbers ("0.0.5", "1.2"); False for anything else, None included.
static bool isvalidversion(nb::object text) {
    if (!nb::isinstance<nb::str>(text)) return false;
    std::string s = nb::cast<std::string>(text);
    if (s.empty()) return false;
    bool digit_seen = false;
    for (char c : s) {
        if (std::isdigit((unsigned char)c)) {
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
    // Read at the time of each call: a change applies to the next request, load or commit.
    nb::object settings = nb::module_::import_("types").attr("SimpleNamespace")(
        nb::arg("connect_timeout") = 10.0,                // seconds to open a connection
        nb::arg("read_timeout") = 120.0,                  // seconds one read may wait for data
        nb::arg("transfer_timeout") = 3600.0,             // seconds one whole request or download may take
        nb::arg("max_config_bytes") = 32 << 20,           // config.json of a model archive
        nb::arg("max_entry_bytes") = (long long)1 << 31,  // one entry read from a model archive
        nb::arg("max_entry_ratio") = 100,                 // its size over its compressed size (above 1 MiB)
        nb::arg("max_archive_entries") = 100000,          // entries a model archive may declare
        nb::arg("max_answer_bytes") = 64 << 20,           // a decoded file list, listing or error answer
        nb::arg("max_record_bytes") = 1 << 16,            // one commit record of a repository
        nb::arg("lock_timeout") = 120.0,                  // seconds a commit waits for the repository's lock
        nb::arg("lock_lease") = 60.0,                     // seconds a store's lock lasts unless its holder renews it
        nb::arg("stale_after") = 600.0);                  // seconds after which an unowned temporary file is stale
    m.set("settings", settings);
    m.def("isvalidversion", isvalidversion, {"text"},
          "Whether `text` is a dotted version of decimal numbers such as \"0.0.5\" (False for None).");
}
