/*
 * Checks the layouts and padding of small window kernels, then standardizing and its inverse. The
 * window tests use a table whose values spell out their own row and column, so an expected number
 * shows which cell was read. Time-major windows put the steps outermost and fill missing rows with
 * NaN, while series-major windows keep each series together and repeat the first row. The
 * standardizing test passes the mean and scale of each block on to apply_blocks and invert_blocks,
 * which share them for the round trip.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/smallwin/smallwin.hpp"

namespace sw = velora::smallwin;

namespace {

// value(r, c) = 10 r + c
std::vector<double> table(std::size_t n, std::size_t F) {
    std::vector<double> x(n * F);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < F; ++c) x[r * F + c] = 10.0 * r + c;
    return x;
}

// NaN is unequal to itself, so an expected NaN needs its own check instead of a comparison.
void expect_same(double want, double got) {
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got));
    else
        EXPECT_DOUBLE_EQ(want, got);
}

}  // namespace

TEST(TimeMajorWindows, OldestStepFirstNaNBeforeTheTable) {
    const std::size_t n = 4, F = 2, L = 3;
    auto x = table(n, F);
    std::vector<double> out(n * L * F, -1);
    sw::time_major_windows(x.data(), n, F, L, 0, nullptr, 0, out.data());
    const double nan = NAN;
    // The window of row 0 covers rows -2, -1 and 0; the two missing rows give four NaNs, followed
    // by row 0 itself. Row 3 has its full history, rows 1 to 3.
    const std::vector<double> row0 = {nan, nan, nan, nan, 0, 1};
    const std::vector<double> row3 = {10, 11, 20, 21, 30, 31};
    for (std::size_t k = 0; k < 6; ++k) {
        expect_same(row0[k], out[k]);
        expect_same(row3[k], out[3 * 6 + k]);
    }
}

TEST(TimeMajorWindows, LookAheadTakesOnlyTheNamedColumns) {
    const std::size_t n = 3, F = 3, L = 2, a = 1;
    auto x = table(n, F);
    const std::int64_t la[] = {2};
    // Each output row holds L * F = 6 window values followed by one look-ahead value, which is why
    // the checks below read offset 6.
    const std::size_t width = L * F + a;
    std::vector<double> out(n * width, -1);
    sw::time_major_windows(x.data(), n, F, L, a, la, 1, out.data());
    EXPECT_DOUBLE_EQ(out[0 * width + 6], 12);  // row 1, column 2
    EXPECT_DOUBLE_EQ(out[1 * width + 6], 22);
    EXPECT_TRUE(std::isnan(out[2 * width + 6]));  // past the end
    EXPECT_DOUBLE_EQ(out[2 * width + 0], 10);
}

TEST(SeriesMajorWindows, EdgePaddedPerSeries) {
    const std::size_t n = 4, C = 2, L = 3;
    auto x = table(n, C);
    std::vector<double> out(n * C * L);
    sw::series_major_windows(x.data(), n, C, L, 0, n, out.data());
    // Each series takes L = 3 consecutive cells. For row 1 the window asks for rows -1, 0 and 1;
    // row -1 is replaced by row 0, giving 0, 0, 10 for the first series.
    const std::vector<double> row0 = {0, 0, 0, 1, 1, 1};
    const std::vector<double> row1 = {0, 0, 10, 1, 1, 11};
    const std::vector<double> row3 = {10, 20, 30, 11, 21, 31};
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_DOUBLE_EQ(row0[k], out[k]);
        EXPECT_DOUBLE_EQ(row1[k], out[6 + k]);
        EXPECT_DOUBLE_EQ(row3[k], out[18 + k]);
    }
    // A sub-range of rows gives the same rows.
    std::vector<double> tail(2 * C * L);
    // Starts at row 2 and writes two rows from the beginning of tail. One row is C * L = 6 values,
    // so they match the full result from offset 12.
    sw::series_major_windows(x.data(), n, C, L, 2, 2, tail.data());
    for (std::size_t k = 0; k < tail.size(); ++k) EXPECT_DOUBLE_EQ(out[12 + k], tail[k]);
}

TEST(NextStepTargets, StepMajorNaNPastTheEnd) {
    const std::size_t n = 3, T = 2, h = 2;
    auto y = table(n, T);
    std::vector<double> out(n * h * T);
    sw::next_step_targets(y.data(), n, T, h, out.data());
    const double nan = NAN;
    // Each row lists its h = 2 following rows, all targets of one step before the next. Row 1
    // finds row 2 (20, 21) and then runs out; row 2 has no successor at all.
    const std::vector<double> want = {10, 11, 20, 21, 20, 21, nan, nan, nan, nan, nan, nan};
    for (std::size_t k = 0; k < want.size(); ++k) expect_same(want[k], out[k]);
}

TEST(StandardizeBlocks, RoundTripAndConstantBlocks) {
    std::mt19937 rng(3);
    std::normal_distribution<double> nd(5.0, 2.0);
    const std::size_t n = 5, C = 3, L = 4;
    std::vector<double> x(n * C * L);
    for (auto& v : x) v = nd(rng);
    for (std::size_t k = 0; k < L; ++k) x[C * L + k] = 7.0;  // row 1, series 0 constant
    std::vector<double> out(x.size()), mean(n * C), scale(n * C);
    sw::standardize_blocks(x.data(), n, C, L, out.data(), mean.data(), scale.data());
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < C; ++c) {
            double m = 0, ss = 0;
            for (std::size_t k = 0; k < L; ++k) m += out[r * C * L + c * L + k];
            for (std::size_t k = 0; k < L; ++k) ss += out[r * C * L + c * L + k] * out[r * C * L + c * L + k];
            EXPECT_NEAR(m, 0.0, 1e-12);
            // Unit variance here divides by L, not L - 1. The constant block is left out because
            // its centred values are all 0, so its variance cannot be scaled to 1.
            if (!(r == 1 && c == 0)) EXPECT_NEAR(ss / L, 1.0, 1e-12);
        }
    // Statistics are indexed r * C + c, so entry C is row 1, series 0. A constant block gets scale
    // 1, which avoids dividing by zero.
    EXPECT_DOUBLE_EQ(scale[C], 1.0);
    EXPECT_DOUBLE_EQ(mean[C], 7.0);
    std::vector<double> y(n * C), yc(n * C), back(n * C);
    for (auto& v : y) v = nd(rng);
    sw::apply_blocks(y.data(), n, C, mean.data(), scale.data(), yc.data());
    sw::invert_blocks(yc.data(), n, C, mean.data(), scale.data(), back.data());
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], back[i], 1e-12);
}
