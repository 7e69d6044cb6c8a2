// Bounds of network transfers and of loads from files (see transfer.h).
#include "support/transfer.h"

#include "support/files.h"

#include <algorithm>

namespace velora {

nb::object core_settings() {
    return imported_module("velora_ts_libs.deps.tarsel_core.toolkit").attr("settings");
}

double setting(const char* name) {
    nb::object value = core_settings().attr(name);
    if (!is_number(value))
        raise(PyExc_TypeError, std::string("settings.") + name + " must be a number, got " + repr_string(value));
    return to_double(value);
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

// ---- bodies ---------------------------------------------------------------------------

static const long long kPieceBytes = 1 << 20;  // decoded per decompressor call

BodyDecoder::BodyDecoder(nb::handle encoding) {
    if (!encoding.is_valid() || encoding.is_none()) return;
    std::string e = nb::cast<std::string>(nb::str(encoding).attr("strip")().attr("lower")());
    if (e.empty() || e == "identity") return;
    if (e != "gzip" && e != "x-gzip" && e != "deflate")
        raise(PyExc_ValueError, "Cannot decode a body with Content-Encoding '" + e + "'");
    gzip_ = e != "deflate";
    z_ = new_inflater();
}

nb::object BodyDecoder::new_inflater() const {
    return nb::module_::import_("zlib").attr("decompressobj")(32 + 15);  // gzip or zlib header
}

void BodyDecoder::feed(nb::handle chunk, const Sink& sink) {
    if (!z_.is_valid()) {
        if (nb::len(chunk)) sink(chunk);
        return;
    }
    nb::object input = nb::borrow(chunk);
    while (nb::len(input) > 0) {
        if (truthy(z_.attr("eof"))) {
            if (!gzip_) return;  // bytes after a deflate stream are not part of the body
            z_ = new_inflater();  // the next gzip member
        }
        nb::object piece = z_.attr("decompress")(input, kPieceBytes);
        if (nb::len(piece)) sink(piece);
        input = truthy(z_.attr("eof")) ? z_.attr("unused_data") : z_.attr("unconsumed_tail");
    }
}

void BodyDecoder::finish(const Sink& sink) {
    if (!z_.is_valid()) return;
    // Input is all consumed: what the inflater holds back is at most one match long.
    for (;;) {
        nb::object piece = z_.attr("decompress")(nb::bytes(""), kPieceBytes);
        if (nb::len(piece) == 0) break;
        sink(piece);
    }
}

bool BodyDecoder::complete() const {
    return !z_.is_valid() || truthy(z_.attr("eof"));
}

nb::object content_length(nb::handle value) {
    if (value.is_none()) return nb::none();
    std::string text = nb::cast<std::string>(nb::str(value).attr("strip")());
    bool digits = !text.empty() && text.size() <= 18;
    for (char c : text) digits = digits && c >= '0' && c <= '9';
    if (!digits) raise(PyExc_ValueError, "The answer's Content-Length " + repr_string(value) + " is not a byte count");
    return nb::int_(std::stoll(text));
}

nb::object read_body(nb::handle response, double deadline, const std::string& what) {
    nb::object raw = response.attr("raw");
    // read1 hands over what has arrived (urllib3 2); read waits for the whole piece.
    nb::object read = nb::hasattr(raw, "read1") ? raw.attr("read1") : raw.attr("read");
    nb::list pieces;
    double size = 0, most = setting("max_answer_bytes");
    BodyDecoder::Sink keep_piece = [&](nb::handle piece) {
        size += (double)nb::len(piece);
        if (size > most)
            raise(PyExc_ValueError,
                  what + " holds more than max_answer_bytes (" + std::to_string((long long)most) + " bytes)");
        pieces.append(piece);
    };
    try {
        nb::object headers = nb::getattr(response, "headers", nb::none());
        BodyDecoder decoder(headers.is_none() ? headers : nb::object(headers.attr("get")("Content-Encoding")));
        for (;;) {
            if (past(deadline)) transfer_timed_out(what);
            nb::object piece = read(65536, nb::arg("decode_content") = false);
            if (nb::len(piece) == 0) break;
            decoder.feed(piece, keep_piece);
        }
        decoder.finish(keep_piece);
    } catch (...) {
        response.attr("close")();
        throw;
    }
    response.attr("close")();
    return nb::bytes("").attr("join")(pieces);
}

// ---- the overall deadline --------------------------------------------------------------

/// The exception a watch raises in its thread; a BaseException, so that no library's
/// `except Exception` takes it for an ordinary failure and retries.
static PyObject* deadline_passed() {
    static PyObject* type =
        PyErr_NewException("velora_ts_libs.TransferDeadlinePassed", PyExc_BaseException, nullptr);
    return type;
}

struct DeadlineWatch::State {
    unsigned long thread = 0;
    bool done = false, fired = false;
};

DeadlineWatch::DeadlineWatch(double deadline) : state_(std::make_shared<State>()) {
    if (!deadline_passed()) throw nb::python_error();
    state_->thread = PyThread_get_thread_ident();
    std::shared_ptr<State> state = state_;
    // Runs in the timer's thread, holding the GIL like the watched thread whenever it runs Python.
    nb::object fire = nb::cpp_function([state]() {
        if (state->done || state->fired) return;
        state->fired = true;
        PyThreadState_SetAsyncExc(state->thread, deadline_passed());
    });
    double wait = std::max(0.0, deadline - nb::cast<double>(nb::module_::import_("time").attr("monotonic")()));
    timer_ = nb::module_::import_("threading").attr("Timer")(wait, fire);
    nb::setattr(timer_, "daemon", nb::bool_(true));
    timer_.attr("start")();
}

bool DeadlineWatch::caught(const nb::python_error& e) const {
    return state_->fired && e.matches(deadline_passed());
}

void DeadlineWatch::stop() {
    if (state_->done) return;
    state_->done = true;
    // Dropped before any more Python runs here, so it cannot surface after the transfer.
    if (state_->fired) PyThreadState_SetAsyncExc(state_->thread, nullptr);
    nb::error_scope pending;  // an error on its way out stays as it is
    try {
        timer_.attr("cancel")();
    } catch (nb::python_error& e) {
        e.discard_as_unraisable("cancelling a transfer's deadline watch");
    }
}

DeadlineWatch::~DeadlineWatch() {
    stop();
}

/// Raises ValueError "Refusing to load <what>: ..." once `size` decompressed bytes (from `packed`
/// compressed ones) pass the bounds of an archive entry.
static void check_expansion(double size, double packed, const std::string& what) {
    double most = setting("max_entry_bytes"), ratio = setting("max_entry_ratio");
    const double floor = 1 << 20;  // small files may compress well
    std::string why;
    if (size > most)
        why = "it holds more than max_entry_bytes (" + std::to_string((long long)most) + " bytes)";
    else if (size > floor && size > ratio * std::max(packed, 1.0))
        why = "it expands more than max_entry_ratio (" + std::to_string((long long)ratio) + "-fold)";
    if (!why.empty()) raise(PyExc_ValueError, "Refusing to load " + what + ": " + why);
}

nb::object read_bz2_bounded(nb::handle path, const std::string& what) {
    nb::object bz2 = nb::module_::import_("bz2");
    nb::object f = nb::module_::import_("io").attr("open")(path, "rb");
    return closing(f, [&] {
        const long long piece_bytes = 1 << 20;  // decompressed per call: what may pass a bound
        nb::list pieces;
        nb::object d = bz2.attr("BZ2Decompressor")();
        nb::object carry = nb::bytes("");
        double size = 0, packed = 0;
        bool in_stream = false, first_stream = true;
        for (;;) {
            nb::object input = carry;
            carry = nb::bytes("");
            if (nb::len(input) == 0 && truthy(d.attr("needs_input"))) {
                input = f.attr("read")(65536);
                packed += (double)nb::len(input);
                if (nb::len(input) == 0) {
                    if (in_stream)
                        raise(PyExc_EOFError, "Compressed file ended before the end-of-stream marker was reached");
                    break;
                }
            }
            nb::object piece;
            try {
                piece = d.attr("decompress")(input, piece_bytes);
            } catch (nb::python_error& e) {
                // Trailing bytes after a complete stream that are not bzip2 are ignored (as bz2.open does).
                if (!first_stream && !in_stream && e.matches(PyExc_OSError)) break;
                throw;
            }
            in_stream = true;
            size += (double)nb::len(piece);
            check_expansion(size, packed, what);
            if (nb::len(piece)) pieces.append(piece);
            if (truthy(d.attr("eof"))) {  // the next stream, if any, starts in the unused bytes
                carry = d.attr("unused_data");
                d = bz2.attr("BZ2Decompressor")();
                in_stream = false;
                first_stream = false;
            }
        }
        return nb::bytes("").attr("join")(pieces);
    });
}

}  // namespace velora
