// A pickle's bytes read through the unpickler's own buffer (see unpickle_stream.h).
#include "support/unpickle_stream.h"

#include "support/files.h"

#include <algorithm>
#include <cstring>

namespace velora {

[[noreturn]] void unreadable(const std::string& what) {
    raise(nb::module_::import_("pickle").attr("UnpicklingError"), nb::str(what.c_str(), what.size()));
}

namespace {

// Raised wherever the file ends before the bytes an opcode announced, so each such path gives the
// same message.
[[noreturn]] void truncated() {
    unreadable("pickle data was truncated");
}

/// Whether `file` can be put back where the unpickler stopped: it says it is seekable and tells
/// where it stands (`at`).
bool seekable(nb::handle file, long long& at) {
    // A file without a `seekable` method, or whose `tell` gives something that doesn't convert to
    // an integer, counts as not seekable; it is then read without read-ahead.
    try {
        nb::object says = nb::getattr(file, "seekable", nb::none());
        if (says.is_none() || !truthy(says())) return false;
        at = nb::cast<long long>(file.attr("tell")());
        return true;
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        return false;
    } catch (nb::cast_error&) {
        return false;
    }
}

}  // namespace

PickleStream::PickleStream(nb::handle file)
    : file_(nb::borrow(file)), read_(file.attr("read")), readline_(file.attr("readline")) {
    seekable_ = seekable(file, start_);
}

// Takes what the file returned through the buffer protocol, so an object without it raises
// Python's own error. Appending may move the buffer, which ends the validity of pointers from
// earlier reads.
std::size_t PickleStream::append(nb::handle data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
    std::size_t n = static_cast<std::size_t>(view.len);
    buf_.append(static_cast<const char*>(view.buf), n);
    PyBuffer_Release(&view);
    return n;
}

// Keeps `start_ + dropped_ + pos_` unchanged, the sum `finish` seeks to: with `pos_` 40,
// `dropped_` grows by 40 as `pos_` returns to 0.
void PickleStream::compact() {
    if (pos_ == 0) return;
    dropped_ += static_cast<long long>(pos_);
    buf_.erase(0, pos_);
    pos_ = 0;
}

nb::object PickleStream::readline_piece() {
    try {
        return readline_(kReadPiece);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_TypeError)) throw;
        return readline_();  // a reader whose readline takes no size, as pickle allows
    }
}

// Compacts first so that `buf_.size()` counts unread bytes only. It loops because a read may give
// fewer bytes than asked; on failure the bytes that did arrive stay buffered.
bool PickleStream::fill(std::uint64_t n) {
    compact();
    while (buf_.size() < n) {
        std::uint64_t want = n - buf_.size();
        if (seekable_) want = std::max(want, kReadAhead);
        if (append(read_(std::min(want, kReadPiece))) == 0) return false;
    }
    return true;
}

const char* PickleStream::read_slow(std::uint64_t n) {
    if (!fill(n)) truncated();
    // Taken only after `fill`, which may have moved the buffer and reset `pos_`.
    const char* p = buf_.data() + pos_;
    pos_ += n;
    return p;
}

std::uint64_t PickleStream::count(int bytes) {
    return little_endian(reinterpret_cast<const unsigned char*>(read(bytes)), bytes);
}

nb::object PickleStream::take(std::uint64_t n, bool bytearray) {
    std::uint64_t have = buf_.size() - pos_;
    if (n <= have || n < kReadPiece) {
        const char* p = read(n);
        Py_ssize_t size = static_cast<Py_ssize_t>(n);
        return nb::steal(bytearray ? PyByteArray_FromStringAndSize(p, size) : PyBytes_FromStringAndSize(p, size));
    }
    // Longer than the buffer: what is buffered, then pieces straight from the file, joined once
    // the file has shown it holds them all.
    nb::list pieces;
    pieces.append(nb::bytes(buf_.data() + pos_, have));
    // Marks the buffered bytes as used, so the first `compact` below empties the buffer and counts
    // them in `dropped_`.
    pos_ = buf_.size();
    std::uint64_t left = n - have;
    while (left > 0) {
        nb::object piece = read_(std::min(left, kReadPiece));
        Py_buffer view;
        if (PyObject_GetBuffer(piece.ptr(), &view, PyBUF_SIMPLE) != 0) throw nb::python_error();
        // With 10 bytes left and 15 given, `used` is 10 and the other 5 go to the buffer for the
        // next read. A surplus can only come with the last piece.
        std::uint64_t got = static_cast<std::uint64_t>(view.len), used = std::min(got, left);
        nb::bytes part(static_cast<const char*>(view.buf), used);
        compact();
        buf_.append(static_cast<const char*>(view.buf) + used, got - used);  // a file that gave more than asked
        dropped_ += static_cast<long long>(used);
        PyBuffer_Release(&view);
        if (got == 0) truncated();
        pieces.append(part);
        left -= used;
    }
    nb::object empty = bytearray ? nb::steal(PyByteArray_FromStringAndSize(nullptr, 0)) : nb::bytes("", 0);
    return empty.attr("join")(pieces);
}

std::string_view PickleStream::line() {
    // Counted from the read position, not the buffer's start, so it stays right after compaction.
    std::size_t searched = 0;  // bytes past the read position known to hold no '\n'
    for (;;) {
        const char* from = buf_.data() + pos_ + searched;
        std::size_t left = buf_.size() - pos_ - searched;
        if (const void* nl = std::memchr(from, '\n', left)) {
            std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
            std::string_view text(buf_.data() + pos_, end - pos_);
            pos_ = end + 1;
            return text;
        }
        searched += left;
        if (seekable_) {
            // Asks for one byte beyond those searched; read-ahead raises that to 64 KiB.
            if (!fill(searched + 1)) truncated();
        } else {
            // `readline` stops at the newline, so nothing after the line is taken from a file that
            // can't be put back.
            compact();
            if (append(readline_piece()) == 0) truncated();
        }
    }
}

void PickleStream::frame(std::uint64_t n) {
    // Leaves `pos_` alone: the frame's opcodes are still to be read.
    if (buf_.size() - pos_ < n && !fill(n)) truncated();
}

void PickleStream::finish() {
    // Starting at 100 with 40 dropped and `pos_` 5, it seeks to 145. With no unread bytes the file
    // already stands there.
    if (seekable_ && pos_ < buf_.size()) file_.attr("seek")(start_ + dropped_ + static_cast<long long>(pos_));
}

}  // namespace velora
