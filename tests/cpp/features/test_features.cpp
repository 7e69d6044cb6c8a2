/*
 * Checks the Fourier transforms, window features, Lomb-Scargle periodogram and light pair
 * statistics against direct formulas and hand-worked values. The transforms are compared with
 * plain sums first, and the periodogram, which works on a grid filled by spread, is compared with
 * the direct normalised formula at chosen frequencies. Window features are looked up by name in a
 * shared table, sized by result_width and then evaluated into a caller's buffer. Seeded generators
 * supply the noise, and inputs that cannot be handled are expected to throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "kernels/features/fft.hpp"
#include "kernels/features/lomb_scargle.hpp"
#include "kernels/features/window_features.hpp"

using namespace velora::features;

namespace {
constexpr double kPi = 3.14159265358979323846;

std::vector<double> randn(std::size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> d;
    std::vector<double> v(n);
    for (auto& x : v) x = d(g);
    return v;
}

std::vector<double> run(const char* name, const std::vector<double>& x) {
    // The table gives an index for the name, and the buffer is sized from the entry and the window
    // length together, because some features return one value per sample and not a single number.
    const int i = find_window_feature(name);
    EXPECT_GE(i, 0) << name;
    const auto& f = window_features()[i];
    std::vector<double> out(result_width(f, x.size()));
    evaluate(f, x.data(), x.size(), out.data());
    return out;
}
}  // namespace

TEST(Fft, MatchesDirectSums) {
    // The sizes mix powers of two, odd primes and the composite 100, so the general lengths are
    // exercised along with the fast case.
    for (std::size_t n : {1u, 2u, 3u, 5u, 8u, 17u, 31u, 64u, 100u}) {
        std::vector<cplx> in(n), out(n);
        auto r = randn(2 * n, 7);
        for (std::size_t i = 0; i < n; ++i) in[i] = cplx(r[2 * i], r[2 * i + 1]);
        // Both signs are compared with unscaled sums: neither direction divides by n, so a forward
        // and a backward transform together multiply the data by n.
        for (int sign : {-1, 1}) {
            dft(in.data(), n, out.data(), sign);
            for (std::size_t k = 0; k < n; ++k) {
                cplx s = 0.0;
                for (std::size_t c = 0; c < n; ++c)
                    s += in[c] * std::polar(1.0, sign * 2 * kPi * double(k * c) / double(n));
                EXPECT_NEAR(std::abs(out[k] - s), 0.0, 1e-9) << n;
            }
        }
    }
}

TEST(Fft, LargeGridUsesTwoLevelTwiddles) {
    const std::size_t n = std::size_t(1) << 18;
    std::vector<cplx> a(n, 0.0);
    a[3] = 1.0;  // transform of a shifted impulse is a pure phase ramp
    fft_pow2_inplace(a.data(), n, +1);
    for (std::size_t k : {0ul, 1ul, 12345ul, n - 1}) {
        // The product is reduced modulo n before it becomes an angle. Whole turns change nothing,
        // and a small angle keeps the reference accurate enough for the tight tolerance.
        const cplx want = std::polar(1.0, 2 * kPi * double(3 * k % n) / double(n));
        EXPECT_NEAR(std::abs(a[k] - want), 0.0, 1e-12);
    }
}

TEST(Fft, DctTypeTwo) {
    auto x = randn(13, 3);
    std::vector<double> y(13);
    dct2(x.data(), 13, y.data());
    for (std::size_t k = 0; k < 13; ++k) {
        double s = 0.0;
        // 26 is twice the length. The kernel carries a factor 2 with no further scaling, so
        // coefficient 0 is twice the sum of the input.
        for (std::size_t j = 0; j < 13; ++j) s += x[j] * std::cos(kPi * k * (2.0 * j + 1) / 26.0);
        EXPECT_NEAR(y[k], 2 * s, 1e-10);
    }
}

TEST(WindowFeatures, TableHas128UniqueNames) {
    const auto& t = window_features();
    ASSERT_EQ(t.size(), 128u);
    // Looking up each name must lead back to its own row. Two rows with the same name would make
    // one of them fail, so this also proves uniqueness.
    for (std::size_t i = 0; i < t.size(); ++i) EXPECT_EQ(find_window_feature(t[i].name), int(i));
    // The first and last names pin the ends of the table order.
    EXPECT_EQ(std::string(t.front().name), "quantile_25");
    EXPECT_EQ(std::string(t.back().name), "identity");
}

TEST(WindowFeatures, EveryFeatureIsDefinedOnShortConstantAndNanWindows) {
    std::vector<std::vector<double>> windows = {{},
                                                {1.0},
                                                {2.0, 2.0},
                                                {1, 2, 3, 4},
                                                randn(8, 1),
                                                randn(32, 2),
                                                std::vector<double>(16, 5.0),
                                                {1, NAN, 3, 4},
                                                {1, INFINITY, 2}};
    for (const auto& f : window_features()) {
        for (const auto& w : windows) {
            // One slot beyond the stated width holds a marker that must survive. Only the width is
            // checked here, not the values, which may well be NaN for such windows.
            std::vector<double> out(result_width(f, w.size()) + 1, 12345.0);
            evaluate(f, w.data(), w.size(), out.data());
            EXPECT_EQ(out.back(), 12345.0) << f.name << " wrote past its width";
        }
    }
}

TEST(WindowFeatures, ValuesOnSmallWindow) {
    const std::vector<double> x = {1, 3, 2, 5, 4, 4};
    // Sorted, the window is 1, 2, 3, 4, 4, 5. The lower quartile sits at position 0.25 * 5 = 1.25,
    // giving 2 + 0.25 * (3 - 2) = 2.25; the upper one at 3.75 lies between two fours.
    EXPECT_DOUBLE_EQ(run("quantile_25", x)[0], 2.25);
    EXPECT_DOUBLE_EQ(run("quantile_range", x)[0], 4.0 - 2.25);
    EXPECT_DOUBLE_EQ(run("absoluate_sum_of_changes", x)[0], 2 + 1 + 3 + 1 + 0);
    EXPECT_DOUBLE_EQ(run("abs_energy", x)[0], 1 + 9 + 4 + 25 + 16 + 16);
    EXPECT_DOUBLE_EQ(run("count_above_mean", x)[0], 3);
    // The maximum 5 is at index 3, and the location is measured to the end of that sample, hence 4
    // of 6.
    EXPECT_DOUBLE_EQ(run("last_location_of_maximum", x)[0], 4.0 / 6.0);
    EXPECT_DOUBLE_EQ(run("has_duplicate", x)[0], 1.0);
    // The value 4 occurs twice: it counts once among the values and twice among the data points,
    // giving 4 and 8.
    EXPECT_DOUBLE_EQ(run("sum_of_reoccurring_values", x)[0], 4.0);
    EXPECT_DOUBLE_EQ(run("sum_of_reoccurring_data_points", x)[0], 8.0);
    // The mean is 19/6, about 3.17. The first three samples lie below it and the rest above, so
    // there is one crossing.
    EXPECT_DOUBLE_EQ(run("mean_crossing_points", x)[0], 1.0);
    EXPECT_DOUBLE_EQ(run("count_nan", {1, NAN, NAN})[0], 2.0);
    EXPECT_TRUE(std::isnan(run("variance", {1, NAN})[0]));
    EXPECT_NEAR(run("trend_slop", {0, 2, 4, 6})[0], 2.0, 1e-12);
    EXPECT_NEAR(run("corr_coefficient", {0, 2, 4, 6})[0], 1.0, 1e-12);
}

TEST(WindowFeatures, HaarKeepsWidthAndEnergy) {
    for (std::size_t n : {1u, 4u, 7u, 32u}) {
        auto x = randn(n, unsigned(n));
        auto w = run("wavelet_features", x);
        ASSERT_EQ(w.size(), n);
        double e1 = 0, e2 = 0;
        for (std::size_t i = 0; i < n; ++i) e1 += x[i] * x[i], e2 += w[i] * w[i];
        // Equal sums of squares show that the transform is orthonormal, also for lengths such as 7
        // that do not halve evenly.
        EXPECT_NEAR(e1, e2, 1e-10);
    }
    auto w = run("wavelet_features", {1, 1, 1, 1});
    // Each level scales a pair sum by 1/sqrt(2): four ones become two values of sqrt(2), then a
    // single 2, and all differences are zero.
    EXPECT_NEAR(w[0], 2.0, 1e-12);
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(w[i], 0.0, 1e-12);
}

TEST(WindowFeatures, AdfMacKinnon) {
    // Statistics far outside the fitted range are set to exactly 1 or 0, not taken from the
    // approximation.
    EXPECT_DOUBLE_EQ(mackinnon_p_c(3.0), 1.0);
    EXPECT_DOUBLE_EQ(mackinnon_p_c(-20.0), 0.0);
    EXPECT_NEAR(mackinnon_p_c(-2.86), 0.05, 0.002);  // 5 % critical value of the constant-only test
}

TEST(Spread, WorkedWeights) {
    struct Case {
        double x;
        long lo;
        std::vector<double> w;
    };
    // The weights are sixteenths of the interpolation polynomial on four cells. Position 5.5 lies
    // midway in cells 4 to 7, giving -1, 9, 9, -1. Near an end the block shifts to stay inside the
    // grid: 0.5 uses cells 1 to 4 and 126.5 uses 124 to 127. A whole position such as 3.0 puts
    // everything in one cell.
    const std::vector<Case> cases = {
        {5.5, 4, {-1, 9, 9, -1}}, {0.5, 1, {35, -35, 21, -5}}, {126.5, 124, {1, -5, 15, 5}}, {3.0, 3, {16}}};
    for (const auto& c : cases) {
        std::vector<cplx> yy(128, 0.0);
        spread(1.0, yy.data(), 1, 128, c.x, 4);
        double total = 0.0;
        for (std::size_t i = 0; i < 128; ++i) {
            total += yy[i].real();
            EXPECT_EQ(yy[i].imag(), 0.0);
        }
        // Whatever the position, the weights sum to one, so spreading preserves the total.
        EXPECT_NEAR(total, 1.0, 1e-12);
        for (std::size_t j = 0; j < c.w.size(); ++j) EXPECT_NEAR(yy[c.lo + j].real(), c.w[j] / 16.0, 1e-12) << c.x;
    }
    std::vector<cplx> yy(128, 0.0);
    // Ten cells is the highest order accepted; eleven throws.
    EXPECT_THROW(spread(1.0, yy.data(), 1, 128, 5.5, 11), BadSpreadOrder);
    EXPECT_NO_THROW(spread(1.0, yy.data(), 1, 128, 5.5, 10));
}

TEST(Fasper, Sizes) {
    auto s = fasper_sizes(7, 6.0, 100.0, 4);
    // nout is half of 6 * 100 * 7 = 4200. In the next case 0.5 * 2.5 * 3 = 3.75 is cut to 3.
    EXPECT_EQ(s.nout, 2100u);
    EXPECT_EQ(fasper_sizes(3, 2.5, 1.0, 4).nout, 3u);
    EXPECT_EQ(fasper_sizes(1, 1.0, 1.0, 4).ndim, 128u);
    EXPECT_EQ(fasper_sizes(1, 1.0, 128.0, 1).nfreq, 128u);  // exact power of two is kept
    // 6 * 100 * 1000 * 4 = 2400000 rounds up to the power of two 4194304, and ndim is twice that.
    // Tiny inputs still get an ndim of 128.
    EXPECT_EQ(fasper_sizes(1000, 6.0, 100.0, 4).ndim, 8388608u);
    EXPECT_EQ(fasper_sizes(2, 6.0, 100.0, 4).ndim, 16384u);
}

TEST(Fasper, MatchesDirectLombScargle) {
    const std::size_t n = 60;
    std::mt19937 g(5);
    std::uniform_real_distribution<double> u(0, 20);
    std::vector<double> t(n), y(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = u(g);
    auto noise = randn(n, 9);
    for (std::size_t i = 0; i < n; ++i) y[i] = std::sin(2 * kPi * 0.37 * t[i]) + 0.3 * noise[i];
    auto r = fasper(t.data(), y.data(), n, 4.0, 2.0, 4, std::size_t(1) << 30);
    ASSERT_EQ(r.freq.size(), r.nout);
    EXPECT_NEAR(r.freq[r.jmax], 0.37, 0.01);
    // direct normalised Lomb periodogram at a few frequencies
    double ave = 0, var = 0;
    for (double v : y) ave += v;
    ave /= n;
    for (double v : y) var += (v - ave) * (v - ave);
    var /= n - 1;
    // A low frequency, the peak and the middle of the range are checked. The tolerance is loose
    // because spreading samples onto a grid is an approximation.
    for (std::size_t k : {size_t(3), r.jmax, r.nout / 2}) {
        const double w = 2 * kPi * r.freq[k];
        double s2 = 0, c2 = 0;
        for (double ti : t) s2 += std::sin(2 * w * ti), c2 += std::cos(2 * w * ti);
        // This time shift makes the sine and cosine terms orthogonal over the uneven samples, so
        // their powers can simply be added below.
        const double tau = std::atan2(s2, c2) / (2 * w);
        double yc = 0, ys = 0, cc = 0, ss = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double c = std::cos(w * (t[i] - tau)), s = std::sin(w * (t[i] - tau));
            yc += (y[i] - ave) * c, ys += (y[i] - ave) * s, cc += c * c, ss += s * s;
        }
        const double p = (yc * yc / cc + ys * ys / ss) / (2 * var);
        EXPECT_NEAR(r.power[k], p, 2e-3 * std::max(1.0, p)) << k;
    }
}

TEST(Fasper, ConstantValuesGiveNanPowerAndFirstPeak) {
    std::vector<double> t = {0, 1, 3, 4}, y = {5, 5, 5, 5};
    auto r = fasper(t.data(), y.data(), 4, 6.0, 100.0, 4, std::size_t(1) << 30);
    // Constant data has zero variance, so the normalised power is NaN. NaN wins no comparison,
    // which leaves the peak at the first frequency, 1 / (6 * 4), or a period of 24.
    EXPECT_EQ(r.jmax, 0u);
    EXPECT_TRUE(std::isnan(r.prob));
    EXPECT_NEAR(1.0 / r.freq[r.jmax], 6.0 * 4.0, 1e-9);
}

TEST(Fasper, RefusesGridBeyondLimit) {
    std::vector<double> t = {0, 1, 2}, y = {1, 2, 3};
    // These three points need 7200 grid steps, rounded up to 8192 and doubled to 16384, well past
    // the limit of 1000.
    EXPECT_THROW(fasper(t.data(), y.data(), 3, 6.0, 100.0, 4, 1000), GridTooLarge);
    std::vector<double> same = {1, 1, 1};
    // Equal times have no span, so no frequency step can be formed.
    EXPECT_THROW(fasper(same.data(), y.data(), 3, 6.0, 100.0, 4, std::size_t(1) << 30), std::domain_error);
}

TEST(PairFeatures, WorkedValues) {
    std::vector<double> x = {1, 2, 4}, y = {0, 1, 2};
    EXPECT_NEAR(eta_e(x.data(), y.data(), 3), 5.0 / 7.0, 1e-12);
    EXPECT_DOUBLE_EQ(max_slope(x.data(), y.data(), 3), 2.0);
    // The gap of 2 between times 1 and 3 brings the time weighting into play. The slopes are 2,
    // 0.5 and 3, so the steepest is 3.
    std::vector<double> x2 = {1, 3, 2, 5}, y2 = {0, 1, 3, 4};
    EXPECT_NEAR(eta_e(x2.data(), y2.data(), 4), 212.0 / 105.0, 1e-12);
    EXPECT_DOUBLE_EQ(max_slope(x2.data(), y2.data(), 4), 3.0);
    double cs, eta;
    // times 0..3 with period 10 keep their order when folded
    std::vector<double> f = {1, 3, 2, 5}, ft = {0, 1, 2, 3};
    folded_features(f.data(), ft.data(), 4, 10.0, cs, eta);
    // Deviations from the mean 2.75 accumulate to -1.75, -1.5, -2.25 and 0, a range of 2.25,
    // divided by n times the standard deviation, which is sqrt(35).
    EXPECT_NEAR(cs, 2.25 / std::sqrt(35.0), 1e-12);
    // The squared steps 4, 1 and 9 sum to 14, divided by 3 times the variance 2.1875.
    EXPECT_NEAR(eta, 32.0 / 15.0, 1e-12);
}

TEST(StructureFunction, LinearSeriesSlopes) {
    // The times are unsorted and unevenly spaced on purpose.
    std::vector<double> t = {3, 0, 7, 1.5}, x(4);
    for (int i = 0; i < 4; ++i) x[i] = 2.5 * t[i] - 1;
    double m[3];
    structure_function(x.data(), t.data(), 4, m);
    // On a straight line the mean p-th power of the differences scales as the lag to the power p.
    // Plotting orders 2 and 3 against 1, and 3 against 2, on log scales therefore gives slopes 2,
    // 3 and 1.5.
    EXPECT_NEAR(m[0], 2.0, 1e-9);
    EXPECT_NEAR(m[1], 3.0, 1e-9);
    EXPECT_NEAR(m[2], 1.5, 1e-9);
    std::vector<double> c = {2, 2, 2, 2};
    // Constant values have zero differences, whose logarithm does not exist.
    EXPECT_THROW(structure_function(c.data(), t.data(), 4, m), std::invalid_argument);
}

TEST(Harmonics, RecoversAmplitudeOfPureSine) {
    const std::size_t n = 80;
    std::vector<double> t(n), v(n);
    std::mt19937 g(1);
    std::uniform_real_distribution<double> u(0, 10);
    for (std::size_t i = 0; i < n; ++i) t[i] = u(g), v[i] = 3.0 * std::sin(2 * kPi * 0.8 * t[i] + 0.4) + 1.0;
    double a1[3][4], ph[3][4], rel[3][4];
    harmonic_decomposition(v.data(), t.data(), n, std::size_t(1) << 31, a1, ph, rel);
    EXPECT_NEAR(a1[0][0], 3.0, 0.05);
    // Phases are taken relative to the first harmonic, so its own is exactly zero.
    EXPECT_EQ(rel[0][0], 0.0);
    std::vector<double> t2 = {0, 1}, v2 = {1, 2};
    EXPECT_THROW(harmonic_decomposition(v2.data(), t2.data(), 2, std::size_t(1) << 31, a1, ph, rel), std::length_error);
}

TEST(Fft, BlockedTransformOfLargeGrid) {
    const std::size_t n = std::size_t(1) << 17;  // larger than one cache block
    auto r = randn(2 * n, 11);
    std::vector<cplx> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) a[i] = b[i] = cplx(r[2 * i], r[2 * i + 1]);
    fft_pow2_inplace(a.data(), n, +1);
    // This variant leaves its output in bit-reversed order, so element k is found at the index
    // with its 17 bits reversed (n is 2 to the 17th). The values must match the ordered transform
    // exactly.
    fft_pow2_bitrev(b.data(), n, +1);
    // Six frequencies are enough here, as each direct sum runs over the whole grid.
    for (std::size_t k : {0ul, 1ul, 7ul, 4097ul, n / 2, n - 1}) {
        cplx s = 0.0;
        for (std::size_t c = 0; c < n; ++c)
            s += cplx(r[2 * c], r[2 * c + 1]) * std::polar(1.0, 2 * kPi * double((k * c) % n) / double(n));
        EXPECT_NEAR(std::abs(a[k] - s), 0.0, 1e-7 * std::sqrt(double(n)));
        EXPECT_EQ(b[bit_reverse(k, 17)], a[k]);
    }
}
