// Bounds of network transfers, from the core library's settings
// (velora_ts_libs.deps.tarsel_core.toolkit.settings, read at every call).
#pragma once

#include "support/velora.h"

namespace velora {

/// The core library's settings object.
nb::object core_settings();

/// settings.<name> as a float.
double setting(const char* name);

/// (connect_timeout, read_timeout): the `timeout` of a request through requests.
nb::object request_timeouts();

/// time.monotonic() + transfer_timeout: the deadline of a transfer that starts now.
double transfer_deadline();

/// Whether time.monotonic() is past `deadline`.
bool past(double deadline);

/// Raises requests' Timeout: "<what> did not complete within transfer_timeout (<n> s)".
[[noreturn]] void transfer_timed_out(const std::string& what);

/// The whole (decoded) body of a streamed requests response, read in pieces as they arrive so
/// that it ends by `deadline` (transfer_timed_out otherwise); the response is closed.
nb::object read_body(nb::handle response, double deadline, const std::string& what);

}  // namespace velora
