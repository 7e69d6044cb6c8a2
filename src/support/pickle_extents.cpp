// Sizes and indexes a pickle declares, checked against its length (see pickle_extents.h).
#include "support/pickle_extents.h"

#include "support/files.h"

#include <cstdint>
#include <cstring>

namespace velora {

namespace {

/// How an opcode's argument is laid out.
enum class Arg { None, Fixed, Counted, Lines, Memo, Unknown };

struct Layout {
    Arg arg;
    int bytes;  // Fixed: the argument's width; Counted, Memo: the width of the count or index; Lines: lines
};

Layout layout(unsigned char op) {
    switch (op) {
        case 'K': case 'h': case 0x82: case 0x80: return {Arg::Fixed, 1};
        case 'M': case 0x83: return {Arg::Fixed, 2};
        case 'J': case 'j': case 0x84: return {Arg::Fixed, 4};
        case 'G': return {Arg::Fixed, 8};
        case 'q': return {Arg::Memo, 1};
        case 'r': return {Arg::Memo, 4};
        case 0x8a: case 'U': case 0x8c: case 'C': return {Arg::Counted, 1};
        case 'T': case 'X': case 'B': case 0x8b: return {Arg::Counted, 4};
        case 0x8d: case 0x8e: case 0x96: case 0x95: return {Arg::Counted, 8};
        case 'I': case 'L': case 'F': case 'S': case 'V': case 'p': case 'g': case 'P': return {Arg::Lines, 1};
        case 'c': case 'i': return {Arg::Lines, 2};
        case '(': case '.': case '0': case '1': case '2': case 'N': case 'R': case 'a': case 'b': case 'd':
        case '}': case 'e': case 'l': case ']': case 'o': case 's': case 't': case ')': case 'u': case 'Q':
        case 0x81: case 0x85: case 0x86: case 0x87: case 0x88: case 0x89: case 0x8f: case 0x90: case 0x91:
        case 0x92: case 0x93: case 0x94: case 0x97: case 0x98:
            return {Arg::None, 0};
        default:
            return {Arg::Unknown, 0};
    }
}

}  // namespace

void check_pickle_extents(nb::handle data, const std::string& what) {
    nb::bytes b = nb::borrow<nb::bytes>(data);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b.c_str());
    const std::uint64_t n = b.size();
    auto refuse = [&](const std::string& why) {
        raise(nb::module_::import_("pickle").attr("UnpicklingError"), nb::str((what + " declares " + why).c_str()));
    };
    std::uint64_t at = 0;
    while (at < n) {
        unsigned char op = p[at++];
        Layout l = layout(op);
        std::uint64_t left = n - at;
        switch (l.arg) {
            case Arg::Unknown:
                return;
            case Arg::None:
                if (op == '.') return;
                break;
            case Arg::Fixed:
                if ((std::uint64_t)l.bytes > left) return;  // truncated: the unpickler says so
                at += l.bytes;
                break;
            case Arg::Memo:
            case Arg::Counted: {
                if ((std::uint64_t)l.bytes > left) return;
                std::uint64_t value = little_endian(p + at, l.bytes);
                at += l.bytes;
                // A memo index is at most the count of opcodes before it; a count at most the bytes left.
                if (l.arg == Arg::Memo ? value > n : value > n - at)
                    refuse(l.arg == Arg::Memo ? "a memo index " + std::to_string(value) + " past its length"
                                              : std::to_string(value) + " bytes past its end");
                if (l.arg == Arg::Counted && op != 0x95) at += value;  // a frame's bytes are opcodes
                break;
            }
            case Arg::Lines:
                for (int i = 0; i < l.bytes; ++i) {
                    const void* end = std::memchr(p + at, '\n', n - at);
                    if (!end) return;
                    at = (const unsigned char*)end - p + 1;
                }
                break;
        }
    }
}

}  // namespace velora
