// Bounds of network transfers (see transfer.h).
#include "support/transfer.h"

namespace velora {

nb::object core_settings() {
    return nb::module_::import_("velora_ts_libs.deps.tarsel_core.toolkit").attr("settings");
}

double setting(const char* name) {
    return nb::cast<double>(nb::float_(core_settings().attr(name)));
}

nb::object request_timeouts() {
    return nb::make_tuple(setting("connect_timeout"), setting("read_timeout"));
}

static double monotonic() {
    return nb::cast<double>(nb::module_::import_("time").attr("monotonic")());
}

double transfer_deadline() {
    return monotonic() + setting("transfer_timeout");
}

bool past(double deadline) {
    return monotonic() > deadline;
}

void transfer_timed_out(const std::string& what) {
    nb::object timeout = nb::module_::import_("requests").attr("Timeout");
    raise(timeout, nb::str(nb::str("{} did not complete within transfer_timeout ({} s)")
                               .attr("format")(what.c_str(), setting("transfer_timeout"))));
}

nb::object read_body(nb::handle response, double deadline, const std::string& what) {
    nb::object raw = response.attr("raw");
    // read1 hands over what has arrived (urllib3 2); read waits for the whole piece.
    nb::object read = nb::hasattr(raw, "read1") ? raw.attr("read1") : raw.attr("read");
    nb::list pieces;
    try {
        for (;;) {
            if (past(deadline)) transfer_timed_out(what);
            nb::object piece = read(65536, nb::arg("decode_content") = true);
            if (nb::len(piece) == 0) break;
            pieces.append(piece);
        }
    } catch (...) {
        response.attr("close")();
        throw;
    }
    response.attr("close")();
    return nb::bytes("").attr("join")(pieces);
}

}  // namespace velora
