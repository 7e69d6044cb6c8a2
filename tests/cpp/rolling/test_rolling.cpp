#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "kernels/rolling/rolling.hpp"

namespace rl = velora::rolling;

namespace {

void expect_same(double want, double got) {
    if (std::isnan(want))
        EXPECT_TRUE(std::isnan(got));
    else
        EXPECT_DOUBLE_EQ(want, got);
}

// Reference of the plain shift: a new array built from the unmoved windows.
std::vector<double> shift_reference(const std::vector<double>& X, std::size_t n, std::size_t width, std::size_t F,
                                    const std::vector<double>& yp, std::size_t T, const std::vector<std::int64_t>& fmap,
                                    const std::vector<std::int64_t>& epos, const std::vector<double>& fut) {
    std::vector<double> out(n * width);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t k = 0; k + F < width; ++k) out[r * width + k] = X[r * width + F + k];
        for (std::size_t i = 0; i < F; ++i) out[r * width + width - F + i] = fmap[i] >= 0 ? yp[r * T + fmap[i]] : NAN;
        for (std::size_t e = 0; e < epos.size(); ++e)
            out[r * width + width - F + epos[e]] = r + 1 < n ? X[(r + 1) * width + width - F + epos[e]] : fut[e];
    }
    return out;
}

}  // namespace

TEST(ShiftTimeMajor, TwoTargets) {
    // (a1, b1, a2, b2) with predictions (pa, pb) -> (a2, b2, pa, pb)
    std::vector<double> X = {1, 2, 3, 4};
    const std::vector<double> yp = {5, 6};
    const std::int64_t fmap[] = {0, 1};
    rl::shift_time_major(X.data(), 1, 4, 2, yp.data(), 2, fmap, nullptr, 0, nullptr);
    EXPECT_EQ(X, (std::vector<double>{3, 4, 5, 6}));
}

TEST(ShiftTimeMajor, TargetsInAnotherOrderThanTheFeatures) {
    // features [a, b], targets [b, a]: prediction 0 belongs to b
    std::vector<double> X = {1, 2, 3, 4};
    const std::vector<double> yp = {60, 50};
    const std::int64_t fmap[] = {1, 0};
    rl::shift_time_major(X.data(), 1, 4, 2, yp.data(), 2, fmap, nullptr, 0, nullptr);
    EXPECT_EQ(X, (std::vector<double>{3, 4, 50, 60}));
}

TEST(ShiftTimeMajor, ExogenousFromTheNextWindowThenTheFutureRow) {
    // features [target, exogenous]; two windows (t1, e1, t2, e2), (t2, e2, t3, e3)
    std::vector<double> X = {1, 11, 2, 12, 2, 12, 3, 13};
    const std::vector<double> yp = {100, 200};
    const std::int64_t fmap[] = {0, -1};
    const std::int64_t epos[] = {1};
    const double fut[] = {14};
    rl::shift_time_major(X.data(), 2, 4, 2, yp.data(), 1, fmap, epos, 1, fut);
    EXPECT_EQ(X, (std::vector<double>{2, 12, 100, 13, 3, 13, 200, 14}));
}

TEST(ShiftTimeMajor, MatchesTheReferenceOnRandomBlocks) {
    std::mt19937 rng(11);
    std::normal_distribution<double> nd;
    for (std::size_t n : {1u, 2u, 7u}) {
        const std::size_t F = 3, S = 4, width = S * F, T = 2;
        std::vector<double> X(n * width), yp(n * T);
        for (auto& v : X) v = nd(rng);
        for (auto& v : yp) v = nd(rng);
        const std::vector<std::int64_t> fmap = {1, -1, 0};
        const std::vector<std::int64_t> epos = {1};
        const std::vector<double> fut = {nd(rng)};
        auto want = shift_reference(X, n, width, F, yp, T, fmap, epos, fut);
        rl::shift_time_major(X.data(), n, width, F, yp.data(), T, fmap.data(), epos.data(), 1, fut.data());
        for (std::size_t k = 0; k < X.size(); ++k) expect_same(want[k], X[k]);
    }
}

TEST(ShiftSeriesMajor, EveryBlockGainsItsOwnPrediction) {
    // (a1, a2, a3, b1, b2, b3) with (pa, pb) -> (a2, a3, pa, b2, b3, pb)
    std::vector<double> X = {1, 2, 3, 11, 12, 13};
    const std::vector<double> y = {4, 14};
    rl::shift_series_major(X.data(), 1, 2, 3, y.data());
    EXPECT_EQ(X, (std::vector<double>{2, 3, 4, 12, 13, 14}));
}

TEST(FillSegments, LookAheadZero) {
    // X of 4 rows, L = 3: W = 4; segment 0 = NaN, NaN, NaN, row 0; segment 3 = rows 0..3
    const std::size_t n = 4, F = 1, L = 3, W = 4;
    const std::vector<double> X = {0, 1, 2, 3};
    std::vector<double> seg(n * W * F);
    rl::fill_segments(X.data(), n, F, L, 0, seg.data());
    const double nan = NAN;
    const std::vector<double> want = {nan, nan, nan, 0, nan, nan, 0, 1, nan, 0, 1, 2, 0, 1, 2, 3};
    for (std::size_t k = 0; k < want.size(); ++k) expect_same(want[k], seg[k]);
}

TEST(FillSegments, LookAheadOne) {
    // W = 4 with L = 2, a = 1: present row at position 2, the row after it at 3
    const std::size_t n = 3, F = 1, L = 2, W = 4;
    const std::vector<double> X = {0, 1, 2};
    std::vector<double> seg(n * W * F);
    rl::fill_segments(X.data(), n, F, L, 1, seg.data());
    const double nan = NAN;
    const std::vector<double> want = {nan, nan, 0, 1, nan, 0, 1, 2, 0, 1, 2, nan};
    for (std::size_t k = 0; k < want.size(); ++k) expect_same(want[k], seg[k]);
    // A one-row table keeps its row as the present row.
    std::vector<double> one(W);
    rl::fill_segments(X.data(), 1, F, L, 1, one.data());
    EXPECT_DOUBLE_EQ(one[2], 0);
    EXPECT_TRUE(std::isnan(one[3]));
}

TEST(MoveSegments, LookAheadOneRenewsOnlyExogenousCellsOfTheNewestRow) {
    // F = 2: [target, exogenous]; n = 2 segments of W = 3 (L = 1, a = 1)
    // segment 0: rows -1, 0, 1 ; segment 1: rows 0, 1, (2: NaN target, future exogenous)
    const double nan = NAN;
    std::vector<double> seg = {nan, nan, 1, 11, 2,   12,  //
                               1,   11,  2, 12, nan, 13};
    const std::vector<double> yp = {100, 200};
    const std::int64_t fmap[] = {0, -1};
    const std::int64_t epos[] = {1};
    const double fut[] = {14};
    rl::move_segments(seg.data(), 2, 3, 2, 1, yp.data(), 1, fmap, epos, 1, fut);
    const std::vector<double> want = {1, 11, 100, 12, 2,   13,  //
                                      2, 12, 200, 13, nan, 14};
    for (std::size_t k = 0; k < want.size(); ++k) expect_same(want[k], seg[k]);
}

TEST(MoveSegments, LookAheadZeroWritesPredictionAndExogenousInTheNewestRow) {
    std::vector<double> seg = {1, 11, 2, 12,  //
                               2, 12, 3, 13};
    const std::vector<double> yp = {100, 200};
    const std::int64_t fmap[] = {0, -1};
    const std::int64_t epos[] = {1};
    const double fut[] = {14};
    rl::move_segments(seg.data(), 2, 2, 2, 0, yp.data(), 1, fmap, epos, 1, fut);
    EXPECT_EQ(seg, (std::vector<double>{2, 12, 100, 13, 3, 13, 200, 14}));
}
