/*
 * Tests the building blocks of period detection: running median, Theil-Sen slope, end smoothing,
 * phase-mean cross-validation and the step from a spectrum to candidate periods. The functions
 * work on raw arrays and write to buffers the caller supplies, so the tests size the outputs
 * beforehand or check that vectors from an earlier call are replaced. Expected values come from
 * small cases worked by hand or, for the running median, from sorting out each window anew.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/engine/period.hpp"

using namespace velora::engine;

TEST(RunningMedian, MatchesNaiveMedian) {
    std::mt19937 rng(5);
    // Ties matter because a sliding window must remove exactly one copy of a repeated value when
    // it moves on.
    std::uniform_int_distribution<int> u(0, 20);  // many ties
    for (std::size_t n : {1u, 2u, 7u, 50u, 301u})
        for (std::size_t h : {0u, 1u, 2u, 5u, 30u}) {
            std::vector<double> x(n), out(n);
            for (double& v : x) v = u(rng);
            running_median(x.data(), n, h, out.data());
            for (std::size_t i = 0; i < n; ++i) {
                double want = x[i];
                // The window spans 2h + 1 values; where it would stick out at either end the input
                // is copied. For n = 7 and h = 5 no window fits, so the whole output equals the
                // input.
                if (i >= h && i + h < n) {
                    std::vector<double> w(x.begin() + (i - h), x.begin() + (i + h + 1));
                    std::nth_element(w.begin(), w.begin() + h, w.end());
                    want = w[h];
                }
                EXPECT_EQ(out[i], want) << n << " " << h << " " << i;
            }
        }
}

TEST(RunningMedian, WorkedExample) {
    std::vector<double> x{1, 9, 2, 8, 3}, out(5);
    running_median(x.data(), 5, 1, out.data());
    // The inner medians are of (1, 9, 2), (9, 2, 8) and (2, 8, 3), giving 2, 8 and 3; the end
    // values 1 and 3 are copied.
    EXPECT_EQ(out, (std::vector<double>{1, 2, 8, 3, 3}));
}

TEST(TheilSen, SlopeOfLineAndMedian) {
    std::vector<double> line{1, 3, 5, 7, 9};
    EXPECT_DOUBLE_EQ(theil_sen_slope(line.data(), 5), 2.0);
    std::vector<double> y{0, 1, 0, 3};  // slopes 1,0,1,-1,1,3 -> median (1+1)/2
    EXPECT_DOUBLE_EQ(theil_sen_slope(y.data(), 4), 1.0);
}

TEST(Aglet, LineIsKept) {
    std::vector<double> src(20), dst(20, -99);
    for (int i = 0; i < 20; ++i) src[i] = 4 - 0.5 * i;
    for (std::size_t w = 2; w <= 20; ++w) {
        // The marker -99 lies off the line, so an end position that was not written fails the
        // check. Only the first and last w / 2 places are compared.
        std::fill(dst.begin(), dst.end(), -99);
        aglet(src.data(), 20, w, dst.data());
        for (std::size_t k = 0; k < w / 2; ++k) {
            EXPECT_NEAR(dst[k], src[k], 1e-12);
            EXPECT_NEAR(dst[19 - k], src[19 - k], 1e-12);
        }
    }
}

TEST(PhaseMeanCv, WorkedValues) {
    std::vector<double> s;
    std::vector<double> a{1, 2, 1, 2, 1, 2};
    EXPECT_EQ(phase_mean_cv_error(a.data(), 6, 2, s), 0.0);
    EXPECT_EQ(s, (std::vector<double>{1.0, 2.0}));
    std::vector<double> b{0, 0, 2, 2};
    // Phase 0 holds 0 and 2, and so does phase 1. Predicting each value from the other one in its
    // phase misses by 2, so the mean squared error is 4.
    EXPECT_DOUBLE_EQ(phase_mean_cv_error(b.data(), 4, 2, s), 4.0);
    std::vector<double> c{1, 3, 1, 3};
    // Period 3 on four values leaves phases 1 and 2 with a single value and nothing to predict it
    // from, hence NaN.
    EXPECT_TRUE(std::isnan(phase_mean_cv_error(c.data(), 4, 3, s)));
}

TEST(Spectrum, MergeZeroAndCut) {
    // 12 samples, nperseg 6: bins k/6 -> periods 6, 3, 2.
    std::vector<double> f{0, 1 / 6.0, 2 / 6.0, 3 / 6.0}, p{9, 1, 2, 3};
    std::vector<long> per;
    std::vector<double> pw;
    periods_from_spectrum(f.data(), p.data(), 4, 6, 4, 4, per, pw);
    // Zero frequency has no period, 3 and 2 are cut, and 6 stays with its magnitude set to 0.
    EXPECT_EQ(per, (std::vector<long>{6}));
    EXPECT_EQ(pw, (std::vector<double>{0.0}));
    // Equal rounded periods merge keeping the larger magnitude.
    std::vector<double> f2{0, 0.1, 0.101, 0.2}, p2{0, 1, -5, 2};
    periods_from_spectrum(f2.data(), p2.data(), 4, 100, 2, 100, per, pw);
    // 1 / 0.101 is about 9.9 and rounds to 10 like 1 / 0.1; -5 wins over 1 by absolute value and
    // keeps its sign.
    EXPECT_EQ(per, (std::vector<long>{10, 5}));
    EXPECT_EQ(pw, (std::vector<double>{-5, 2}));
}

TEST(Spectrum, PeaksAndTermination) {
    std::vector<long> per{10, 9, 8, 7};
    std::vector<double> pw{1, 4, 4, 2};
    auto pk = spectrum_peaks(per, pw, 0.9);
    ASSERT_EQ(pk.size(), 2u);
    // Equal magnitudes stay in list order, and lower and upper are the neighbouring periods in the
    // list.
    EXPECT_EQ(pk[0].period, 9);
    EXPECT_EQ(pk[0].lower, 8);
    EXPECT_EQ(pk[0].upper, 10);
    EXPECT_EQ(pk[1].period, 8);
    EXPECT_EQ(spectrum_peaks(per, pw, 0.0).size(), 4u);
    EXPECT_EQ(spectrum_peaks(per, pw, -1.0).size(), 4u);
    EXPECT_TRUE(spectrum_peaks(per, pw, 1.5).empty());
}

TEST(RunningMedian, LongWindowsAndNaN) {
    std::mt19937 rng(11);
    std::normal_distribution<double> nd(0, 1);
    const std::size_t n = 3000;
    std::vector<double> x(n), out(n);
    for (double& v : x) v = nd(rng);
    x[1500] = std::nan("");
    for (std::size_t h : {3u, 50u, 400u}) {
        running_median(x.data(), n, h, out.data());
        for (std::size_t i = h; i + h < n; i += 7) {
            // A window that contains index 1500 must give NaN. Later windows are compared with the
            // plain median again, so the NaN must leave no trace once it has slid out.
            if (i + h >= 1500 && i <= 1500 + h) {
                EXPECT_TRUE(std::isnan(out[i]));
                continue;
            }
            std::vector<double> w(x.begin() + (i - h), x.begin() + (i + h + 1));
            std::nth_element(w.begin(), w.begin() + h, w.end());
            EXPECT_EQ(out[i], w[h]) << h << " " << i;
        }
    }
}
