// Bounds of network transfers and of loads from files, from the core library's settings
// (velora_ts_libs.deps.tarsel_core.toolkit.settings, read at every call).
#pragma once

#include "support/velora.h"

#include <functional>
#include <memory>

namespace velora {

/// The core library's settings object.
nb::object core_settings();

/// settings.<name> as a float; TypeError "settings.<name> must be a number, got <repr>" otherwise.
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
/// that it ends by `deadline` (transfer_timed_out otherwise) and decoded by BodyDecoder; a body
/// that decodes to more than max_answer_bytes is refused (ValueError "<what> holds more than
/// max_answer_bytes (<n> bytes)"). The response is closed.
nb::object read_body(nb::handle response, double deadline, const std::string& what);

/// A body decoded by its Content-Encoding: None, "" or "identity" as received; "gzip", "x-gzip"
/// (one or more members) or "deflate" inflated in pieces of at most 1 MiB, so a small chunk
/// that names gigabytes is never decoded at once; anything else is refused with ValueError.
class BodyDecoder {
  public:
    explicit BodyDecoder(nb::handle encoding);
    using Sink = std::function<void(nb::handle piece)>;
    /// Hands the decoded pieces of `chunk` to `sink`, in order.
    void feed(nb::handle chunk, const Sink& sink);
    /// Hands what the decoder still holds to `sink`.
    void finish(const Sink& sink);
    /// Whether the encoded stream ended complete (always true for an identity body).
    bool complete() const;

  private:
    nb::object z_;  // zlib decompressobj, or invalid for identity
    bool gzip_ = false;
    nb::object new_inflater() const;
};

/// The announced length of a body from its Content-Length value: None for None, else a
/// non-negative decimal count; any other value is refused with ValueError naming it.
nb::object content_length(nb::handle value);

/// Arms a watch on the calling thread: once `deadline` (a time.monotonic() value) passes, the
/// thread gets an exception at its next Python step wherever it waits (a status line, headers,
/// redirects or a body that trickle, endless "100 Continue" answers), so that no transfer outlasts
/// it. stop() (or the destructor) disarms it and drops an exception not yet delivered.
class DeadlineWatch {
  public:
    explicit DeadlineWatch(double deadline);
    ~DeadlineWatch();
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;
    /// Whether `e` is this watch's exception.
    bool caught(const nb::python_error& e) const;
    void stop();

  private:
    struct State;
    std::shared_ptr<State> state_;
    nb::object timer_;
};

/// body() under a DeadlineWatch: when the deadline passes first, timed_out() raises the caller's
/// error in place of the watch's exception.
template <class Body>
auto within_deadline(double deadline, const std::function<void()>& timed_out, Body&& body) -> decltype(body()) {
    DeadlineWatch watch(deadline);
    try {
        return body();
    } catch (nb::python_error& e) {
        if (!watch.caught(e)) throw;
    }
    watch.stop();
    timed_out();
    raise(PyExc_TimeoutError, "The transfer did not complete within its deadline");
}

/// The bytes of the bzip2 file at `path` (one or more streams), decompressed within the bounds
/// of an archive entry: at most max_entry_bytes, and above 1 MiB at most max_entry_ratio times
/// the compressed bytes read so far. Past a bound: ValueError "Refusing to load <what>: ...",
/// raised before more than a bounded piece past it is decompressed. A file that is not bzip2
/// raises the decompressor's OSError, one that ends inside a stream EOFError (as bz2.open does).
nb::object read_bz2_bounded(nb::handle path, const std::string& what);

}  // namespace velora
