/*
 * Checks kernels that turn several variables over time into one row per window and variable, plus
 * the inverses that restore raw targets. Features and targets are read through strided views, so
 * the same kernels serve a fused series and a separate windows array. Output row w * nv + v holds
 * variable v of window w, and the per-row statistics use the same index. Normalizing takes its
 * mean and deviation from the features and applies them to the targets too; differencing keeps the
 * last feature value. Undoing a combined transform therefore needs those saved arrays, applied in
 * reverse order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/windows/variable_rows.hpp"

using namespace velora::windows;

namespace {

// Column-major series of nv variables over len rows: the fused layout, where the
// window w of variable v starts at row w and its targets at row w + lb.
struct Series {
    std::size_t len, nv;
    std::vector<double> v;
    // The steps after the pointer are per window, per variable and per row, counted in elements.
    // Moving one window or one row both advance by 1, since windows overlap in the same column;
    // the next variable is a whole column of len away. The view points into v and must not outlive
    // it.
    VarView<double> feat() const { return {v.data(), 1, static_cast<std::ptrdiff_t>(len), 1}; }
    VarView<double> targ(std::size_t lb) const { return {v.data() + lb, 1, static_cast<std::ptrdiff_t>(len), 1}; }
    double at(std::size_t var, std::size_t row) const { return v[var * len + row]; }
};

Series random_series(std::size_t len, std::size_t nv, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> d(3.0, 2.0);
    Series s{len, nv, std::vector<double>(len * nv)};
    for (auto& x : s.v) x = d(g);
    return s;
}

}  // namespace

TEST(VariableRows, LocalizedLayoutIsWindowMajor) {
    auto s = random_series(10, 2, 1);
    // The last window must leave room for its targets: 10 - 3 - 2 + 1 = 6 windows, and with 2
    // variables 12 output rows.
    const std::size_t lb = 3, pw = 2, n = 10 - lb - pw + 1, m = n * 2;
    std::vector<double> f(m * lb), t(m * pw);
    localized_rows(s.feat(), s.targ(lb), n, 2, lb, pw, f.data(), t.data());
    for (std::size_t w = 0; w < n; ++w)
        for (std::size_t v = 0; v < 2; ++v) {
            // Values are merely copied here, so exact equality is required.
            for (std::size_t r = 0; r < lb; ++r) EXPECT_EQ(f[(w * 2 + v) * lb + r], s.at(v, w + r));
            for (std::size_t k = 0; k < pw; ++k) EXPECT_EQ(t[(w * 2 + v) * pw + k], s.at(v, w + lb + k));
        }
}

TEST(VariableRows, NormalizedMatchesNaiveAndInverts) {
    auto s = random_series(40, 3, 2);
    const std::size_t lb = 6, pw = 3, n = 40 - lb - pw + 1, m = n * 3;
    std::vector<double> f(m * lb), t(m * pw), mean(m), sd(m);
    normalized_rows(s.feat(), s.targ(lb), n, 3, lb, pw, f.data(), t.data(), mean.data(), sd.data());
    for (std::size_t w = 0; w < n; ++w)
        for (std::size_t v = 0; v < 3; ++v) {
            const std::size_t i = w * 3 + v;
            double mu = 0, ss = 0;
            for (std::size_t r = 0; r < lb; ++r) mu += s.at(v, w + r);
            mu /= lb;
            for (std::size_t r = 0; r < lb; ++r) ss += std::pow(s.at(v, w + r) - mu, 2);
            // The deviation divides by lb, not lb - 1. Dividing by lb - 1 would fail the 1e-12
            // check.
            const double sdv = std::sqrt(ss / lb);
            EXPECT_NEAR(mean[i], mu, 1e-12);
            EXPECT_NEAR(sd[i], sdv, 1e-12);
            for (std::size_t r = 0; r < lb; ++r) EXPECT_NEAR(f[i * lb + r], (s.at(v, w + r) - mu) / sdv, 1e-12);
        }
    std::vector<double> back(m * pw);
    // Computes value * sd + mean for each row. The targets were scaled with the statistics of
    // their feature window, so this returns the raw series values.
    inverse_affine(t.data(), m, pw, sd.data(), mean.data(), m, back.data());
    for (std::size_t w = 0; w < n; ++w)
        for (std::size_t v = 0; v < 3; ++v)
            for (std::size_t k = 0; k < pw; ++k) EXPECT_NEAR(back[(w * 3 + v) * pw + k], s.at(v, w + lb + k), 1e-12);
}

TEST(VariableRows, ConstantRowHasUnitDeviation) {
    // With lb = 2 the windows are (5, 5), (5, 5) and (5, 7), with targets 5, 7 and 9. The first
    // two are constant, and their zero deviation is replaced by 1 so that centred values stay
    // finite.
    Series s{5, 1, {5, 5, 5, 7, 9}};
    std::vector<double> f(3 * 2), t(3), mean(3), sd(3);
    normalized_rows(s.feat(), s.targ(2), 3, 1, 2, 1, f.data(), t.data(), mean.data(), sd.data());
    EXPECT_EQ(mean[0], 5.0);
    EXPECT_EQ(sd[0], 1.0);
    EXPECT_EQ(f[0], 0.0);
    EXPECT_EQ(f[1], 0.0);
    EXPECT_EQ(t[0], 0.0);  // 5 - 5
    EXPECT_EQ(mean[1], 5.0);
    EXPECT_EQ(t[1], 2.0);  // (7 - 5) / 1
}

TEST(VariableRows, DifferenceOnIntegersWrapsLikeFixedWidth) {
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    std::vector<std::int64_t> col = {1, 4, 9, big, -3};
    VarView<std::int64_t> fv{col.data(), 1, 5, 1}, tv{col.data() + 3, 1, 5, 1};
    std::vector<std::int64_t> f(2 * 2), t(2), last(2);
    // Window 0 is 1, 4, 9: its differences are 3 and 5, its last value is 9, and its target
    // becomes big - 9. Window 1 ends in big, so its target -3 - big falls outside the signed
    // range.
    difference_rows(fv, tv, 2, 1, 3, 1, f.data(), t.data(), last.data());
    EXPECT_EQ(f, (std::vector<std::int64_t>{3, 5, 5, big - 9}));
    EXPECT_EQ(last, (std::vector<std::int64_t>{9, big}));
    EXPECT_EQ(t[0], big - 9);
    // Signed overflow is undefined in C++, so the expected value is computed in unsigned
    // arithmetic, which wraps. As a signed number the result is big - 1.
    EXPECT_EQ(static_cast<std::uint64_t>(t[1]), static_cast<std::uint64_t>(-3) - static_cast<std::uint64_t>(big));
}

TEST(VariableRows, DifferenceNormalizedComposes) {
    auto s = random_series(30, 2, 3);
    const std::size_t lb = 5, pw = 2, n = 30 - lb - pw + 1, m = n * 2;
    // Differencing lb values leaves lb - 1 per row, which sets the width of the feature buffers d
    // and f. Targets keep their width pw, as each is measured against the last window value.
    std::vector<double> d(m * (lb - 1)), e(m * pw), last(m), f(m * (lb - 1)), t(m * pw), last2(m), mean(m), sd(m);
    difference_rows(s.feat(), s.targ(lb), n, 2, lb, pw, d.data(), e.data(), last.data());
    // Runs differencing and normalizing as two separate steps; the combined kernel below must give
    // the same numbers.
    normalize_rows_inplace(d.data(), m, lb - 1, e.data(), pw, mean.data(), sd.data());
    std::vector<double> mean2(m), sd2(m);
    difference_normalized_rows(s.feat(), s.targ(lb), n, 2, lb, pw, f.data(), t.data(), last2.data(), mean2.data(),
                               sd2.data());
    for (std::size_t i = 0; i < m; ++i) {
        EXPECT_EQ(last[i], last2[i]);
        EXPECT_NEAR(mean[i], mean2[i], 1e-12);
        EXPECT_NEAR(sd[i], sd2[i], 1e-12);
    }
    for (std::size_t i = 0; i < d.size(); ++i) EXPECT_NEAR(d[i], f[i], 1e-12);
    for (std::size_t i = 0; i < e.size(); ++i) EXPECT_NEAR(e[i], t[i], 1e-12);
    // (p * sd + mean) + last gives back the raw targets
    std::vector<double> back(m * pw), raw(m * pw);
    // Differencing came first and scaling second, so scaling is undone first. Adding last2 before
    // multiplying by the deviation would scale the last value as well.
    inverse_affine(t.data(), m, pw, sd2.data(), mean2.data(), m, back.data());
    inverse_shift(back.data(), m, pw, last2.data(), m, raw.data());
    for (std::size_t w = 0; w < n; ++w)
        for (std::size_t v = 0; v < 2; ++v)
            for (std::size_t k = 0; k < pw; ++k) EXPECT_NEAR(raw[(w * 2 + v) * pw + k], s.at(v, w + lb + k), 1e-10);
}

TEST(VariableRows, EmptyDifferenceRowsGiveNaNStatistics) {
    std::vector<double> col = {1, 2, 3};
    VarView<double> fv{col.data(), 1, 3, 1}, tv{col.data() + 1, 1, 3, 1};
    std::vector<double> f(1), t(2), last(2), mean(2), sd(2);
    // A window of one value has no differences, so there is nothing to average: mean and deviation
    // are NaN and make the target NaN. The last value does not depend on them and is still stored,
    // 2 for the window at row 1.
    difference_normalized_rows(fv, tv, 2, 1, 1, 1, f.data(), t.data(), last.data(), mean.data(), sd.data());
    EXPECT_TRUE(std::isnan(mean[0]));
    EXPECT_TRUE(std::isnan(sd[0]));
    EXPECT_TRUE(std::isnan(t[0]));
    EXPECT_EQ(last[1], 2.0);
}

TEST(VariableRows, StridedWindowViewEqualsSeriesView) {
    // The same rows read from a windows array (N, L, V) C-ordered.
    auto s = random_series(12, 2, 4);
    const std::size_t lb = 3, n = 12 - lb, m = n * 2;
    std::vector<double> win(n * lb * 2), tg(n * 2);
    for (std::size_t w = 0; w < n; ++w) {
        for (std::size_t r = 0; r < lb; ++r)
            for (std::size_t v = 0; v < 2; ++v) win[(w * lb + r) * 2 + v] = s.at(v, w + r);
        for (std::size_t v = 0; v < 2; ++v) tg[w * 2 + v] = s.at(v, w + lb);
    }
    // In the (N, L, V) array a window spans lb * 2 elements, neighbouring variables are adjacent,
    // and rows are 2 apart. Targets have a single step per window, so their row step is not needed
    // and can be 0.
    VarView<double> fw{win.data(), static_cast<std::ptrdiff_t>(lb * 2), 1, 2}, tw{tg.data(), 2, 1, 0};
    std::vector<double> f1(m * lb), t1(m), f2(m * lb), t2(m), a(m), b(m), c(m), d(m);
    normalized_rows(fw, tw, n, 2, lb, 1, f1.data(), t1.data(), a.data(), b.data());
    normalized_rows(s.feat(), s.targ(lb), n, 2, lb, 1, f2.data(), t2.data(), c.data(), d.data());
    // Both views deliver identical values in identical order, so the results must agree exactly,
    // not just within a tolerance.
    EXPECT_EQ(f1, f2);
    EXPECT_EQ(t1, t2);
}

TEST(VariableRows, InverseBroadcastsSingleRows) {
    std::vector<double> y = {1, 2}, scale = {2, 3, 4}, shift = {10, 20, 30}, out(6);
    // Row counts match if they are equal or one of them is 1; a result of 0 reports counts that
    // cannot be combined.
    EXPECT_EQ(broadcast_rows(1, 3), 3u);
    EXPECT_EQ(broadcast_rows(3, 1), 3u);
    EXPECT_EQ(broadcast_rows(2, 3), 0u);
    // The single row of y is reused for three scale and shift pairs: 1 * 2 + 10 = 12 and 2 * 2 +
    // 10 = 14, then 23 and 26, then 34 and 38.
    inverse_affine(y.data(), 1, 2, scale.data(), shift.data(), 3, out.data());
    EXPECT_EQ(out, (std::vector<double>{12, 14, 23, 26, 34, 38}));
    std::vector<float> yf = {1, 2, 3, 4}, sf = {0.5f}, out2(4);
    // Here the shift is the single row, so 0.5 is added to both rows of yf.
    inverse_shift(yf.data(), 2, 2, sf.data(), 1, out2.data());
    EXPECT_EQ(out2, (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
}
