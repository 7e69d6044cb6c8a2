/*
 * Checks single-column window aggregates and the row builder that applies them to a batch of
 * windows. Aggregate results are compared with known values, with long double references and with
 * sums written out in a fixed order. The row tests then rebuild each column they check from the
 * flat input and compare the output with the same aggregates. Input is indexed by window, time
 * step and feature, output by window, feature and item value. Exact equality is used where the
 * order of operations matters, and tolerances where the reference is computed another way.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/winfeat/feature_rows.hpp"
#include "kernels/winfeat/window_aggregates.hpp"

using namespace velora::winfeat;

namespace {

// Scratch has one element more than the window, so its pointer refers to real storage even for the
// empty windows tested below.
double agg(Agg a, std::vector<double> x) {
    std::vector<double> scratch(x.size() + 1);
    return aggregate(a, x.data(), x.size(), scratch.data());
}

// Naive references in long double.
long double naive_mean(const std::vector<double>& x) {
    long double s = 0;
    for (double v : x) s += v;
    return s / x.size();
}
// Returns the plain sum of k-th powers of the deviations, not divided by the count, so callers do
// their own scaling. For {1, 2, 3, 4, 10} and k = 2 the mean is 4 and the result is 9 + 4 + 1 + 0
// + 36 = 50.
long double naive_moment(const std::vector<double>& x, int k) {
    long double m = naive_mean(x), s = 0;
    for (double v : x) s += std::pow(static_cast<long double>(v) - m, k);
    return s;
}

}  // namespace

TEST(WindowAggregates, NamesMapToAggregates) {
    Agg a;
    for (const char* n : {"mean", "max", "min", "median", "sum", "std", "var", "count", "skew", "kurt"})
        EXPECT_TRUE(agg_from_name(n, a)) << n;
    EXPECT_FALSE(agg_from_name("prod", a));
    EXPECT_FALSE(agg_from_name("Mean", a));
}

TEST(WindowAggregates, PairwiseSumOrder) {
    // below 8 values: plain left-to-right sum from 0.0
    std::vector<double> x = {1e16, 1.0, -1e16, 1.0};
    // Doubles near 1e16 are 2 apart, so the first 1.0 is rounded away and this order gives 1.0,
    // while the exact sum is 2. A reordered or compensated sum would fail here.
    EXPECT_EQ(pairwise_sum(x.data(), x.size()), ((((0.0 + 1e16) + 1.0) + -1e16) + 1.0));
    // 16 values: eight accumulators
    std::vector<double> y(16, 0.1);
    double r[8];
    // Accumulator j takes elements j and j + 8. The eight partial sums are then joined in pairs,
    // and the exact comparison holds the kernel to that grouping.
    for (int j = 0; j < 8; ++j) r[j] = y[j] + y[j + 8];
    EXPECT_EQ(pairwise_sum(y.data(), 16), ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7])));
    // strided reads give the same as a contiguous copy
    std::mt19937 g(3);
    std::normal_distribution<double> d;
    std::vector<double> z(3 * 301), c(301);
    for (auto& v : z) v = d(g);
    // Column 1 of a table three wide. The length 301 is 37 blocks of eight and 5 values over, so
    // the leftover path is covered too.
    for (int i = 0; i < 301; ++i) c[i] = z[3 * i + 1];
    EXPECT_EQ(pairwise_sum(z.data() + 1, 301, 3), pairwise_sum(c.data(), 301));
    EXPECT_NEAR(pairwise_sum(c.data(), 301), static_cast<double>(naive_mean(c) * 301), 1e-10);
}

TEST(WindowAggregates, KnownValues) {
    std::vector<double> x = {1, 2, 3, 4, 10};
    EXPECT_DOUBLE_EQ(agg(Agg::Mean, x), 4.0);
    EXPECT_DOUBLE_EQ(agg(Agg::Sum, x), 20.0);
    EXPECT_DOUBLE_EQ(agg(Agg::Max, x), 10.0);
    EXPECT_DOUBLE_EQ(agg(Agg::Min, x), 1.0);
    EXPECT_DOUBLE_EQ(agg(Agg::Median, x), 3.0);
    EXPECT_DOUBLE_EQ(agg(Agg::Var, x), 12.5);  // sum of squares 50 over N-1
    EXPECT_DOUBLE_EQ(agg(Agg::Std, x), std::sqrt(12.5));
    EXPECT_DOUBLE_EQ(agg(Agg::Count, x), 5.0);
    // even count: mean of the two middle values
    EXPECT_DOUBLE_EQ(agg(Agg::Median, {4, 1, 3, 2}), 2.5);
    // pandas' documented examples
    EXPECT_DOUBLE_EQ(agg(Agg::Skew, {1, 1, 2}), 1.7320508075688787);
    EXPECT_DOUBLE_EQ(agg(Agg::Kurt, {1, 1, 3, 2}), -1.2892561983471076);
}

TEST(WindowAggregates, SkewKurtAgainstNaive) {
    std::mt19937 g(11);
    std::normal_distribution<double> d(2.0, 3.0);
    // 4 is the shortest length for which N - 3 in the kurtosis formula is not zero; 7, 8 and 9 lie
    // around the eight-value limit of the summation.
    for (std::size_t n : {4u, 7u, 8u, 9u, 32u, 129u, 300u}) {
        std::vector<double> x(n);
        // The exponential makes the data lopsided, so the third moment is clearly away from zero.
        for (auto& v : x) v = std::exp(d(g) / 3);
        const long double N = n, m2 = naive_moment(x, 2), m3 = naive_moment(x, 3), m4 = naive_moment(x, 4);
        // Bias-corrected skewness written for sums instead of averages. For {1, 1, 2}, m2 is 2/3
        // and m3 is 2/9, which gives 3 * sqrt(2) * 0.40825 = 1.73205, the value expected in
        // KnownValues.
        const long double skew = N * std::sqrt(N - 1) / (N - 2) * (m3 / std::pow(m2, 1.5L));
        const long double kurt =
            N * (N + 1) * (N - 1) * m4 / ((N - 2) * (N - 3) * m2 * m2) - 3 * (N - 1) * (N - 1) / ((N - 2) * (N - 3));
        EXPECT_NEAR(agg(Agg::Skew, x), static_cast<double>(skew), 1e-9) << n;
        EXPECT_NEAR(agg(Agg::Kurt, x), static_cast<double>(kurt), 1e-9) << n;
        EXPECT_NEAR(agg(Agg::Var, x), static_cast<double>(m2 / (N - 1)), 1e-9) << n;
    }
}

TEST(WindowAggregates, ConstantAndShortWindows) {
    // 0.1 has no exact binary form, so a computed mean may miss it by a rounding error. The
    // results must still be exactly zero, not a ratio of tiny residues.
    std::vector<double> c(10, 0.1);
    EXPECT_EQ(agg(Agg::Skew, c), 0.0);
    EXPECT_EQ(agg(Agg::Kurt, c), 0.0);
    EXPECT_EQ(agg(Agg::Std, c), 0.0);
    EXPECT_TRUE(std::isnan(agg(Agg::Skew, {1.0, 2.0})));
    EXPECT_TRUE(std::isnan(agg(Agg::Kurt, {1.0, 2.0, 4.0})));
    EXPECT_TRUE(std::isnan(agg(Agg::Var, {1.0})));
    EXPECT_TRUE(std::isnan(agg(Agg::Std, {1.0})));
    EXPECT_TRUE(std::isnan(agg(Agg::Mean, {})));
    EXPECT_EQ(agg(Agg::Sum, {}), 0.0);
    EXPECT_EQ(agg(Agg::Count, {}), 0.0);
    // constant short windows still follow the count rules first
    EXPECT_TRUE(std::isnan(agg(Agg::Skew, {3.0, 3.0})));
    EXPECT_TRUE(std::isnan(agg(Agg::Kurt, {3.0, 3.0, 3.0})));
}

TEST(FeatureRows, LayoutAndThreads) {
    const std::size_t N = 500, L = 6, F = 3;
    std::mt19937 g(5);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> win(N * L * F);
    for (auto& v : win) v = u(g);
    // a two-value kernel: first and last value of the column
    ColumnKernel ends = [](const void*, const double* x, std::size_t n, double* out) {
        out[0] = x[0];
        out[1] = x[n - 1];
    };
    std::vector<RowItem> items(3);
    items[0].agg = Agg::Sum;
    items[1].is_agg = false;
    items[1].kernel = ends;
    items[1].width = 2;
    items[2].agg = Agg::Sum;  // duplicates are allowed
    // One value for each sum and two for the kernel: 1 + 2 + 1 = 4 per feature.
    ASSERT_EQ(row_width(items), 4u);
    std::vector<double> one(N * F * 4), many(N * F * 4);
    feature_rows(win.data(), N, L, F, items, one.data(), 1);
    feature_rows(win.data(), N, L, F, items, many.data(), 4);
    // The thread count must not change a single value, so the comparison has no tolerance.
    EXPECT_EQ(one, many);
    for (std::size_t w : {0u, 17u, 499u})
        for (std::size_t v = 0; v < F; ++v) {
            std::vector<double> col(L);
            // With L = 6 and F = 3, window 17, step 2, feature 1 is read at (17 * 6 + 2) * 3 + 1 =
            // 313.
            for (std::size_t t = 0; t < L; ++t) col[t] = win[(w * L + t) * F + v];
            const double* row = one.data() + w * F * 4 + v * 4;
            EXPECT_EQ(row[0], pairwise_sum(col.data(), L));
            EXPECT_EQ(row[1], col[0]);
            EXPECT_EQ(row[2], col[L - 1]);
            EXPECT_EQ(row[3], row[0]);
        }
}

TEST(FeatureRows, EmptyInputsWriteNothing) {
    std::vector<RowItem> items(1);
    // 42 is a marker that any write would replace. The first call has no windows; the second has
    // three but no items, so the null input must not be read either.
    double out = 42;
    feature_rows(nullptr, 0, 4, 2, items, &out, 2);
    EXPECT_EQ(out, 42);
    feature_rows(nullptr, 3, 4, 2, {}, &out, 2);
    EXPECT_EQ(out, 42);
}

TEST(FeatureRows, SlidingSortedColumnsMatchFreshSorts) {
    // a sliding cut (each window one row on), with repeated values and zeros,
    // followed by windows in another order: the sorted features must not depend on it
    const std::size_t rows = 200, L = 9, F = 2;
    std::mt19937 g(9);
    std::uniform_int_distribution<int> u(-3, 3);
    std::vector<double> table(rows * F);
    // Only seven distinct values are possible, from -1.5 to 1.5 in steps of 0.5, so each nine-row
    // window holds at least one repeat.
    for (auto& v : table) v = 0.5 * u(g);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i + L <= rows; ++i) order.push_back(i);
    // There are 192 windows. The first 120 each share eight rows with the one before; the other 72
    // come in shuffled order, where a sorted column carried over from the previous window would be
    // wrong.
    std::shuffle(order.begin() + 120, order.end(), g);
    const std::size_t N = order.size();
    std::vector<double> win(N * L * F);
    for (std::size_t w = 0; w < N; ++w)
        std::copy(table.begin() + order[w] * F, table.begin() + (order[w] + L) * F, win.begin() + w * L * F);
    SortedKernel lo_hi = [](const void*, const double* s, std::size_t n, double* out) {
        out[0] = s[0];
        out[1] = s[n / 3];
        out[2] = s[n - 1];
    };
    std::vector<RowItem> items(2);
    items[0].agg = Agg::Median;
    items[1].is_agg = false;
    items[1].sorted_kernel = lo_hi;
    items[1].width = 3;
    std::vector<double> out(N * F * 4);
    feature_rows(win.data(), N, L, F, items, out.data(), 1);
    for (std::size_t w = 0; w < N; ++w)
        for (std::size_t v = 0; v < F; ++v) {
            std::vector<double> col(L);
            for (std::size_t t = 0; t < L; ++t) col[t] = win[(w * L + t) * F + v];
            std::vector<double> s = col;
            std::sort(s.begin(), s.end());
            const double* r = out.data() + (w * F + v) * 4;
            ASSERT_EQ(r[0], agg(Agg::Median, col)) << w;
            ASSERT_EQ(r[1], s[0]);
            ASSERT_EQ(r[2], s[L / 3]);
            ASSERT_EQ(r[3], s[L - 1]);
        }
}
