// Text building blocks of the table renderer: Python's text forms of numbers,
// HTML escaping and the rewrite that turns rule markers into rule lines.
//
// Everything works on UTF-8 byte strings; the markers and the escaped
// characters are ASCII, so multi-byte characters pass through untouched.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velora::textgrid {

/// Appends repr(x) of a Python float: the shortest digits that read back as x,
/// positional for 1e-4 <= |x| < 1e16 (with ".0" when nothing follows the
/// point), else "d.ddde+XX" with at least two exponent digits; "inf", "-inf",
/// "nan".
void append_float_repr(std::string& out, double x);

/// Appends str(v) of a Python int.
void append_int(std::string& out, std::int64_t v);

/// Appends `text` with &, < and > written as &amp;, &lt; and &gt;
/// (html.escape with quote=False).
void append_html_escaped(std::string& out, std::string_view text);

/// The grid rewrite of a rendered table:
///   1. every "||" becomes "|", non-overlapping from left to right;
///   2. every occurrence of one of the three markers becomes the marker repeated
///      `repeat` times, then "+\n". The markers are matched in one left-to-right
///      pass, the longest first where several start at one place, and text that
///      a replacement writes is not looked at again. Empty markers never match.
std::string grid_rewrite(std::string_view text, std::string_view marker_a, std::string_view marker_b,
                         std::string_view marker_c, std::size_t repeat);

}  // namespace velora::textgrid
