/*
 * Pins down the exact text written by small formatting routines and by a rewriter for table
 * borders. The append functions add to a string the caller owns, so the helpers start from an
 * empty one and return it. The grid tests feed raw text with single-cell markers and doubled bars,
 * and expect borders widened to the column count.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kernels/textgrid/textgrid.hpp"

using namespace velora::textgrid;

namespace {

std::string repr(double x) {
    std::string s;
    append_float_repr(s, x);
    return s;
}

std::string escaped(const char* t) {
    std::string s;
    append_html_escaped(s, t);
    return s;
}

}  // namespace

TEST(FloatRepr, MatchesPythonForms) {
    // Expected texts are Python's repr of the same doubles.
    EXPECT_EQ(repr(0.0), "0.0");
    // Negative zero compares equal to zero, so its sign has to be taken from the sign bit.
    EXPECT_EQ(repr(-0.0), "-0.0");
    EXPECT_EQ(repr(1.0), "1.0");
    EXPECT_EQ(repr(0.1), "0.1");
    EXPECT_EQ(repr(-2.5), "-2.5");
    EXPECT_EQ(repr(123.456), "123.456");
    EXPECT_EQ(repr(1.0 / 3.0), "0.3333333333333333");
    // The text is the shortest that reads back as the same double; this sum needs 17 digits to
    // differ from 0.3.
    EXPECT_EQ(repr(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(repr(1e15), "1000000000000000.0");
    // Fixed notation ends below 1e16, and exponent form carries no added ".0". 9999999999999998.0,
    // the closest double below the limit, still prints in full.
    EXPECT_EQ(repr(1e16), "1e+16");
    EXPECT_EQ(repr(1.5e16), "1.5e+16");
    EXPECT_EQ(repr(9999999999999998.0), "9999999999999998.0");
    EXPECT_EQ(repr(0.0001), "0.0001");
    EXPECT_EQ(repr(0.00012345), "0.00012345");
    // On the small side 0.0001 stays fixed and the next power of ten switches; the exponent is
    // padded to two digits.
    EXPECT_EQ(repr(0.00001), "1e-05");
    EXPECT_EQ(repr(-1.25e-7), "-1.25e-07");
    EXPECT_EQ(repr(1e100), "1e+100");
    EXPECT_EQ(repr(1.7976931348623157e308), "1.7976931348623157e+308");
    EXPECT_EQ(repr(5e-324), "5e-324");
    EXPECT_EQ(repr(2.2250738585072014e-308), "2.2250738585072014e-308");
    EXPECT_EQ(repr(123456789012345.6), "123456789012345.6");
    EXPECT_EQ(repr(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(repr(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(repr(std::nan("")), "nan");
    // The sign of a NaN is dropped, unlike that of zero or infinity.
    EXPECT_EQ(repr(-std::nan("")), "nan");
}

TEST(IntText, Extremes) {
    std::string s;
    append_int(s, 0);
    s += ' ';
    append_int(s, -42);
    s += ' ';
    // The minimum has no positive counterpart in 64 bits, so simply negating it before printing
    // would overflow.
    append_int(s, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(s, "0 -42 -9223372036854775808");
}

TEST(HtmlEscape, OnlyAmpersandAndAngles) {
    EXPECT_EQ(escaped(""), "");
    EXPECT_EQ(escaped("plain"), "plain");
    EXPECT_EQ(escaped("<b>x & \"y\"</b>"), "&lt;b&gt;x &amp; \"y\"&lt;/b&gt;");
    // Existing entities are not recognised: the ampersand is escaped again.
    EXPECT_EQ(escaped("&amp;"), "&amp;amp;");
    EXPECT_EQ(escaped("\xc3\xa9<"), "\xc3\xa9&lt;");  // multi-byte text passes through
}

namespace {
const char* kTop = "+--------";
const char* kHead = "+========";
// One hyphen longer than kTop, which makes kTop a prefix of this marker.
const char* kRow = "+---------";

std::string grid(const std::string& raw, std::size_t n) {
    return grid_rewrite(raw, kTop, kHead, kRow, n);
}
}  // namespace

TEST(GridRewrite, WorkedTable) {
    // With n = 2 each marker is written twice and closed with "+" and a newline, while each "||"
    // between cells shrinks to one bar.
    const std::string raw = std::string(kTop) + "|a||b|" + kHead + "|1||2|" + kRow + "|3||4|" + kRow;
    EXPECT_EQ(grid(raw, 2),
              "+--------+--------+\n"
              "|a|b|+========+========+\n"
              "|1|2|+---------+---------+\n"
              "|3|4|+---------+---------+\n");
}

// Bars are consumed in pairs from the left: three bars are one pair plus one leftover, giving two,
// and four bars are two pairs, also giving two.
TEST(GridRewrite, BarsMergeLeftToRight) {
    EXPECT_EQ(grid("|||", 1), "||");
    EXPECT_EQ(grid("||||", 1), "||");
    EXPECT_EQ(grid("|a||||b|", 1), "|a||b|");
    EXPECT_EQ(grid("", 3), "");
}

// The longer marker must win at a shared start. Matching kTop first would turn the first input
// into "+--------+", a newline and "--".
TEST(GridRewrite, RowMarkerIsNotSplitIntoTopMarker) {
    // "+---------" is the row marker as a whole; one more hyphen after it stays text.
    EXPECT_EQ(grid("+----------", 1), "+---------+\n-");
    // Replacement output is not rewritten again, even though it holds marker text.
    EXPECT_EQ(grid("+--------", 3), "+--------+--------+--------+\n");
    // Zero repetitions drop the marker text but still write the closing "+" and newline.
    EXPECT_EQ(grid("x+========y", 0), "x+\ny");
}

// An empty string would match at every position, so it has to be treated as no marker; bars still
// merge.
TEST(GridRewrite, EmptyMarkersNeverMatch) {
    EXPECT_EQ(grid_rewrite("a||b+", "", "", "", 2), "a|b+");
    EXPECT_EQ(grid_rewrite("a#b", "#", "", "", 2), "a##+\nb");
}
