// The bytes of a pickle, read from a file object through a buffer of the unpickler's own, so
// that its opcodes are read without a Python call each and a length an opcode announces is
// allocated only as far as the file really holds it.
#pragma once

#include "support/velora.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace velora {

/// A pickle's bytes from `file` (anything with read(n) and readline()). Every file.read asks for
/// at most kReadPiece bytes. A seekable file is read ahead and put back just after the last byte
/// the unpickler used (`finish`), as pickle.load leaves it; any other file is read exactly as far
/// as the opcodes go (a FRAME's bytes at once).
class PickleStream {
  public:
    /// Bytes asked of file.read at most at once.
    static constexpr std::uint64_t kReadPiece = 1 << 20;
    /// Bytes a seekable file is read ahead by.
    static constexpr std::uint64_t kReadAhead = 1 << 16;

    explicit PickleStream(nb::handle file);

    /// The next opcode byte, or -1 at the end of the file.
    int opcode() {
        if (pos_ < buf_.size()) return static_cast<unsigned char>(buf_[pos_++]);
        return fill(1) ? static_cast<unsigned char>(buf_[pos_++]) : -1;
    }
    /// The next `n` bytes, valid until the next read; UnpicklingError "pickle data was truncated"
    /// when the file ends first.
    const char* read(std::uint64_t n) {
        if (buf_.size() - pos_ >= n) {
            const char* p = buf_.data() + pos_;
            pos_ += n;
            return p;
        }
        return read_slow(n);
    }
    /// The next `bytes`-byte little-endian unsigned count.
    std::uint64_t count(int bytes);
    /// The next `n` bytes as a bytes (or bytearray) object: a length past the buffer is read in
    /// pieces and joined, so only what the file holds is allocated (truncated when it ends first).
    nb::object take(std::uint64_t n, bool bytearray);
    /// The next line without its '\n', valid until the next read (truncated when no '\n' comes).
    std::string_view line();
    /// FRAME: buffers the frame's `n` bytes whole (truncated when the file ends first).
    void frame(std::uint64_t n);
    /// Puts a seekable file back just after the last byte used.
    void finish();

  private:
    /// Buffers at least `n` bytes past the read position; false when the file ends first.
    bool fill(std::uint64_t n);
    const char* read_slow(std::uint64_t n);
    /// Appends what one file.read(n) or file.readline(n) gave; its length (0 at the end).
    std::size_t append(nb::handle data);
    /// Drops the bytes before the read position.
    void compact();
    /// file.readline(kReadPiece): a line, or its first piece.
    nb::object readline_piece();

    nb::object file_, read_, readline_;
    bool seekable_ = false;
    long long start_ = 0;       // where a seekable file stood when the stream began
    long long dropped_ = 0;     // bytes read from the file and dropped from the buffer
    std::string buf_;
    std::size_t pos_ = 0;
};

/// Raises pickle.UnpicklingError(what): a stream the opcodes cannot read.
[[noreturn]] void unreadable(const std::string& what);

}  // namespace velora
