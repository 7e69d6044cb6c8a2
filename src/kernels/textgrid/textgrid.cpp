/*
 * Appends numbers and escaped text to a caller's string, and expands the rule markers of a
 * rendered table. The append functions only add to the end of `out`, so a cell can be built piece
 * by piece in one buffer. grid_rewrite returns a new string instead: it collapses doubled bars
 * first, and the markers are then matched against that collapsed text, not against the input.
 */
#include "kernels/textgrid/textgrid.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace velora::textgrid {

void append_float_repr(std::string& out, double x) {
    if (std::isnan(x)) {
        out += "nan";
        return;
    }
    if (std::isinf(x)) {
        out += x < 0 ? "-inf" : "inf";
        return;
    }
    // Shortest round-trip digits in scientific form: "[-]d[.ddd]e(+|-)XX".
    char sci[64];
    auto res = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    const char *p = sci, *end = res.ptr;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[32];
    int nd = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[nd++] = *p;
        ++p;
    }
    int exponent = 0;
    // from_chars rejects a leading plus sign, so it is stepped over; a minus is left for it to
    // parse.
    std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
    // x = 0.d1d2... * 10^decpt
    const int decpt = exponent + 1;
    // 1e-05 has decpt -4 and takes the exponent form, while 0.0001 has -3 and stays positional. At
    // the other end 1e15 has 16 and stays positional, 1e16 has 17.
    if (decpt <= -4 || decpt > 16) {
        out += digits[0];
        if (nd > 1) {
            out += '.';
            out.append(digits + 1, nd - 1);
        }
        out += 'e';
        const int e = decpt - 1;
        out += e < 0 ? '-' : '+';
        const int mag = e < 0 ? -e : e;
        if (mag < 10) out += '0';
        char eb[8];
        auto er = std::to_chars(eb, eb + sizeof eb, mag);
        out.append(eb, er.ptr);
    } else if (decpt <= 0) {
        out += "0.";
        // 0.0015 has digits "15" and decpt -2, so two zeros go in before the digits.
        out.append(static_cast<std::size_t>(-decpt), '0');
        out.append(digits, nd);
    } else if (decpt < nd) {
        out.append(digits, decpt);
        out += '.';
        out.append(digits + decpt, nd - decpt);
    } else {
        out.append(digits, nd);
        // 1200 has digits "12" and decpt 4, so two zeros are added; zero itself gives "0.0", or
        // "-0.0" with its sign.
        out.append(static_cast<std::size_t>(decpt - nd), '0');
        out += ".0";
    }
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

void append_html_escaped(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* rep;
        switch (text[i]) {
            case '&':
                rep = "&amp;";
                break;
            case '<':
                rep = "&lt;";
                break;
            case '>':
                rep = "&gt;";
                break;
            default:
                // Plain bytes stay pending from `start` and are appended in one piece at the next
                // special character or after the loop.
                continue;
        }
        out.append(text.data() + start, i - start);
        out += rep;
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
}

std::string grid_rewrite(std::string_view text, std::string_view marker_a, std::string_view marker_b,
                         std::string_view marker_c, std::size_t repeat) {
    // Step 1: "||" -> "|".
    std::string merged;
    merged.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        merged += text[i];
        // Skipping the second bar keeps pairs from overlapping, so "|||" becomes "||".
        if (text[i] == '|' && i + 1 < text.size() && text[i + 1] == '|') ++i;
    }

    // Step 2: markers -> rule lines; longest marker first at each position.
    std::array<std::string_view, 3> markers{marker_a, marker_b, marker_c};
    // With the longest marker first, the search below can stop at its first match.
    std::stable_sort(markers.begin(), markers.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::array<std::string, 3> rules;
    for (std::size_t k = 0; k < 3; ++k) {
        rules[k].reserve(markers[k].size() * repeat + 2);
        for (std::size_t r = 0; r < repeat; ++r) rules[k] += markers[k];
        rules[k] += "+\n";
    }
    std::string out;
    out.reserve(merged.size() + merged.size() / 4);
    // First-byte filter that spares most positions the comparisons; the unsigned cast keeps bytes
    // above 127 from giving a negative index.
    bool starts[256] = {};
    for (std::string_view mk : markers)
        if (!mk.empty()) starts[static_cast<unsigned char>(mk[0])] = true;
    const std::string_view m(merged);
    std::size_t i = 0, copied = 0;
    while (i < m.size()) {
        if (!starts[static_cast<unsigned char>(m[i])]) {
            ++i;
            continue;
        }
        std::size_t k = 0;
        for (; k < 3; ++k) {
            const std::string_view mk = markers[k];
            if (!mk.empty() && m.compare(i, mk.size(), mk) == 0) break;
        }
        if (k == 3) {
            ++i;
            continue;
        }
        out.append(m.data() + copied, i - copied);
        out += rules[k];
        i += markers[k].size();
        copied = i;
    }
    out.append(m.data() + copied, m.size() - copied);
    return out;
}

}  // namespace velora::textgrid
