/*
 * Turns one window of doubles into named statistics: small functions over (x, n) return one number
 * or fill an output buffer, and a table ties each to its name, description and output width. A
 * caller finds an entry by name, sizes the buffer with result_width and hands both to evaluate.
 * evaluate is the gate: it answers empty or non-finite windows with NaN itself, so nearly all
 * feature functions are written for n >= 1 and finite values and guard just their own minimum
 * length and zero divisors. An undefined result is reported as NaN, not as an exception. The
 * shared state is the table and its name index, built on first use, and a per-thread sorting
 * buffer.
 */
#include "kernels/features/window_features.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>
#include <unordered_map>

#include "kernels/features/fft.hpp"

namespace velora::features {

namespace {

// The marker for "no defined result" in this code. Because comparisons with NaN are false, many
// guards below are written as !(a > b), which catches NaN together with the ordinary failing case.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

// ---------------------------------------------------------------- helpers

double mean(const double* x, std::size_t n) {
    // Without this test an empty range would give 0 / 0 after the loop; here the NaN is explicit,
    // and var relies on the same convention for ranges that are too short.
    if (n == 0) return kNaN;
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += x[i];
    return s / static_cast<double>(n);
}

// Variance with divisor n - ddof.
double var(const double* x, std::size_t n, int ddof = 0) {
    // The test also keeps the unsigned n - ddof below from wrapping. With ddof = 1 a single value
    // gives NaN, while with ddof = 0 it gives 0.
    if (n <= static_cast<std::size_t>(ddof)) return kNaN;
    // Two passes, mean first and squared deviations second, lose less precision than the
    // difference of the mean square and the squared mean when the values are large compared with
    // their spread.
    const double m = mean(x, n);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += (x[i] - m) * (x[i] - m);
    return s / static_cast<double>(n - ddof);
}

double stdev(const double* x, std::size_t n, int ddof = 0) {
    return std::sqrt(var(x, n, ddof));
}

// Returns a sorted copy because x belongs to the caller and several features depend on its time
// order. Functions that need more than one quantile call this once and then use quantile_sorted
// several times, instead of paying for a sort per quantile.
std::vector<double> sorted(const double* x, std::size_t n) {
    std::vector<double> s(x, x + n);
    std::sort(s.begin(), s.end());
    return s;
}

// Sorts on each call, so it suits a single quantile. The median is the case q = 0.5: for {1, 2, 4,
// 9} the position is 0.5 * 3 = 1.5 and the result is 3.
double quantile(const double* x, std::size_t n, double q) {
    const auto s = sorted(x, n);
    return quantile_sorted(s.data(), n, q);
}

double median(const double* x, std::size_t n) {
    return quantile(x, n, 0.5);
}

double vmax(const double* x, std::size_t n) {
    return *std::max_element(x, x + n);
}
double vmin(const double* x, std::size_t n) {
    return *std::min_element(x, x + n);
}

// Maps an exactly zero divisor to NaN, where plain division would give an infinity for a nonzero
// numerator. A NaN operand passes through unchanged, so callers can chain ratios without testing
// in between. A tiny nonzero divisor is not caught.
double safe_div(double a, double b) {
    return b == 0.0 ? kNaN : a / b;
}

// Autocorrelation at lags k = 0 .. nlags (k < n; NaN beyond), all NaN for a constant window:
//   biased    r_k = sum_{t < n-k} (x_t - m)(x_{t+k} - m) / sum_t (x_t - m)^2;
//   adjusted  r_k = [sum_{t < n-k} (x_t - m)(x_{t+k} - m) / (n - k)] / [sum_t (x_t - m)^2 / n]
//             (statsmodels' acf(adjusted=True)).
std::vector<double> acf(const double* x, std::size_t n, std::size_t nlags, bool adjusted = false) {
    // Starting from NaN covers both special cases at once: lags k >= n are not reached by the
    // loop, and a zero sum of squares returns this vector untouched. Callers therefore test r[0]
    // to recognise a window without variation, since r[0] is otherwise c0 / c0 = 1.
    std::vector<double> r(nlags + 1, kNaN);
    const double m = mean(x, n);
    double c0 = 0.0;
    for (std::size_t i = 0; i < n; ++i) c0 += (x[i] - m) * (x[i] - m);
    if (c0 == 0.0) return r;
    // The direct double loop costs about n operations per lag. f_autocor_length asks for all n - 1
    // lags and so pays a quadratic price; the other callers stay at 40 lags or fewer.
    for (std::size_t k = 0; k <= nlags && k < n; ++k) {
        double c = 0.0;
        for (std::size_t i = 0; i + k < n; ++i) c += (x[i] - m) * (x[i + k] - m);
        // The adjusted form divides each sum by its own number of products, which undoes the
        // shrinking of long lags. For x = {1, 2, 3} at lag 2 the single product is -1 and c0 is 2:
        // biased gives -0.5, adjusted gives (-1 / 1) / (2 / 3) = -1.5, so adjusted values can
        // leave [-1, 1].
        r[k] = adjusted ? c / static_cast<double>(n - k) / (c0 / static_cast<double>(n)) : c / c0;
    }
    return r;
}

// Calls f(value, count) for each distinct value, in increasing order. Sorts in a
// per-thread buffer: these features run once per window, millions of times.
template <class F> void for_each_run(const double* x, std::size_t n, F f) {
    // The buffer keeps its capacity between calls, so repeated windows of similar length do not
    // allocate. It belongs to one instantiation of the template, that is to one callback type, and
    // a callback must not re-enter that same instantiation while the runs are being walked.
    thread_local std::vector<double> buf;
    buf.assign(x, x + n);
    std::sort(buf.begin(), buf.end());
    for (std::size_t i = 0; i < n;) {
        // Sorting has made equal values neighbours, so a run ends at the first different one.
        // Equality is exact, and 0.0 and -0.0 count as the same value. {2, 1, 2} gives the calls
        // f(1, 1) and f(2, 2).
        std::size_t j = i + 1;
        while (j < n && buf[j] == buf[i]) ++j;
        f(buf[i], j - i);
        i = j;
    }
}

std::size_t distinct_count(const double* x, std::size_t n) {
    std::size_t c = 0;
    for_each_run(x, n, [&](double, std::size_t) { ++c; });
    return c;
}

// Expects probabilities that sum to 1. Zero entries are skipped because v log v tends to 0 there,
// while evaluating it directly would give 0 * -inf = NaN.
double entropy_bits(const std::vector<double>& p) {
    double h = 0.0;
    for (double v : p)
        if (v > 0.0) h -= v * std::log2(v);
    return h;
}

// Normalised entropy of a non-negative spectrum; NaN when it is all zero.
double spectrum_entropy(std::vector<double>& psd) {
    double tot = 0.0;
    for (double v : psd) tot += v;
    if (!(tot > 0.0) || psd.size() < 2) return kNaN;
    for (double& v : psd) v /= tot;
    return entropy_bits(psd) / std::log2(static_cast<double>(psd.size()));
}

// One-sided periodogram of a mean-removed, windowed segment (scale dropped).
void add_onesided_power(const double* seg, std::size_t m, const std::vector<double>& w, std::vector<double>& psd) {
    const double mu = mean(seg, m);
    std::vector<double> y(m);
    for (std::size_t i = 0; i < m; ++i) y[i] = (seg[i] - mu) * w[i];
    std::vector<cplx> F;
    rfft(y.data(), m, F);
    for (std::size_t k = 0; k < F.size(); ++k) {
        double p = std::norm(F[k]);
        // A one-sided spectrum stands for the negative frequencies too, so inner bins count twice.
        // Bin 0 has no mirror image, nor has the last bin when m is even. For m = 8 the bins are 0
        // .. 4 and bins 0 and 4 count once; for m = 7 they are 0 .. 3 and just bin 0 does.
        const bool edge = k == 0 || (m % 2 == 0 && k == F.size() - 1);
        psd[k] += edge ? p : 2.0 * p;
    }
}

// Bounds of segment g of n items split into m nearly equal parts (numpy array_split).
void split_bounds(std::size_t n, std::size_t m, std::size_t g, std::size_t& lo, std::size_t& hi) {
    const std::size_t q = n / m, r = n % m;
    lo = g * q + std::min(g, r);
    hi = lo + q + (g < r ? 1 : 0);
}

// Moments of the magnitude spectrum y_k = |rfft(x)_k| over the frequency index k, as tsfresh's
// fft_aggregated computes them: m_j = sum_k k^j y_k / sum_k y_k; centroid m1, variance
// v = m2 - m1^2, skew (m3 - 3 m1 v - m1^3) / v^1.5 and kurtosis (m4 - 4 m1 m3 + 6 m2 m1^2 - 3 m1) / v^2
// (tsfresh's formula, whose last term is 3 m1); skew and kurtosis are NaN when v < 0.5.
void fft_moments(const double* x, std::size_t n, double out[4]) {
    std::vector<cplx> F;
    rfft(x, n, F);
    double m[5] = {0, 0, 0, 0, 0};
    for (std::size_t k = 0; k < F.size(); ++k) {
        const double a = std::abs(F[k]);
        double p = 1.0;
        // p runs through k^0 .. k^4 by repeated multiplication, so all five sums come from one
        // pass. Starting at 1 makes bin 0 count in m[0] and add nothing to the higher moments.
        for (int j = 0; j < 5; ++j) {
            m[j] += a * p;
            p *= static_cast<double>(k);
        }
    }
    // The moments are ratios to the total magnitude, so an all-zero spectrum has none. The four
    // outputs are filled together because the callers each pick one of them without a check of
    // their own.
    if (!(m[0] > 0.0)) {
        for (int j = 0; j < 4; ++j) out[j] = kNaN;
        return;
    }
    const double m1 = m[1] / m[0], m2 = m[2] / m[0], m3 = m[3] / m[0], m4 = m[4] / m[0];
    const double v = m2 - m1 * m1;
    out[0] = m1;
    out[1] = v;
    // below half a frequency bin of spread the standardised moments are not resolved
    const bool resolved = v >= 0.5;
    out[2] = resolved ? (m3 - 3.0 * m1 * v - m1 * m1 * m1) / std::pow(v, 1.5) : kNaN;
    out[3] = resolved ? (m4 - 4.0 * m1 * m3 + 6.0 * m2 * m1 * m1 - 3.0 * m1) / (v * v) : kNaN;
}

// Least-squares polynomial fit, coefficients highest power first (numpy.polyfit).
bool polyfit(const std::vector<double>& xs, const std::vector<double>& ys, int deg, double* coef) {
    const Eigen::Index m = static_cast<Eigen::Index>(xs.size());
    Eigen::MatrixXd A(m, deg + 1);
    Eigen::VectorXd b(m);
    for (Eigen::Index i = 0; i < m; ++i) {
        double p = 1.0;
        for (int j = deg; j >= 0; --j) {
            A(i, j) = p;
            p *= xs[i];
        }
        b(i) = ys[i];
    }
    // The columns hold powers of x and can differ by many orders of magnitude, which would distort
    // the rank decision. Each is scaled to unit length before the solve, and its coefficient is
    // divided by the same factor afterwards. A zero column keeps the factor 1 to avoid 0 / 0.
    Eigen::VectorXd scale = A.colwise().norm();
    for (Eigen::Index j = 0; j <= deg; ++j)
        if (scale(j) == 0.0) scale(j) = 1.0;
    for (Eigen::Index j = 0; j <= deg; ++j) A.col(j) /= scale(j);
    Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(A);
    Eigen::VectorXd c = cod.solve(b);
    for (Eigen::Index j = 0; j <= deg; ++j) coef[j] = c(j) / scale(j);
    return cod.rank() == deg + 1;
}

// Tile width of lumpiness and stability: 10, or shorter for short windows.
std::size_t tile_width(std::size_t n) {
    return n >= 20 ? 10 : std::max<std::size_t>(2, n / 2);
}

// ---------------------------------------------------------------- scalars

double f_quantile_25(const double* x, std::size_t n) {
    return quantile(x, n, 0.25);
}
double f_quantile_75(const double* x, std::size_t n) {
    return quantile(x, n, 0.75);
}
double f_quantile_range(const double* x, std::size_t n) {
    const auto s = sorted(x, n);
    return quantile_sorted(s.data(), n, 0.75) - quantile_sorted(s.data(), n, 0.25);
}
double f_rate_of_change(const double* x, std::size_t n) {
    return n < 2 ? kNaN : safe_div(x[n - 1] - x[0], x[0]);
}
// Reads x[n - 1] without a length test, as several features below do; evaluate has already
// answered n = 0 by then. A window of one value gives 0.
double f_sum_of_change(const double* x, std::size_t n) {
    return x[n - 1] - x[0];
}
double f_abs_sum_changes(const double* x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 1; i < n; ++i) s += std::abs(x[i] - x[i - 1]);
    return s;
}
double f_trend_slop(const double* x, std::size_t n) {
    if (n < 2) return kNaN;
    // The positions 0 .. n-1 have the mean (n - 1) / 2 in closed form. Centring both variables
    // turns the slope into a ratio of two sums, and stt is positive for n >= 2, so the division
    // needs no guard.
    const double tm = (static_cast<double>(n) - 1.0) / 2.0, xm = mean(x, n);
    double sxy = 0.0, stt = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dt = static_cast<double>(i) - tm;
        sxy += dt * (x[i] - xm);
        stt += dt * dt;
    }
    return sxy / stt;
}
double f_abs_energy(const double* x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += x[i] * x[i];
    return s;
}
double f_mean_abs_change(const double* x, std::size_t n) {
    return n < 2 ? kNaN : f_abs_sum_changes(x, n) / static_cast<double>(n - 1);
}
double f_mean_change(const double* x, std::size_t n) {
    return n < 2 ? kNaN : (x[n - 1] - x[0]) / static_cast<double>(n - 1);
}
double f_mean_second_derivative_central(const double* x, std::size_t n) {
    if (n < 3) return kNaN;
    // The sum of (x[i+1] - 2 x[i] + x[i-1]) / 2 over the inner points telescopes, leaving the last
    // and the first step. For {0, 1, 4, 9} this is (9 - 4 - 1 + 0) / (2 * 2) = 1. Accumulating in
    // a loop would give the same up to rounding.
    return (x[n - 1] - x[n - 2] - x[1] + x[0]) / (2.0 * static_cast<double>(n - 2));
}
// The comparison is strict here and in f_count_below_mean, so values equal to the mean are in
// neither count and the two need not add up to n.
double f_count_above_mean(const double* x, std::size_t n) {
    const double m = mean(x, n);
    return static_cast<double>(std::count_if(x, x + n, [m](double v) { return v > m; }));
}
double f_count_below_mean(const double* x, std::size_t n) {
    const double m = mean(x, n);
    return static_cast<double>(std::count_if(x, x + n, [m](double v) { return v < m; }));
}
double f_corr_coefficient(const double* x, std::size_t n) {
    if (n < 2) return kNaN;
    const double tm = (static_cast<double>(n) - 1.0) / 2.0, xm = mean(x, n);
    double sxy = 0.0, stt = 0.0, sxx = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double dt = static_cast<double>(i) - tm, dx = x[i] - xm;
        sxy += dt * dx;
        stt += dt * dt;
        sxx += dx * dx;
    }
    // sxx is zero when the values do not vary; the correlation is then undefined. stt needs no
    // test because n >= 2 gives at least two different positions.
    return sxx == 0.0 ? kNaN : sxy / std::sqrt(stt * sxx);
}
double f_delta_diff(const double* x, std::size_t n) {
    return n < 2 ? kNaN : x[n - 1] - x[n - 2];
}
double f_past_value(const double* x, std::size_t n) {
    return x[n - 1];
}
// The four spectral moment features each run the whole transform through fft_moments and keep one
// entry, so asking for all four costs four transforms.
double f_fft_centroid(const double* x, std::size_t n) {
    double o[4];
    fft_moments(x, n, o);
    return o[0];
}
double f_fft_variance(const double* x, std::size_t n) {
    double o[4];
    fft_moments(x, n, o);
    return o[1];
}
double f_fft_skew(const double* x, std::size_t n) {
    double o[4];
    fft_moments(x, n, o);
    return o[2];
}
double f_fft_kurtosis(const double* x, std::size_t n) {
    double o[4];
    fft_moments(x, n, o);
    return o[3];
}
double f_variance(const double* x, std::size_t n) {
    return var(x, n);
}
// Scans backwards for the last occurrence and returns the position after it, while f_first_loc_max
// returns the index itself. For {1, 5, 5, 2} the results are 3 / 4 and 1 / 4. The loop has no
// lower bound of its own: it stops because m was taken from x, which holds as long as no NaN is
// present.
double f_last_loc_max(const double* x, std::size_t n) {
    const double m = vmax(x, n);
    std::size_t i = n;
    while (x[i - 1] != m) --i;
    return static_cast<double>(i) / static_cast<double>(n);
}
double f_last_loc_min(const double* x, std::size_t n) {
    const double m = vmin(x, n);
    std::size_t i = n;
    while (x[i - 1] != m) --i;
    return static_cast<double>(i) / static_cast<double>(n);
}
double f_first_loc_max(const double* x, std::size_t n) {
    return static_cast<double>(std::max_element(x, x + n) - x) / static_cast<double>(n);
}
double f_first_loc_min(const double* x, std::size_t n) {
    return static_cast<double>(std::min_element(x, x + n) - x) / static_cast<double>(n);
}
double f_ratio_beyond_r_sigma(const double* x, std::size_t n) {
    const double m = mean(x, n), s = stdev(x, n);
    std::size_t c = 0;
    // Strictly outside the band, so a window whose values all sit exactly one standard deviation
    // away, such as {0, 2}, gives 0. within_std uses <= and counts the complementary set when
    // centred on the mean.
    for (std::size_t i = 0; i < n; ++i) c += std::abs(x[i] - m) > s;
    return static_cast<double>(c) / static_cast<double>(n);
}
double f_large_standard_deviation(const double* x, std::size_t n) {
    // When standard deviation and range are both 0 the strict comparison is false, so the answer
    // is 0.0 and not NaN.
    return stdev(x, n) > 0.25 * (vmax(x, n) - vmin(x, n)) ? 1.0 : 0.0;
}
// A value equal to the mean satisfies neither comparison and so ends a run in both directions. The
// result is the run length in samples, and 0 when no value lies on the requested side.
double longest_run(const double* x, std::size_t n, bool above) {
    const double m = mean(x, n);
    std::size_t best = 0, cur = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool in = above ? x[i] > m : x[i] < m;
        cur = in ? cur + 1 : 0;
        best = std::max(best, cur);
    }
    return static_cast<double>(best);
}
double f_longest_strike_below_mean(const double* x, std::size_t n) {
    return longest_run(x, n, false);
}
double f_longest_strike_above_mean(const double* x, std::size_t n) {
    return longest_run(x, n, true);
}
// The four recurrence features differ in what they count. For {1, 1, 2} this one gives 2 / 3
// because two of the three points repeat; f_pct_reoccurring_values gives 1 / 2 because one of two
// distinct values repeats. The sums are 1 per value and 2 per point.
double f_pct_reoccurring_datapoints(const double* x, std::size_t n) {
    std::size_t c = 0;
    for_each_run(x, n, [&](double, std::size_t k) { c += k > 1 ? k : 0; });
    return static_cast<double>(c) / static_cast<double>(n);
}
double f_pct_reoccurring_values(const double* x, std::size_t n) {
    std::size_t c = 0, d = 0;
    for_each_run(x, n, [&](double, std::size_t k) { c += k > 1, ++d; });
    return static_cast<double>(c) / static_cast<double>(d);
}
double f_sum_reoccurring_values(const double* x, std::size_t n) {
    double s = 0.0;
    for_each_run(x, n, [&](double v, std::size_t k) { s += k > 1 ? v : 0.0; });
    return s;
}
double f_sum_reoccurring_data_points(const double* x, std::size_t n) {
    double s = 0.0;
    for_each_run(x, n, [&](double v, std::size_t k) { s += k > 1 ? v * static_cast<double>(k) : 0.0; });
    return s;
}
double f_ratio_unique(const double* x, std::size_t n) {
    return static_cast<double>(distinct_count(x, n)) / static_cast<double>(n);
}
double f_amplitude(const double* x, std::size_t n) {
    // half the distance between the medians of the top and bottom 5 % (at least one point)
    const auto s = sorted(x, n);
    // n / 20 rounds down, so k stays 1 for windows under 40 values and the result is then half the
    // full range. At n = 40 the medians are taken over the two lowest and the two highest values.
    const std::size_t k = std::max<std::size_t>(1, n / 20);
    const double lo = quantile_sorted(s.data(), k, 0.5);
    const double hi = quantile_sorted(s.data() + (n - k), k, 0.5);
    return 0.5 * (hi - lo);
}
double f_rate_of_cumulative_sum(const double* x, std::size_t n) {
    const double m = mean(x, n), sd = stdev(x, n);
    // Also true for a NaN deviation. It must precede the loop, which divides by sd in each step.
    if (!(sd > 0.0)) return kNaN;
    double c = 0.0, lo = 0.0, hi = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        c += (x[i] - m) / (static_cast<double>(n) * sd);
        // The extremes start from the first partial sum and not from 0. For {1, 3} the mean is 2
        // and sd is 1, the partial sums are -0.5 and 0, and the range is 0.5.
        lo = i == 0 ? c : std::min(lo, c);
        hi = i == 0 ? c : std::max(hi, c);
    }
    return hi - lo;
}
double f_mean_variance(const double* x, std::size_t n) {
    return safe_div(var(x, n), mean(x, n));
}
// Uses the biased autocorrelation, whose values stay within [-1, 1]. The search starts at lag 1
// because lag 0 is 1 by definition, and the threshold is about 0.368. Returning n when no lag
// qualifies makes "no decay" larger than each lag that could have been found.
double f_autocor_length(const double* x, std::size_t n) {
    const auto r = acf(x, n, n - 1);
    if (std::isnan(r[0])) return kNaN;
    const double thr = std::exp(-1.0);
    for (std::size_t k = 1; k < n; ++k)
        if (r[k] < thr) return static_cast<double>(k);
    return static_cast<double>(n);
}
double f_outlier_segment_count(const double* x, std::size_t n) {
    const double m = mean(x, n), s = stdev(x, n);
    std::size_t segs = 0;
    bool prev = false;
    for (std::size_t i = 0; i < n; ++i) {
        const bool out = std::abs(x[i] - m) > 2.0 * s;
        // Adds 1 at the transition into an outlier, not for each outlier. Since the test uses the
        // absolute distance, a high outlier directly followed by a low one belongs to the same
        // segment.
        segs += out && !prev;
        prev = out;
    }
    return static_cast<double>(segs);
}
double f_small_kurtosis(const double* x, std::size_t n) {
    // The correction below divides by (N - 2)(N - 3), so four values is the smallest usable
    // window.
    if (n < 4) return kNaN;
    const double m = mean(x, n), s = stdev(x, n, 1);
    if (!(s > 0.0)) return kNaN;
    double s4 = 0.0;
    for (std::size_t i = 0; i < n; ++i) s4 += std::pow((x[i] - m) / s, 4);
    const double N = static_cast<double>(n);
    // The first factor removes the small-sample bias of the summed fourth powers, and the
    // subtracted term is the matching value for a normal sample, which tends to 3 as N grows. The
    // standardisation above uses the sample deviation (divisor n - 1), as this formula requires.
    return N * (N + 1) / ((N - 1) * (N - 2) * (N - 3)) * s4 - 3.0 * (N - 1) * (N - 1) / ((N - 2) * (N - 3));
}
double f_median_abs_dev(const double* x, std::size_t n) {
    const double med = median(x, n);
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = std::abs(x[i] - med);
    return median(d.data(), n);
}
double f_median_buffer_range_percentage(const double* x, std::size_t n) {
    // The buffer is a tenth of the range on each side of the median, with a strict comparison.
    // When all values are equal the buffer is 0, nothing is strictly inside it, and the result is
    // 0.
    const double med = median(x, n), buf = 0.1 * (vmax(x, n) - vmin(x, n));
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += std::abs(x[i] - med) < buf;
    return static_cast<double>(c) / static_cast<double>(n);
}
double f_pair_slope_trend(const double* x, std::size_t n) {
    if (n < 2) return kNaN;
    // Starting at n - 30 leaves 30 values and therefore 29 steps, which is what the divisor n - 1
    // - start evaluates to. Shorter windows use all their steps. A flat step adds to neither
    // counter but stays in the divisor, pulling the result towards 0.
    const std::size_t start = n > 30 ? n - 30 : 0;
    long up = 0, down = 0;
    for (std::size_t i = start + 1; i < n; ++i) {
        up += x[i] > x[i - 1];
        down += x[i] < x[i - 1];
    }
    return static_cast<double>(up - down) / static_cast<double>(n - 1 - start);
}
// mid is the width, in percent, of a central band of the distribution. Half of it is laid on each
// side of the median, so mid = 20 gives the levels 0.5 + 0.1 and 0.5 - 0.1, the 60th and 40th
// percentiles. The result is NaN when the 5th and 95th percentiles coincide.
double flux_ratio(const double* x, std::size_t n, double mid) {
    const auto s = sorted(x, n);
    const double num =
        quantile_sorted(s.data(), n, 0.5 + mid / 200.0) - quantile_sorted(s.data(), n, 0.5 - mid / 200.0);
    return safe_div(num, quantile_sorted(s.data(), n, 0.95) - quantile_sorted(s.data(), n, 0.05));
}
double f_flux20(const double* x, std::size_t n) {
    return flux_ratio(x, n, 20);
}
double f_flux35(const double* x, std::size_t n) {
    return flux_ratio(x, n, 35);
}
double f_flux50(const double* x, std::size_t n) {
    return flux_ratio(x, n, 50);
}
double f_flux65(const double* x, std::size_t n) {
    return flux_ratio(x, n, 65);
}
double f_flux80(const double* x, std::size_t n) {
    return flux_ratio(x, n, 80);
}
double f_percent_difference_flux_percentile(const double* x, std::size_t n) {
    const auto s = sorted(x, n);
    return safe_div(quantile_sorted(s.data(), n, 0.95) - quantile_sorted(s.data(), n, 0.05),
                    quantile_sorted(s.data(), n, 0.5));
}
// The deviation is the larger of the two extremes' distances from the median. The divisor keeps
// its sign, so a window with a negative median gives a negative result.
double f_percent_amplitude(const double* x, std::size_t n) {
    const double med = median(x, n);
    return safe_div(std::max(std::abs(vmax(x, n) - med), std::abs(vmin(x, n) - med)), med);
}
// Uses erfc instead of 1 + erf because for large negative z the latter would subtract two nearly
// equal numbers and lose the small tail probability.
double norm_cdf(double z) {
    return 0.5 * std::erfc(-z / std::sqrt(2.0));
}
double f_anderson_darling(const double* x, std::size_t n) {
    if (n < 2) return kNaN;
    const double m = mean(x, n), s = stdev(x, n, 1);
    if (!(s > 0.0)) return kNaN;
    const auto z = sorted(x, n);
    double acc = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The sorted values are walked from both ends at once: step i pairs the i-th smallest,
        // through its cdf, with the i-th largest, through its survival function. The weights are
        // the odd numbers 1, 3, 5, ..., so the array must be in ascending order.
        const double zi = (z[i] - m) / s, zj = (z[n - 1 - i] - m) / s;
        // log of the normal cdf and survival function, both from erfc for accuracy in the tails
        const double logcdf = std::log(0.5 * std::erfc(-zi / std::sqrt(2.0)));
        const double logsf = std::log(0.5 * std::erfc(zj / std::sqrt(2.0)));
        acc += (2.0 * static_cast<double>(i + 1) - 1.0) * (logcdf + logsf);
    }
    return -static_cast<double>(n) - acc / static_cast<double>(n);
}
double f_g_skew(const double* x, std::size_t n) {
    const auto s = sorted(x, n);
    const double q3 = quantile_sorted(s.data(), n, 0.03), q97 = quantile_sorted(s.data(), n, 0.97);
    std::vector<double> lo, hi;
    for (double v : s) {
        // The comparisons are inclusive so that a short window still puts its minimum in lo and
        // its maximum in hi, and both medians have something to work on. With n = 10 the 3 % level
        // lies between the two smallest values, and lo holds one element.
        if (v <= q3) lo.push_back(v);
        if (v >= q97) hi.push_back(v);
    }
    return quantile_sorted(lo.data(), lo.size(), 0.5) + quantile_sorted(hi.data(), hi.size(), 0.5) -
           2.0 * quantile_sorted(s.data(), n, 0.5);
}
// Appends one variance (divisor w - 1) and one mean per full tile. Values after the last full tile
// are ignored: n = 25 gives the tiles 0 .. 9 and 10 .. 19, and the last five values take no part
// in lumpiness or stability.
void tiles(const double* x, std::size_t n, std::vector<double>& vars, std::vector<double>& means) {
    const std::size_t w = tile_width(n);
    for (std::size_t lo = 0; lo + w <= n; lo += w) {
        vars.push_back(var(x + lo, w, 1));
        means.push_back(mean(x + lo, w));
    }
}
double f_lumpiness(const double* x, std::size_t n) {
    std::vector<double> v, m;
    tiles(x, n, v, m);
    // A variance across tiles needs two of them, which tile_width provides from n = 4 on. The
    // outer variance also uses the sample divisor.
    return v.size() < 2 ? kNaN : var(v.data(), v.size(), 1);
}
double f_stability(const double* x, std::size_t n) {
    std::vector<double> v, m;
    tiles(x, n, v, m);
    return m.size() < 2 ? kNaN : var(m.data(), m.size(), 1);
}
double crossings(const double* x, std::size_t n, double level) {
    std::size_t c = 0;
    // A value equal to the level counts as being below it, so touching the level from below is no
    // crossing. For {1, 2, 1, 3} at level 2 the sides are low, low, low, high, which makes one
    // crossing.
    for (std::size_t i = 1; i < n; ++i) c += (x[i - 1] <= level) != (x[i] <= level);
    return static_cast<double>(c);
}
double f_median_crossing_points(const double* x, std::size_t n) {
    return crossings(x, n, median(x, n));
}
double f_mean_crossing_points(const double* x, std::size_t n) {
    return crossings(x, n, mean(x, n));
}
// Bin index of each value among `bins` equal-width bins spanning [min, max].
std::vector<std::size_t> bin_index(const double* x, std::size_t n, std::size_t bins) {
    const double lo = vmin(x, n), hi = vmax(x, n);
    std::vector<std::size_t> b(n, 0);
    // Without a range the scaling below would divide by zero. All indexes stay 0, which
    // f_flat_spots then reads as one run over the whole window.
    if (!(hi > lo)) return b;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = (x[i] - lo) / (hi - lo) * static_cast<double>(bins);
        // The maximum scales to exactly `bins`, one past the last index, and the min brings it
        // into the top bin. The argument order of std::max matters: with 0.0 first, a NaN fails
        // the comparison and 0.0 is returned. A NaN can arise from finite values when hi - lo
        // overflows to infinity. The clamp must come before the cast, which is undefined for
        // values out of range.
        const double c = std::min(static_cast<double>(bins - 1), std::max(0.0, t));  // NaN -> 0
        b[i] = static_cast<std::size_t>(c);
    }
    return b;
}
double f_flat_spots(const double* x, std::size_t n) {
    const auto b = bin_index(x, n, 10);
    // The run starts at 1 because a single value already forms a run of that length.
    std::size_t best = 1, cur = 1;
    for (std::size_t i = 1; i < n; ++i) {
        cur = b[i] == b[i - 1] ? cur + 1 : 1;
        best = std::max(best, cur);
    }
    return static_cast<double>(best);
}
double f_high_low_mu(const double* x, std::size_t n) {
    const double m = mean(x, n);
    double sh = 0.0, sl = 0.0;
    std::size_t nh = 0, nl = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] > m) sh += x[i], ++nh;
        if (x[i] < m) sl += x[i], ++nl;
    }
    // Both sides need a member, or a mean would be 0 / 0. When values exist on both sides, each of
    // the two distances is measured away from the mean, so the ratio compares how far the high and
    // the low group reach.
    if (nh == 0 || nl == 0) return kNaN;
    return (sh / static_cast<double>(nh) - m) / (m - sl / static_cast<double>(nl));
}
double f_burstiness(const double* x, std::size_t n) {
    const double m = mean(x, n), s = stdev(x, n);
    return safe_div(s - m, s + m);
}
double f_improved_burstiness(const double* x, std::size_t n) {
    // A zero mean makes r NaN, and the NaN travels through the expressions below to the result.
    // The square roots bring in the window length, so that the bounds do not shift with n.
    const double r = safe_div(stdev(x, n), mean(x, n));
    const double a = std::sqrt(static_cast<double>(n) + 1.0), b = std::sqrt(static_cast<double>(n) - 1.0);
    return safe_div(a * r - b, (a - 2.0) * r + b);
}
double f_pearson_skewness(const double* x, std::size_t n) {
    return safe_div(3.0 * (mean(x, n) - median(x, n)), stdev(x, n));
}
double f_bowley_skewness(const double* x, std::size_t n) {
    const auto s = sorted(x, n);
    const double q1 = quantile_sorted(s.data(), n, 0.25), q2 = quantile_sorted(s.data(), n, 0.5),
                 q3 = quantile_sorted(s.data(), n, 0.75);
    return safe_div(q3 + q1 - 2.0 * q2, q3 - q1);
}
double f_histogram_mode(const double* x, std::size_t n) {
    const double lo = vmin(x, n), hi = vmax(x, n);
    // With no spread the bins have no width, and the common value itself is returned.
    if (!(hi > lo)) return lo;
    const auto b = bin_index(x, n, 10);
    std::size_t cnt[10] = {0};
    for (auto v : b) ++cnt[v];
    // max_element returns the first of equal counts, so the lowest bin wins a tie. With values
    // spanning 0 to 10 and bin 3 the fullest, the result is 0 + 3.5 * 10 / 10 = 3.5.
    const std::size_t best = static_cast<std::size_t>(std::max_element(cnt, cnt + 10) - cnt);
    return lo + (static_cast<double>(best) + 0.5) * (hi - lo) / 10.0;
}
// Points with the largest distance from the mean removed (10 %, at least one).
std::vector<double> trim_outliers(const double* x, std::size_t n) {
    const double m = mean(x, n);
    std::vector<std::size_t> idx(n);
    std::iota(idx.begin(), idx.end(), 0);
    // Sorts indexes by distance from the mean, nearest first, so the outliers collect at the end
    // and are dropped there. The stable sort makes ties deterministic: of two values equally far
    // away, the later one goes first. The survivors come back in order of distance and not of
    // time, so they suit order-free statistics such as mean and deviation.
    std::stable_sort(idx.begin(), idx.end(),
                     [&](std::size_t a, std::size_t b) { return std::abs(x[a] - m) < std::abs(x[b] - m); });
    // At least one value is removed, so windows under 20 values lose exactly one. The callers
    // require n >= 3, which leaves two or more.
    const std::size_t k = std::max<std::size_t>(1, n / 10);
    std::vector<double> kept;
    for (std::size_t i = 0; i + k < n; ++i) kept.push_back(x[idx[i]]);
    return kept;
}
double f_mean_outlier_test(const double* x, std::size_t n) {
    if (n < 3) return kNaN;
    const auto t = trim_outliers(x, n);
    return safe_div(mean(t.data(), t.size()) - mean(x, n), stdev(x, n));
}
double f_std_outlier_test(const double* x, std::size_t n) {
    if (n < 3) return kNaN;
    const auto t = trim_outliers(x, n);
    return safe_div(stdev(t.data(), t.size()), stdev(x, n));
}
double f_p_left(const double* x, std::size_t n) {
    const double m = mean(x, n);
    std::vector<double> d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = std::abs(x[i] - m);
    // Scaled by the sample deviation (divisor n - 1), unlike most ratios here, so a window of one
    // value yields NaN.
    return safe_div(quantile(d.data(), n, 0.9), stdev(x, n, 1));
}
double f_prop_positive(const double* x, std::size_t n) {
    return static_cast<double>(std::count_if(x, x + n, [](double v) { return v > 0.0; })) / static_cast<double>(n);
}
double f_prop_zero(const double* x, std::size_t n) {
    return static_cast<double>(std::count(x, x + n, 0.0)) / static_cast<double>(n);
}
double f_mean_abs_dev(const double* x, std::size_t n) {
    const double m = mean(x, n);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += std::abs(x[i] - m);
    return s / static_cast<double>(n);
}
double f_trimmed_mean(const double* x, std::size_t n) {
    const auto s = sorted(x, n);
    // Truncation means windows below 10 values are not trimmed at all. For n = 25, k is 2 and the
    // mean covers the 21 middle values. Since 2k is at most about a fifth of n, the remaining
    // range is not empty.
    const std::size_t k = static_cast<std::size_t>(0.1 * static_cast<double>(n));
    return mean(s.data() + k, n - 2 * k);
}
double f_unique_prop(const double* x, std::size_t n) {
    std::size_t c = 0;
    for_each_run(x, n, [&](double, std::size_t k) { c += k == 1; });
    return static_cast<double>(c) / static_cast<double>(n);
}
double within_std(const double* x, std::size_t n, double centre) {
    const double s = stdev(x, n);
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += std::abs(x[i] - centre) <= s;
    return static_cast<double>(c) / static_cast<double>(n);
}
double f_prop_within_std_mean(const double* x, std::size_t n) {
    return within_std(x, n, mean(x, n));
}
double f_prop_within_std_median(const double* x, std::size_t n) {
    return within_std(x, n, median(x, n));
}
double f_coefficient_variation(const double* x, std::size_t n) {
    return safe_div(stdev(x, n), mean(x, n));
}
double f_var_larger_than_std(const double* x, std::size_t n) {
    const double v = var(x, n);
    // For a non-negative variance this is the same as asking whether it exceeds 1, so the answer
    // depends on the unit of the data.
    return v > std::sqrt(v) ? 1.0 : 0.0;
}
double f_has_duplicate_max(const double* x, std::size_t n) {
    const double m = vmax(x, n);
    return std::count(x, x + n, m) > 1 ? 1.0 : 0.0;
}
double f_has_duplicate_min(const double* x, std::size_t n) {
    const double m = vmin(x, n);
    return std::count(x, x + n, m) > 1 ? 1.0 : 0.0;
}
double f_has_duplicate(const double* x, std::size_t n) {
    return distinct_count(x, n) < n ? 1.0 : 0.0;
}
// Mean log share of length-m templates that lie within r of each template, where the distance is
// the largest difference over the m positions. All ordered pairs are compared, so the cost grows
// with the square of n. The caller must pass n >= m, or the unsigned template count wraps.
double apen_phi(const double* x, std::size_t n, std::size_t m, double r) {
    const std::size_t cnt = n - m + 1;
    double s = 0.0;
    for (std::size_t i = 0; i < cnt; ++i) {
        std::size_t c = 0;
        for (std::size_t j = 0; j < cnt; ++j) {
            double d = 0.0;
            for (std::size_t k = 0; k < m; ++k) d = std::max(d, std::abs(x[i + k] - x[j + k]));
            // Each template is also compared with itself at distance 0, so c is at least 1 and the
            // logarithm stays finite.
            c += d <= r;
        }
        s += std::log(static_cast<double>(c) / static_cast<double>(cnt));
    }
    return s / static_cast<double>(cnt);
}
double f_approximate_entropy(const double* x, std::size_t n) {
    const std::size_t m = 2;
    // Phi is needed for lengths 2 and 3; windows of up to three values are answered with 0 instead
    // of comparing a lone length-3 template with itself.
    if (n <= m + 1) return 0.0;
    const double r = 0.2 * stdev(x, n);
    return std::abs(apen_phi(x, n, m, r) - apen_phi(x, n, m + 1, r));
}
double f_time_reversal(const double* x, std::size_t n) {
    if (n < 3) return 0.0;
    double s = 0.0;
    for (std::size_t i = 0; i + 2 < n; ++i) s += x[i + 2] * x[i + 2] * x[i + 1] - x[i + 1] * x[i] * x[i];
    return s / static_cast<double>(n - 2);
}
double f_c3(const double* x, std::size_t n) {
    if (n < 3) return 0.0;
    double s = 0.0;
    for (std::size_t i = 0; i + 2 < n; ++i) s += x[i + 2] * x[i + 1] * x[i];
    return s / static_cast<double>(n - 2);
}
double f_cid_ce(const double* x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 1; i < n; ++i) s += (x[i] - x[i - 1]) * (x[i] - x[i - 1]);
    return std::sqrt(s);
}
double f_symmetry_looking(const double* x, std::size_t n) {
    // For a window with no range the right side is 0 and the strict comparison fails, so equal
    // values give 0.0.
    return std::abs(mean(x, n) - median(x, n)) < 0.1 * (vmax(x, n) - vmin(x, n)) ? 1.0 : 0.0;
}
// Adjusted autocorrelations at lags 1 .. min(40, n - 1), aggregated.
std::vector<double> agg_acf(const double* x, std::size_t n) {
    if (n < 2) return {};
    const std::size_t L = std::min<std::size_t>(40, n - 1);
    auto r = acf(x, n, L, true);
    if (std::isnan(r[0])) return {};
    return std::vector<double>(r.begin() + 1, r.end());
}
double f_agg_acf_var(const double* x, std::size_t n) {
    const auto r = agg_acf(x, n);
    return r.empty() ? kNaN : var(r.data(), r.size());
}
double f_agg_acf_median(const double* x, std::size_t n) {
    const auto r = agg_acf(x, n);
    return r.empty() ? kNaN : median(r.data(), r.size());
}
double f_agg_acf_mean(const double* x, std::size_t n) {
    const auto r = agg_acf(x, n);
    return r.empty() ? kNaN : mean(r.data(), r.size());
}
double f_agg_acf_std(const double* x, std::size_t n) {
    const auto r = agg_acf(x, n);
    return r.empty() ? kNaN : stdev(r.data(), r.size());
}
// The three Dickey-Fuller features each run the complete test, lag search included, and return one
// of its outputs. Those outputs may be read only after a true return, since an early exit leaves
// them unset.
double f_adf_stat(const double* x, std::size_t n) {
    double s, p;
    int l;
    return adf_test(x, n, s, p, l) ? s : kNaN;
}
double f_adf_p(const double* x, std::size_t n) {
    double s, p;
    int l;
    return adf_test(x, n, s, p, l) ? p : kNaN;
}
double f_adf_lag(const double* x, std::size_t n) {
    double s, p;
    int l;
    return adf_test(x, n, s, p, l) ? static_cast<double>(l) : kNaN;
}
// pandas.qcut(v, r) codes of v[0..N): bin edges at the quantiles 0, 1/r, .., 1 of v, computed as
// numpy does (linear interpolation, q = (i * (1 / r)) * 100 / 100, position (N - 1) q), so that
// values on an edge fall on the same side; bins are right-closed, the first also holds the
// minimum.  Returns false when two edges coincide (qcut refuses them).
bool qcut_codes(const std::vector<double>& v, std::size_t r, std::vector<std::size_t>& code) {
    const std::size_t N = v.size();
    std::vector<double> s(v), edge(r + 1);
    std::sort(s.begin(), s.end());
    const double step = 1.0 / static_cast<double>(r);
    for (std::size_t i = 0; i <= r; ++i) {
        const double q = i == r ? 1.0 : static_cast<double>(i) * step;
        // Multiplying and dividing by 100 is not a no-op in floating point: it repeats the
        // rounding of the reference computation. Removing it could move an edge by the last bit
        // and put a value that lies on it into the other bin.
        const double pos = static_cast<double>(N - 1) * (q * 100.0 / 100.0);
        // The last edge is the maximum itself. Taking it here also keeps the interpolation below
        // from reading s[lo + 1] past the end.
        if (pos >= static_cast<double>(N - 1)) {
            edge[i] = s[N - 1];
            continue;
        }
        const double lo = std::floor(pos), t = pos - lo;
        const double a = s[static_cast<std::size_t>(lo)], b = s[static_cast<std::size_t>(lo) + 1], d = b - a;
        // Interpolates from the nearer end, so the result is exact at both ends. Like the percent
        // round trip above, it follows the reference arithmetic to the bit.
        edge[i] = t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
    }
    for (std::size_t i = 1; i <= r; ++i)
        if (!(edge[i] > edge[i - 1])) return false;
    code.resize(N);
    for (std::size_t i = 0; i < N; ++i) {
        // number of edges strictly below the value, less one; the minimum goes to the first bin
        const auto below = static_cast<std::size_t>(std::lower_bound(edge.begin(), edge.end(), v[i]) - edge.begin());
        code[i] = below == 0 ? 0 : below - 1;
    }
    return true;
}

// Friedrich coefficients (tsfresh's m = 3, r = 30): the signal x[0..n-1) is cut into 30 quantile
// bins (qcut); per non-empty bin, the mean level and the mean next change x[t+1] - x[t]; then
// numpy.polyfit of degree 3 of the mean changes on the mean levels, highest power first.
bool friedrich(const double* x, std::size_t n, double coef[4]) {
    if (n < 2) return false;
    // The last sample has no successor and so no next change, which leaves n - 1 levels. That also
    // keeps x[i + 1] in the loop below inside the window.
    const std::size_t N = n - 1, r = 30;
    std::vector<double> level(x, x + N);
    std::vector<std::size_t> code;
    if (!qcut_codes(level, r, code)) return false;
    std::vector<double> sx(r, 0.0), sd(r, 0.0);
    std::vector<std::size_t> cnt(r, 0);
    for (std::size_t i = 0; i < N; ++i) {
        sx[code[i]] += x[i];
        sd[code[i]] += x[i + 1] - x[i];
        ++cnt[code[i]];
    }
    std::vector<double> xs, ys;
    for (std::size_t g = 0; g < r; ++g) {
        // Windows with few levels leave bins empty even though their edges are distinct; averaging
        // such a bin would be 0 / 0.
        if (cnt[g] == 0) continue;
        xs.push_back(sx[g] / static_cast<double>(cnt[g]));
        ys.push_back(sd[g] / static_cast<double>(cnt[g]));
    }
    polyfit(xs, ys, 3, coef);  // fewer than 4 bins: the least-norm fit, as numpy's
    // The rank result of polyfit is not used. Finite coefficients are the criterion, so a
    // minimum-norm fit through fewer than four points is accepted.
    return std::isfinite(coef[0]) && std::isfinite(coef[1]) && std::isfinite(coef[2]) && std::isfinite(coef[3]);
}
double f_max_langevin_fixed_point(const double* x, std::size_t n) {
    double c[4];
    if (!friedrich(x, n, c)) return kNaN;
    // numpy.roots: leading zero coefficients dropped, trailing ones are roots at 0; the rest
    // are the eigenvalues of the companion matrix
    int lead = 0, last = 3;
    while (lead <= 3 && c[lead] == 0.0) ++lead;
    if (lead > 3) return kNaN;  // the zero polynomial has no roots
    while (c[last] == 0.0) --last;
    const int deg = last - lead;
    // Trailing zero coefficients mean roots at 0, and these are not part of the reduced
    // polynomial. Starting from 0 lets them take part in the maximum; without them the search
    // starts at minus infinity and the first eigenvalue replaces it.
    double best = last < 3 ? 0.0 : -std::numeric_limits<double>::infinity();
    // A degree of 0 leaves a single term. With trailing zeros its roots are all 0; otherwise it is
    // a nonzero constant, which has no root.
    if (deg == 0) return last < 3 ? best : kNaN;
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(deg, deg);
    // The first row holds the negated coefficients divided by the leading one and the subdiagonal
    // holds ones. For c = {0, 1, -3, 2} lead is 1 and the polynomial is x^2 - 3x + 2: the matrix
    // is [3, -2; 1, 0], its eigenvalues are 1 and 2, and the result is 2.
    for (int j = 0; j < deg; ++j) C(0, j) = -c[lead + 1 + j] / c[lead];
    for (int i = 1; i < deg; ++i) C(i, i - 1) = 1.0;
    Eigen::EigenSolver<Eigen::MatrixXd> es(C, false);
    // Complex pairs take part through their real part, so the result need not be an actual real
    // root of the polynomial.
    for (int i = 0; i < deg; ++i) best = std::max(best, es.eigenvalues()(i).real());
    return best;
}
double f_petrosian_fd(const double* x, std::size_t n) {
    if (n < 3) return kNaN;
    std::size_t nd = 0;
    // Counts turning points: the product of two neighbouring steps is negative when the direction
    // reverses. A flat step makes it 0 and is not counted. Without any reversal the second
    // logarithm in the denominator is 0 and the dimension is exactly 1.
    for (std::size_t i = 2; i < n; ++i) nd += (x[i] - x[i - 1]) * (x[i - 1] - x[i - 2]) < 0.0;
    const double N = static_cast<double>(n);
    return std::log10(N) / (std::log10(N) + std::log10(N / (N + 0.4 * static_cast<double>(nd))));
}
double f_katz_fd(const double* x, std::size_t n) {
    if (n < 2) return kNaN;
    const double ll = f_abs_sum_changes(x, n);
    if (!(ll > 0.0)) return kNaN;
    // ll divided by the mean step length is the number of steps, so this is log10(n - 1) up to
    // rounding.
    const double ln = std::log10(ll / (ll / static_cast<double>(n - 1)));
    double d = 0.0;
    // The extent is the largest distance from the first value. It is positive here because a
    // positive path length means that some value differs from x[0], so the logarithm of d / ll
    // below is finite. A monotone window of three or more values has d = ll and dimension 1.
    for (std::size_t i = 1; i < n; ++i) d = std::max(d, std::abs(x[i] - x[0]));
    return ln / (ln + std::log10(d / ll));
}
double f_perm_entropy(const double* x, std::size_t n) {
    if (n < 3) return kNaN;
    std::size_t cnt[6] = {0};
    for (std::size_t i = 0; i + 2 < n; ++i) {
        int o[3] = {0, 1, 2};
        // Sorts the three offsets by value, giving the order pattern of the triple. The stable
        // sort ranks equal values by their position, so ties always produce the same pattern.
        std::stable_sort(o, o + 3, [&](int a, int b) { return x[i + a] < x[i + b]; });
        // {5, 7, 6} sorts to the offsets 0, 2, 1 and lands in slot 0 * 2 + 1 = 1. The six possible
        // orders fill the slots 0 .. 5 without collision.
        ++cnt[o[0] * 2 + (o[1] > o[2] ? 1 : 0)];  // the first index and the order of the rest name the pattern
    }
    std::vector<double> p;
    for (auto c : cnt)
        if (c) p.push_back(static_cast<double>(c) / static_cast<double>(n - 2));
    // Dividing by log2(6), the entropy of six equally frequent patterns, scales the result to 0 ..
    // 1. A monotone window shows one pattern and gives 0.
    return entropy_bits(p) / std::log2(6.0);
}
double f_fft_spectral_entropy(const double* x, std::size_t n) {
    if (n < 2) return kNaN;
    std::vector<double> w(n, 1.0), psd(n / 2 + 1, 0.0);
    add_onesided_power(x, n, w, psd);
    return spectrum_entropy(psd);
}
double f_welch_spectral_entropy(const double* x, std::size_t n) {
    if (n < 2) return kNaN;
    // Neighbouring segments overlap by half: 256 samples move on by 128. Subtracting seg / 2
    // rounds the step up for odd lengths, so it is at least 1 and the segment loop ends. Windows
    // of up to 256 values form a single segment.
    const std::size_t seg = std::min<std::size_t>(256, n), step = seg - seg / 2;
    std::vector<double> w(seg), psd(seg / 2 + 1, 0.0);
    for (std::size_t i = 0; i < seg; ++i)
        w[i] = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / static_cast<double>(seg));
    // Segments must fit completely. For n = 600 they start at 0, 128 and 256, because 384 + 256
    // exceeds the window, and the samples from 512 on are not used. The spectra are summed and not
    // averaged, which the later normalisation makes equivalent.
    for (std::size_t lo = 0; lo + seg <= n; lo += step) add_onesided_power(x + lo, seg, w, psd);
    return spectrum_entropy(psd);
}
double f_svd_entropy(const double* x, std::size_t n) {
    if (n < 3) return kNaN;
    // Each row is three successive values, so there are at most three singular values, and log2(3)
    // is the entropy when all three are equal. A window of three values has a single row, one
    // singular value and entropy 0.
    Eigen::MatrixXd E(n - 2, 3);
    for (std::size_t i = 0; i + 2 < n; ++i)
        for (int k = 0; k < 3; ++k) E(static_cast<Eigen::Index>(i), k) = x[i + k];
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(E);
    auto sv = svd.singularValues();
    const double tot = sv.sum();
    if (!(tot > 0.0)) return kNaN;
    std::vector<double> p;
    for (Eigen::Index i = 0; i < sv.size(); ++i) p.push_back(sv(i) / tot);
    return entropy_bits(p) / std::log2(3.0);
}
double f_norm_count_above_mean(const double* x, std::size_t n) {
    return f_count_above_mean(x, n) / static_cast<double>(n);
}
double f_norm_count_below_mean(const double* x, std::size_t n) {
    return f_count_below_mean(x, n) / static_cast<double>(n);
}
double f_sum_log_values(const double* x, std::size_t n) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        // The negated comparison rejects zero along with negative values, because log(0) would
        // turn the sum into minus infinity.
        if (!(x[i] > 0.0)) return kNaN;
        s += std::log(x[i]);
    }
    return s;
}
double f_mode_abs_change(const double* x, std::size_t n) {
    if (n < 2) return kNaN;
    std::vector<double> d(n - 1);
    for (std::size_t i = 1; i < n; ++i) d[i - 1] = std::abs(x[i] - x[i - 1]);
    // Steps are grouped by exact equality of doubles. Changes that look equal in decimal can
    // differ in the last bit: 0.2 - 0.1 and 0.3 - 0.2 are two different values and are counted
    // apart.
    double best = kNaN;
    std::size_t bc = 0;
    for_each_run(d.data(), d.size(), [&](double v, std::size_t k) {
        if (k > bc) best = v, bc = k;  // ties go to the smallest value
    });
    return best;
}
double f_geometric_mean(const double* x, std::size_t n) {
    double s = 0.0;
    bool zero = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (x[i] < 0.0) return kNaN;
        // A zero is remembered and not returned at once because a negative value later in the
        // window must still give NaN: {0, -1} is NaN, {0, 4} is 0. Summing logarithms keeps a long
        // product from overflowing or underflowing.
        if (x[i] == 0.0)
            zero = true;
        else
            s += std::log(x[i]);
    }
    return zero ? 0.0 : std::exp(s / static_cast<double>(n));
}
// Its table entry accepts non-finite input, so evaluate lets NaN through to it. An empty window
// reaches it too and gives 0.
double f_count_nan(const double* x, std::size_t n) {
    return static_cast<double>(std::count_if(x, x + n, [](double v) { return std::isnan(v); }));
}

// ---------------------------------------------------------------- vectors

std::size_t w_half(std::size_t n) {
    return n / 2 + 1;
}
std::size_t w_n(std::size_t n) {
    return n;
}
std::size_t w_n1(std::size_t n) {
    // The test keeps the unsigned subtraction from wrapping to a huge width for an empty window.
    return n == 0 ? 0 : n - 1;
}
std::size_t w_2(std::size_t) {
    return 2;
}
std::size_t w_4(std::size_t) {
    return 4;
}
std::size_t w_9(std::size_t) {
    return 9;
}
std::size_t w_10(std::size_t) {
    return 10;
}
std::size_t w_paa(std::size_t n) {
    return std::min<std::size_t>(n, 8);
}
std::size_t w_acf(std::size_t n) {
    return n == 0 ? 0 : std::min<std::size_t>(10, n - 1);
}

void v_fft_real(const double* x, std::size_t n, double* out) {
    std::vector<cplx> F;
    rfft(x, n, F);
    for (std::size_t k = 0; k < F.size(); ++k) out[k] = F[k].real();
}
void v_fft_abs(const double* x, std::size_t n, double* out) {
    std::vector<cplx> F;
    rfft(x, n, F);
    for (std::size_t k = 0; k < F.size(); ++k) out[k] = std::abs(F[k]);
}
void v_cumsum(const double* x, std::size_t n, double* out) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) out[i] = s += x[i];
}
void v_quantize(const double* x, std::size_t n, double* out) {
    const auto b = bin_index(x, n, 10);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(b[i]);
}
// Profile log-likelihood of the Box-Cox parameter.
double boxcox_llf(const double* x, std::size_t n, double lmb, double sumlog) {
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) y[i] = lmb == 0.0 ? std::log(x[i]) : (std::pow(x[i], lmb) - 1.0) / lmb;
    return (lmb - 1.0) * sumlog - 0.5 * static_cast<double>(n) * std::log(var(y.data(), n));
}
void v_box_cox(const double* x, std::size_t n, double* out) {
    // Filling first lets both early returns below leave a complete NaN result. The second return
    // covers windows whose values are all equal, for which the logarithm of the variance has no
    // finite value.
    std::fill(out, out + n, kNaN);
    double sumlog = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(x[i] > 0.0)) return;
        sumlog += std::log(x[i]);
    }
    if (n < 2 || !(vmax(x, n) > vmin(x, n))) return;
    // maximise the likelihood over [-5, 5] by golden-section search
    const double g = (std::sqrt(5.0) - 1.0) / 2.0;
    // c and d divide the bracket in the golden ratio; the first pair is about -1.18 and 1.18. This
    // spacing lets one of them serve again after the bracket shrinks, so a step costs one
    // likelihood evaluation instead of two.
    double a = -5.0, b = 5.0, c = b - g * (b - a), d = a + g * (b - a);
    double fc = boxcox_llf(x, n, c, sumlog), fd = boxcox_llf(x, n, d, sumlog);
    // Each step keeps about 0.618 of the bracket, so a width of 10 falls below 1e-12 after some 63
    // steps. The cap of 200 is a backstop for the loop.
    for (int it = 0; it < 200 && b - a > 1e-12; ++it) {
        if (fc > fd) {
            // The order of these assignments matters: d takes over the old c and its likelihood
            // before c is overwritten, and the new c is computed from the b just moved. The other
            // branch is its mirror image.
            b = d, d = c, fd = fc, c = b - g * (b - a), fc = boxcox_llf(x, n, c, sumlog);
        } else {
            a = c, c = d, fc = fd, d = a + g * (b - a), fd = boxcox_llf(x, n, d, sumlog);
        }
    }
    const double lmb = 0.5 * (a + b);
    for (std::size_t i = 0; i < n; ++i) out[i] = lmb == 0.0 ? std::log(x[i]) : (std::pow(x[i], lmb) - 1.0) / lmb;
}
void v_differencing(const double* x, std::size_t n, double* out) {
    for (std::size_t i = 1; i < n; ++i) out[i - 1] = x[i] - x[i - 1];
}
void v_relative_differencing(const double* x, std::size_t n, double* out) {
    for (std::size_t i = 1; i < n; ++i) out[i - 1] = safe_div(x[i] - x[i - 1], x[i - 1]);
}
void v_logit(const double* x, std::size_t n, double* out) {
    // At 0 and 1 the logit is infinite, so the open interval is tested per element. One bad value
    // gives one NaN and leaves the others intact, unlike Box-Cox, where it voids the whole window.
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] > 0.0 && x[i] < 1.0 ? std::log(x[i] / (1.0 - x[i])) : kNaN;
}
void v_ans_combe(const double* x, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = x[i] >= -0.375 ? 2.0 * std::sqrt(x[i] + 0.375) : kNaN;
}
void v_fisher(const double* x, std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = std::abs(x[i]) < 1.0 ? std::atanh(x[i]) : kNaN;
}
void v_moments(const double* x, std::size_t n, double* out) {
    const double m = mean(x, n);
    double m2 = 0.0, m3 = 0.0, m4 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = x[i] - m;
        m2 += d * d, m3 += d * d * d, m4 += d * d * d * d;
    }
    const double N = static_cast<double>(n);
    m2 /= N, m3 /= N, m4 /= N;
    out[0] = m;
    out[1] = m2;
    // Skewness and kurtosis divide by powers of the variance and become NaN when it is 0, while
    // mean and variance are still reported.
    out[2] = m2 > 0.0 ? m3 / std::pow(m2, 1.5) : kNaN;
    out[3] = m2 > 0.0 ? m4 / (m2 * m2) - 3.0 : kNaN;
}
void v_paa_mean(const double* x, std::size_t n, double* out) {
    // The segment count does not exceed n, so no segment is empty and each mean is defined. For n
    // = 10 the eight segments hold 2, 2, 1, 1, 1, 1, 1 and 1 values.
    const std::size_t m = w_paa(n);
    for (std::size_t g = 0; g < m; ++g) {
        std::size_t lo, hi;
        split_bounds(n, m, g, lo, hi);
        out[g] = mean(x + lo, hi - lo);
    }
}
void v_paa_median(const double* x, std::size_t n, double* out) {
    const std::size_t m = w_paa(n);
    for (std::size_t g = 0; g < m; ++g) {
        std::size_t lo, hi;
        split_bounds(n, m, g, lo, hi);
        out[g] = median(x + lo, hi - lo);
    }
}
void v_mle_gaussian(const double* x, std::size_t n, double* out) {
    out[0] = mean(x, n);
    out[1] = stdev(x, n);
}
void v_mle_uniform(const double* x, std::size_t n, double* out) {
    out[0] = vmin(x, n);
    out[1] = vmax(x, n);
}
void v_auto_correlation(const double* x, std::size_t n, double* out) {
    // lags 0 .. 9 (tsfresh's autocorrelation(x, lag) for its default lags)
    const auto r = acf(x, n, 9, true);
    std::copy(r.begin(), r.end(), out);
}
void v_auto_covariance(const double* x, std::size_t n, double* out) {
    const std::size_t L = w_acf(n);
    const double m = mean(x, n);
    for (std::size_t k = 1; k <= L; ++k) {
        double c = 0.0;
        for (std::size_t i = 0; i + k < n; ++i) c += (x[i] - m) * (x[i + k] - m);
        // Divides by n at each lag and not by the number of products n - k, and does not normalise
        // by the variance, so the results keep the squared unit of the data.
        out[k - 1] = c / static_cast<double>(n);
    }
}
void v_energy_ratio_by_chunks(const double* x, std::size_t n, double* out) {
    const double tot = f_abs_energy(x, n);
    for (std::size_t g = 0; g < 10; ++g) {
        std::size_t lo, hi;
        split_bounds(n, 10, g, lo, hi);
        // With fewer than 10 values the later chunks are empty and have energy 0, so a window of
        // four values fills the first four outputs and leaves six zeros. The shares add up to 1
        // apart from rounding.
        out[g] = tot > 0.0 ? f_abs_energy(x + lo, hi - lo) / tot : kNaN;
    }
}
void v_index_mass_quantile(const double* x, std::size_t n, double* out) {
    double tot = 0.0;
    for (std::size_t i = 0; i < n; ++i) tot += std::abs(x[i]);
    for (std::size_t q = 0; q < 9; ++q) {
        if (!(tot > 0.0)) {
            out[q] = kNaN;
            continue;
        }
        // the levels 0.1, 0.2, ... as their decimal literals (0.1 * 3 is just above 0.3)
        const double level = static_cast<double>(q + 1) / 10.0;
        double c = 0.0;
        std::size_t i = 0;
        for (; i < n; ++i) {
            c += std::abs(x[i]);
            if (c / tot >= level) break;
        }
        // Position of the sample that reaches the level, counted from 1. For {1, 1, 2} the mass is
        // 4, the level 0.5 is reached at the second sample and the result is 2 / 3. The min keeps
        // the index on the last sample if the loop runs out without reaching the level.
        out[q] = static_cast<double>(std::min(i, n - 1) + 1) / static_cast<double>(n);
    }
}
void v_friedrich(const double* x, std::size_t n, double* out) {
    if (!friedrich(x, n, out)) std::fill(out, out + 4, kNaN);
}
void v_pacf(const double* x, std::size_t n, double* out) {
    // lags 0 .. 9 as tsfresh's partial_autocorrelation: statsmodels' pacf(method="ld"), the
    // Durbin-Levinson recursion on the adjusted autocovariances, up to lag min(9, n // 2 - 1);
    // NaN beyond, and at every lag when no lag above 0 fits
    std::fill(out, out + 10, kNaN);
    // The test on n / 2 comes first because the unsigned n / 2 - 1 would wrap for n < 2. n = 4
    // allows lag 1, and from n = 20 on all nine lags are available.
    const std::size_t L = n / 2 >= 2 ? std::min<std::size_t>(9, n / 2 - 1) : 0;
    if (L == 0) return;
    // Written before the autocorrelations are checked, so a window without variation keeps 1 at
    // lag 0 and NaN at the others.
    out[0] = 1.0;
    const auto r = acf(x, n, L, true);
    if (std::isnan(r[0])) return;
    std::vector<double> phi(L + 1, 0.0), prev(L + 1, 0.0);
    double v = 1.0;
    for (std::size_t k = 1; k <= L; ++k) {
        // The numerator is the part of r[k] that the model of order k - 1 does not explain, and v
        // is the share of variance that model leaves. For r = {1, 0.5, 0.25}, k = 1 gives a = 0.5
        // and v = 0.75; at k = 2 the numerator is 0.25 - 0.5 * 0.5 = 0, so the second partial
        // autocorrelation vanishes.
        double num = r[k];
        for (std::size_t j = 1; j < k; ++j) num -= prev[j] * r[k - j];
        const double a = num / v;
        phi[k] = a;
        // Each coefficient is updated from the mirrored one of the previous order. That is why
        // prev is kept as a separate copy: updating in place would mix old and new coefficients.
        for (std::size_t j = 1; j < k; ++j) phi[j] = prev[j] - a * prev[k - j];
        v *= 1.0 - a * a;
        out[k] = a;
        prev = phi;
    }
}
void v_discrete_cosine(const double* x, std::size_t n, double* out) {
    dct2(x, n, out);
}
void v_z_score(const double* x, std::size_t n, double* out) {
    const double m = mean(x, n), s = stdev(x, n);
    // The test on s is made per element, so a zero deviation fills all n outputs with NaN in the
    // same loop.
    for (std::size_t i = 0; i < n; ++i) out[i] = s > 0.0 ? (x[i] - m) / s : kNaN;
}
void v_wavelet_haar(const double* x, std::size_t n, double* out) {
    // Orthonormal Haar pyramid: [approximation, coarsest details, ..., finest details].
    // An odd trailing sample is carried to the next level, so the width stays n.
    std::vector<double> a(x, x + n);
    std::size_t end = n;
    const double s = 1.0 / std::sqrt(2.0);
    // The output is filled from the back: each level writes its p details just before `end` and
    // then moves `end` forward by p. For n = 5 the levels write out[3..4], then out[2], then
    // out[1], and the last approximation goes to out[0]. The factor 1 / sqrt(2) preserves the sum
    // of squares.
    while (a.size() > 1) {
        const std::size_t p = a.size() / 2;
        std::vector<double> next(p + a.size() % 2);
        for (std::size_t i = 0; i < p; ++i) {
            next[i] = (a[2 * i] + a[2 * i + 1]) * s;
            out[end - p + i] = (a[2 * i] - a[2 * i + 1]) * s;
        }
        if (a.size() % 2) next[p] = a.back();
        end -= p;
        a.swap(next);
    }
    if (n) out[0] = a[0];
}
void v_identity(const double* x, std::size_t n, double* out) {
    std::copy(x, x + n, out);
}

// The initialisers are positional and must follow the member order of WindowFeature. The macro
// arguments come in another order, function before description. The null vector pointer is what
// marks an entry as scalar, and the final false asks evaluate to reject windows with non-finite
// values.
#define SCALAR(name, fn, doc)                  \
    WindowFeature {                            \
        name, doc, fn, nullptr, nullptr, false \
    }
#define VECTOR(name, fn, width, doc)         \
    WindowFeature {                          \
        name, doc, nullptr, fn, width, false \
    }

}  // namespace

// Returns the one table shared by all callers, built on the first call; the language makes that
// initialisation thread-safe. An entry's position is the index find_window_feature hands out, so
// reordering rows changes those numbers. Each name must be unique, because a repeated one could
// not be reached by lookup.
const std::vector<WindowFeature>& window_features() {
    static const std::vector<WindowFeature> table = {
        SCALAR("quantile_25", f_quantile_25, "25th percentile of the window (linear interpolation)."),
        SCALAR("quantile_75", f_quantile_75, "75th percentile of the window (linear interpolation)."),
        SCALAR("quantile_range", f_quantile_range, "Interquartile range: 75th minus 25th percentile."),
        SCALAR("rate_of_change", f_rate_of_change,
               "Relative change from the first to the last value, (x[-1] - x[0]) / x[0]; NaN when x[0] is 0."),
        SCALAR("sum_of_change", f_sum_of_change, "Sum of the successive changes, x[-1] - x[0]."),
        SCALAR("absoluate_sum_of_changes", f_abs_sum_changes, "Sum of the absolute successive changes."),
        SCALAR("trend_slop", f_trend_slop, "Least-squares slope of the values against their positions 0 .. n-1."),
        SCALAR("abs_energy", f_abs_energy, "Absolute energy: sum of squared values."),
        SCALAR("mean_abs_change", f_mean_abs_change, "Mean absolute successive change."),
        SCALAR("mean_change", f_mean_change, "Mean successive change, (x[-1] - x[0]) / (n - 1)."),
        SCALAR("mean_second_derivative_central", f_mean_second_derivative_central,
               "Mean of the central second differences, (x[-1] - x[-2] - x[1] + x[0]) / (2 (n - 2))."),
        SCALAR("count_above_mean", f_count_above_mean, "Number of values above the mean."),
        SCALAR("count_below_mean", f_count_below_mean, "Number of values below the mean."),
        SCALAR("corr_coefficient", f_corr_coefficient,
               "Pearson correlation of the values with their positions (linear trend strength); NaN for a constant "
               "window."),
        SCALAR("delta_diff", f_delta_diff, "Latest change, x[-1] - x[-2]."),
        SCALAR("past_value", f_past_value, "Latest value of the window, x[-1]."),
        VECTOR("fft_coefficient_real", v_fft_real, w_half,
               "Real parts of the one-sided discrete Fourier transform (n // 2 + 1 values)."),
        VECTOR("fft_coefficient_abs", v_fft_abs, w_half,
               "Magnitudes of the one-sided discrete Fourier transform (n // 2 + 1 values)."),
        SCALAR("fft_aggregated_centroid", f_fft_centroid,
               "With y_k = |rfft(x)_k|, k = 0 .. n // 2, and moments m_j = sum_k k^j y_k / sum_k y_k (tsfresh's "
               "fft_aggregated): the centroid m1; NaN for an all-zero window."),
        SCALAR("fft_aggregated_skew", f_fft_skew,
               "With y_k = |rfft(x)_k|, k = 0 .. n // 2, and moments m_j = sum_k k^j y_k / sum_k y_k (tsfresh's "
               "fft_aggregated): the skew (m3 - 3 m1 v - m1^3) / v^1.5 with v = m2 - m1^2; NaN when v < 0.5."),
        SCALAR("variance", f_variance, "Population variance (divisor n)."),
        SCALAR("last_location_of_maximum", f_last_loc_max,
               "Relative position just after the last maximum, (index + 1) / n."),
        SCALAR("last_location_of_minimum", f_last_loc_min,
               "Relative position just after the last minimum, (index + 1) / n."),
        SCALAR("first_location_of_maximum", f_first_loc_max, "Relative position of the first maximum, index / n."),
        SCALAR("first_location_of_minimum", f_first_loc_min, "Relative position of the first minimum, index / n."),
        SCALAR("ratio_beyond_r_sigma", f_ratio_beyond_r_sigma,
               "Share of values farther than one standard deviation from the mean."),
        SCALAR("large_standard_deviation", f_large_standard_deviation,
               "1.0 when the standard deviation exceeds a quarter of the range, else 0.0."),
        SCALAR("longest_strike_below_mean", f_longest_strike_below_mean,
               "Length of the longest run of values below the mean."),
        SCALAR("longest_strike_above_mean", f_longest_strike_above_mean,
               "Length of the longest run of values above the mean."),
        SCALAR("percentage_of_reoccurring_datapoints_to_all_datapoints", f_pct_reoccurring_datapoints,
               "Share of points whose value occurs more than once."),
        SCALAR("percentage_of_reoccurring_values_to_all_values", f_pct_reoccurring_values,
               "Share of distinct values that occur more than once."),
        SCALAR("sum_of_reoccurring_values", f_sum_reoccurring_values,
               "Sum of the distinct values that occur more than once (each counted once)."),
        SCALAR("sum_of_reoccurring_data_points", f_sum_reoccurring_data_points,
               "Sum of all points whose value occurs more than once."),
        SCALAR("ratio_unique_value_number_to_time_series_length", f_ratio_unique,
               "Number of distinct values divided by the window length."),
        SCALAR(
            "amplitude", f_amplitude,
            "Half the difference between the medians of the top and bottom 5 % of values (at least one value each)."),
        SCALAR("rate_of_cumulative_sum", f_rate_of_cumulative_sum,
               "Range of the cumulative sum of (x - mean) / (n std); NaN for a constant window."),
        SCALAR("mean_variance", f_mean_variance,
               "Variance-to-mean ratio (index of dispersion); NaN when the mean is 0."),
        SCALAR("autocor_length", f_autocor_length,
               "First lag whose autocorrelation falls below 1/e (n when none does); NaN for a constant window."),
        SCALAR("outlier_segment_count", f_outlier_segment_count,
               "Number of runs of consecutive values farther than two standard deviations from the mean."),
        SCALAR("small_kurtosis", f_small_kurtosis,
               "Small-sample (bias-corrected) excess kurtosis; NaN below 4 values or for a constant window."),
        SCALAR("median_abs_dev", f_median_abs_dev, "Median absolute deviation from the median."),
        SCALAR("median_buffer_range_percentage", f_median_buffer_range_percentage,
               "Share of values within a tenth of the range of the median."),
        SCALAR("pair_slope_trend", f_pair_slope_trend,
               "Over the last 30 values: share of rising steps minus share of falling steps."),
        SCALAR("flux_percentile_ratio_mid20", f_flux20, "(q60 - q40) / (q95 - q5)."),
        SCALAR("flux_percentile_ratio_mid35", f_flux35, "(q67.5 - q32.5) / (q95 - q5)."),
        SCALAR("flux_percentile_ratio_mid50", f_flux50, "(q75 - q25) / (q95 - q5)."),
        SCALAR("flux_percentile_ratio_mid65", f_flux65, "(q82.5 - q17.5) / (q95 - q5)."),
        SCALAR("flux_percentile_ratio_mid80", f_flux80, "(q90 - q10) / (q95 - q5)."),
        SCALAR("percent_difference_flux_percentile", f_percent_difference_flux_percentile,
               "(q95 - q5) / median; NaN when the median is 0."),
        SCALAR("percent_amplitude", f_percent_amplitude,
               "Largest absolute deviation from the median divided by the median."),
        SCALAR("anderson_darling", f_anderson_darling,
               "Anderson-Darling statistic A^2 of normality (mean and sample std estimated)."),
        SCALAR("g_skew", f_g_skew, "Median of values below q3 plus median of values above q97 minus twice the median."),
        VECTOR("cumsum", v_cumsum, w_n, "Cumulative sum of the window (n values)."),
        VECTOR("quantize", v_quantize, w_n,
               "Level 0-9 of each value among ten equal-width bins over [min, max] (n values)."),
        VECTOR("box_cox", v_box_cox, w_n,
               "Box-Cox transform with the maximum-likelihood lambda in [-5, 5] (n values); NaN unless all values are "
               "positive and not all equal."),
        VECTOR("differencing", v_differencing, w_n1, "First differences (n - 1 values)."),
        VECTOR("relative_differencing", v_relative_differencing, w_n1,
               "Relative first differences (x[i] - x[i-1]) / x[i-1] (n - 1 values); NaN where x[i-1] is 0."),
        VECTOR("logit", v_logit, w_n, "Logit log(x / (1 - x)) of each value (n values); NaN outside (0, 1)."),
        VECTOR("ans_combe", v_ans_combe, w_n, "Anscombe transform 2 sqrt(x + 3/8) (n values); NaN below -3/8."),
        VECTOR("fisher", v_fisher, w_n, "Fisher z-transform artanh(x) (n values); NaN outside (-1, 1)."),
        SCALAR("lumpiness", f_lumpiness,
               "Variance of the variances of consecutive tiles (10 values, shorter for short windows)."),
        SCALAR("stability", f_stability,
               "Variance of the means of consecutive tiles (10 values, shorter for short windows)."),
        SCALAR("median_crossing_points", f_median_crossing_points, "Number of times the series crosses its median."),
        SCALAR("mean_crossing_points", f_mean_crossing_points, "Number of times the series crosses its mean."),
        SCALAR("flat_spots", f_flat_spots, "Longest run of values in the same of ten equal-width bins."),
        SCALAR("high_low_mu", f_high_low_mu,
               "(mean of values above the mean - mean) / (mean - mean of values below it)."),
        SCALAR("burstiness", f_burstiness, "Burstiness (std - mean) / (std + mean)."),
        SCALAR("improved_burstiness", f_improved_burstiness, "Finite-size corrected burstiness of Kim and Jo."),
        SCALAR("pearson_skewness", f_pearson_skewness, "Pearson's second skewness 3 (mean - median) / std."),
        SCALAR("bowley_skewness", f_bowley_skewness, "Bowley's quartile skewness (q3 + q1 - 2 median) / (q3 - q1)."),
        SCALAR("histogram_mode", f_histogram_mode, "Centre of the fullest of ten equal-width bins."),
        VECTOR("moments", v_moments, w_4, "Mean, population variance, skewness and excess kurtosis (4 values)."),
        SCALAR("mean_outlier_test", f_mean_outlier_test,
               "Shift of the mean, in standard deviations, when the 10 % most outlying values are removed."),
        SCALAR("std_outlier_test", f_std_outlier_test,
               "Ratio of the standard deviations without and with the 10 % most outlying values."),
        VECTOR("piecewise_aggregate_mean", v_paa_mean, w_paa,
               "Piecewise aggregate approximation: means of min(n, 8) nearly equal segments."),
        VECTOR("piecewise_aggregate_median", v_paa_median, w_paa, "Medians of min(n, 8) nearly equal segments."),
        SCALAR("p_left", f_p_left, "90th percentile of the distance from the mean, in sample standard deviations."),
        SCALAR("proportion_values_positive", f_prop_positive, "Share of values above 0."),
        SCALAR("proportion_values_zero", f_prop_zero, "Share of values equal to 0."),
        SCALAR("mean_abs_dev", f_mean_abs_dev, "Mean absolute deviation from the mean."),
        SCALAR("trimmed_mean", f_trimmed_mean, "Mean after cutting 10 % of the values at each end."),
        SCALAR("unique_prop", f_unique_prop, "Share of values that occur exactly once."),
        SCALAR("proportion_within_std_mean", f_prop_within_std_mean,
               "Share of values within one standard deviation of the mean."),
        SCALAR("proportion_within_std_median", f_prop_within_std_median,
               "Share of values within one standard deviation of the median."),
        SCALAR("coefficient_variation", f_coefficient_variation, "Coefficient of variation std / mean."),
        VECTOR("mle_gaussian", v_mle_gaussian, w_2, "Maximum-likelihood normal parameters: mean and std (divisor n)."),
        VECTOR("mle_uniform", v_mle_uniform, w_2, "Maximum-likelihood uniform bounds: min and max."),
        SCALAR("variance_larger_than_standard_deviation", f_var_larger_than_std,
               "1.0 when the variance exceeds the standard deviation, else 0.0."),
        SCALAR("has_duplicate_max", f_has_duplicate_max, "1.0 when the maximum occurs more than once, else 0.0."),
        SCALAR("has_duplicate_min", f_has_duplicate_min, "1.0 when the minimum occurs more than once, else 0.0."),
        SCALAR("has_duplicate", f_has_duplicate, "1.0 when any value occurs more than once, else 0.0."),
        SCALAR("approximate_entropy", f_approximate_entropy,
               "Approximate entropy with m = 2 and r = 0.2 std (0 for n <= 3)."),
        VECTOR("auto_correlation", v_auto_correlation, w_10,
               "Autocorrelation at lags l = 0 .. 9 (tsfresh's autocorrelation with its default lags; 10 values): "
               "sum_{t < n-l} (x_t - mean)(x_{t+l} - mean) / ((n - l) var), var with divisor n; NaN for l >= n and for "
               "a constant window."),
        VECTOR("auto_covariance", v_auto_covariance, w_acf, "Autocovariance (divisor n) at lags 1 .. min(10, n - 1)."),
        SCALAR("time_reversal_asymmetry_statistic", f_time_reversal,
               "Mean of x[i+2]^2 x[i+1] - x[i+1] x[i]^2 (lag 1; 0 for n < 3)."),
        SCALAR("c3", f_c3, "Mean of x[i+2] x[i+1] x[i] (lag 1; 0 for n < 3)."),
        SCALAR("cid_ce", f_cid_ce, "Complexity estimate sqrt(sum of squared successive changes)."),
        SCALAR("symmetry_looking", f_symmetry_looking, "1.0 when |mean - median| < 0.1 (max - min), else 0.0."),
        SCALAR("agg_auto_correlation_var", f_agg_acf_var,
               "Population variance of the adjusted autocorrelations a_l (tsfresh's agg_autocorrelation with f_agg "
               "\"var\", maxlag 40): a_l = [sum_{t < n-l} (x_t - mean)(x_{t+l} - mean) / (n - l)] / var for l = 1 .. "
               "min(40, n - 1), var with divisor n; NaN for a constant window."),
        SCALAR("agg_auto_correlation_median", f_agg_acf_median,
               "Median of the adjusted autocorrelations a_l (tsfresh's agg_autocorrelation with f_agg \"median\", "
               "maxlag 40): a_l = [sum_{t < n-l} (x_t - mean)(x_{t+l} - mean) / (n - l)] / var for l = 1 .. min(40, n "
               "- 1), var with divisor n; NaN for a constant window."),
        SCALAR("agg_auto_correlation_mean", f_agg_acf_mean,
               "Mean of the adjusted autocorrelations a_l (tsfresh's agg_autocorrelation with f_agg \"mean\", maxlag "
               "40): a_l = [sum_{t < n-l} (x_t - mean)(x_{t+l} - mean) / (n - l)] / var for l = 1 .. min(40, n - 1), "
               "var with divisor n; NaN for a constant window."),
        SCALAR("agg_auto_correlation_std", f_agg_acf_std,
               "Population standard deviation of the adjusted autocorrelations a_l (tsfresh's agg_autocorrelation with "
               "f_agg \"std\", maxlag 40): a_l = [sum_{t < n-l} (x_t - mean)(x_{t+l} - mean) / (n - l)] / var for l = "
               "1 .. min(40, n - 1), var with divisor n; NaN for a constant window."),
        VECTOR("energy_ratio_by_chunks", v_energy_ratio_by_chunks, w_10,
               "Share of the absolute energy in each of 10 nearly equal chunks."),
        VECTOR("index_mass_quantile", v_index_mass_quantile, w_9,
               "Relative index where the cumulative |x| mass first reaches 10 %, 20 %, ..., 90 %."),
        VECTOR("friedrich_coefficients", v_friedrich, w_4,
               "Friedrich coefficients (tsfresh's friedrich_coefficients with m = 3, r = 30; 4 values, highest power "
               "first): the levels x[:-1] are cut into 30 quantile bins (pandas.qcut), and numpy.polyfit of degree 3 "
               "fits the mean change x[t+1] - x[t] of each non-empty bin against its mean level; NaN when two bin "
               "edges coincide (many equal values) or the window has fewer than 2 values."),
        SCALAR("augmented_dickey_fuller_teststat", f_adf_stat,
               "Augmented Dickey-Fuller statistic (constant, lag by AIC)."),
        SCALAR("augmented_dickey_fuller_p_value", f_adf_p,
               "MacKinnon p-value of the augmented Dickey-Fuller statistic."),
        SCALAR("augmented_dickey_fuller_used_lag", f_adf_lag,
               "Number of lagged differences chosen by AIC in the Dickey-Fuller regression."),
        VECTOR("partial_auto_correlation", v_pacf, w_10,
               "Partial autocorrelation at lags 0 .. 9 (tsfresh's partial_autocorrelation with its default lags; 10 "
               "values): statsmodels' pacf with method \"ld\" (Durbin-Levinson on the autocovariances with divisor n - "
               "l) up to lag min(9, n // 2 - 1), lag 0 being 1; NaN beyond that lag, and at every lag when n < 4."),
        SCALAR("fft_aggregated_variance", f_fft_variance,
               "With y_k = |rfft(x)_k|, k = 0 .. n // 2, and moments m_j = sum_k k^j y_k / sum_k y_k (tsfresh's "
               "fft_aggregated): the variance v = m2 - m1^2; NaN for an all-zero window."),
        SCALAR("fft_aggregated_kurtosis", f_fft_kurtosis,
               "With y_k = |rfft(x)_k|, k = 0 .. n // 2, and moments m_j = sum_k k^j y_k / sum_k y_k (tsfresh's "
               "fft_aggregated): the kurtosis (m4 - 4 m1 m3 + 6 m2 m1^2 - 3 m1) / v^2 with v = m2 - m1^2 (tsfresh's "
               "formula: its last term is 3 m1, not 3 m1^4); NaN when v < 0.5."),
        SCALAR("max_langevin_fixed_point", f_max_langevin_fixed_point,
               "Largest fixed point of the Langevin drift (tsfresh's max_langevin_fixed_point with m = 3, r = 30): the "
               "largest real part of the roots (numpy.roots) of the polynomial of friedrich_coefficients; NaN where "
               "those are NaN."),
        SCALAR("petrosian_fd", f_petrosian_fd, "Petrosian fractal dimension."),
        SCALAR("katz_fd", f_katz_fd, "Katz fractal dimension."),
        SCALAR("perm_entropy", f_perm_entropy, "Normalised permutation entropy (order 3, delay 1)."),
        SCALAR("fft_spectral_entropy", f_fft_spectral_entropy, "Normalised Shannon entropy of the periodogram."),
        SCALAR("welch_spectral_entropy", f_welch_spectral_entropy,
               "Normalised Shannon entropy of the Welch spectrum (Hann, segments of up to 256)."),
        SCALAR("svd_entropy", f_svd_entropy,
               "Normalised singular-value entropy of the delay embedding (order 3, delay 1)."),
        VECTOR("discrete_cosine", v_discrete_cosine, w_n,
               "Type-II discrete cosine transform, unnormalised (n values)."),
        SCALAR("normalised_count_above_mean", f_norm_count_above_mean, "Share of values above the mean."),
        SCALAR("normalised_count_below_mean", f_norm_count_below_mean, "Share of values below the mean."),
        SCALAR("sum_log_values", f_sum_log_values,
               "Sum of the natural logarithms; NaN unless all values are positive."),
        SCALAR("mode_abs_change", f_mode_abs_change,
               "Most frequent absolute successive change (the smallest on ties)."),
        SCALAR("geometric_mean", f_geometric_mean, "Geometric mean; NaN when a value is negative, 0 when one is 0."),
        WindowFeature{"count_nan", "Number of NaN values.", f_count_nan, nullptr, nullptr, true},
        VECTOR("z_score", v_z_score, w_n,
               "Standardised values (x - mean) / std (n values); NaN for a constant window."),
        VECTOR("wavelet_features", v_wavelet_haar, w_n,
               "Orthonormal Haar wavelet coefficients: approximation, then details coarse to fine (n values)."),
        WindowFeature{"identity", "The window values themselves (n values).", nullptr, v_identity, w_n, true},
    };
    return table;
}

// Returns the table position, or -1 for an unknown name. The index is built once from the table on
// first use, so a new row needs no registration here. emplace does not replace an existing key, so
// the first of two equal names would win.
int find_window_feature(const std::string& name) {
    static const std::unordered_map<std::string, int> index = [] {
        std::unordered_map<std::string, int> m;
        const auto& t = window_features();
        for (std::size_t i = 0; i < t.size(); ++i) m.emplace(t[i].name, static_cast<int>(i));
        return m;
    }();
    const auto it = index.find(name);
    return it == index.end() ? -1 : it->second;
}

// Number of doubles evaluate writes for a window of n. Callers must size the output with the same
// n, because several widths depend on it and can be 0, as for the differences of a single value.
std::size_t result_width(const WindowFeature& f, std::size_t n) {
    return f.vector ? f.width(n) : 1;
}

// Writes exactly result_width(f, n) values, with NaN in each of them when the window is refused.
// This check is what lets the feature functions sort, search for extremes and read x[n - 1]
// without guards of their own; calling them directly skips it.
void evaluate(const WindowFeature& f, const double* x, std::size_t n, double* out) {
    const std::size_t w = result_width(f, n);
    if (!f.takes_nonfinite) {
        // An empty window counts as bad. Entries that accept non-finite values skip this block, so
        // they must cope with n = 0 themselves.
        bool bad = n == 0;
        for (std::size_t i = 0; i < n && !bad; ++i) bad = !std::isfinite(x[i]);
        if (bad) {
            std::fill(out, out + w, kNaN);
            return;
        }
    }
    if (f.vector)
        f.vector(x, n, out);
    else
        out[0] = f.scalar(x, n);
}

// s must be ascending and q within 0 .. 1; neither is checked. The position q (n - 1) is split
// into an index and a fraction. For n = 4 and q = 0.25 it is 0.75, and the result lies three
// quarters of the way from s[0] to s[1].
double quantile_sorted(const double* s, std::size_t n, double q) {
    if (n == 0) return kNaN;
    const double pos = q * static_cast<double>(n - 1);
    const std::size_t lo = static_cast<std::size_t>(std::floor(pos));
    // At q = 1 the lower index is already the last element; the min keeps the upper one inside the
    // array, and the fraction 0 makes it irrelevant.
    const std::size_t hi = std::min(lo + 1, n - 1);
    const double frac = pos - static_cast<double>(lo);
    return s[lo] + (s[hi] - s[lo]) * frac;
}

double mackinnon_p_c(double tau) {
    // MacKinnon (1994) response-surface coefficients, regression with a constant, one variable.
    if (std::isnan(tau)) return kNaN;
    // The polynomials are fitted to a limited range of tau. Outside it they would bend back, so
    // the probability is set to its limit.
    if (tau > 2.74) return 1.0;
    if (tau < -18.83) return 0.0;
    double z;
    // One polynomial serves the small p-values and another the rest; both produce a normal score,
    // which norm_cdf turns into a probability. For tau = -2.86 the score is 2.1659 - 4.1218 +
    // 0.3130 = -1.643 and p is about 0.05.
    if (tau <= -1.61)
        z = 2.1659 + 1.4412 * tau + 0.038269 * tau * tau;
    else
        z = 1.7339 + 0.93202 * tau - 0.12745 * tau * tau - 0.010368 * tau * tau * tau;
    return norm_cdf(z);
}

namespace {
// OLS of y on X: returns false when the design has no residual degrees of freedom.
bool ols(const Eigen::MatrixXd& X, const Eigen::VectorXd& y, Eigen::VectorXd& beta, double& ssr, int& rank,
         Eigen::MatrixXd* cov_unscaled) {
    Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod(X);
    beta = cod.solve(y);
    rank = static_cast<int>(cod.rank());
    ssr = (y - X * beta).squaredNorm();
    if (cov_unscaled) {
        Eigen::MatrixXd XtX = X.transpose() * X;
        *cov_unscaled = XtX.completeOrthogonalDecomposition().pseudoInverse();
    }
    return X.rows() > rank;
}
}  // namespace

// The regression explains each change by the current level, earlier changes and a constant; the
// statistic is the t-ratio of the level coefficient. The lag count is chosen first, then the model
// is fitted again on all rows that lag allows. The outputs are meaningful only when the result is
// true.
bool adf_test(const double* x, std::size_t n, double& stat, double& pvalue, int& usedlag) {
    if (n < 4) return false;
    if (!(vmax(x, n) > vmin(x, n))) return false;
    long maxlag = static_cast<long>(std::ceil(12.0 * std::pow(static_cast<double>(n) / 100.0, 0.25)));
    // The rule 12 (n / 100)^(1/4) grows slowly, and the second bound leaves enough rows for the
    // number of columns. For n = 100 the limit is min(48, 12) = 12, for n = 20 it is min(8, 9) =
    // 8.
    maxlag = std::min<long>(static_cast<long>(n / 2) - 2, maxlag);
    if (maxlag < 0) return false;
    std::vector<double> dx(n - 1);
    for (std::size_t i = 1; i < n; ++i) dx[i - 1] = x[i] - x[i - 1];
    // Regression rows t = lag .. n-2: dx[t] on [level x[t], dx[t-1] .. dx[t-lag]] and a constant.
    auto design = [&](long lag, long rows_from, bool const_first, long ncols_lags, Eigen::MatrixXd& X,
                      Eigen::VectorXd& y) {
        // Row r describes time t = r + rows_from. rows_from must be at least ncols_lags, or dx[t -
        // j] would be read before its start. With n = 20 and rows_from = 8 there are 11 rows.
        const long nobs = static_cast<long>(n) - 1 - rows_from;
        X.resize(nobs, ncols_lags + 2);
        y.resize(nobs);
        for (long r = 0; r < nobs; ++r) {
            const long t = r + rows_from;
            long c = 0;
            if (const_first) X(r, c++) = 1.0;
            X(r, c++) = x[t];
            for (long j = 1; j <= ncols_lags; ++j) X(r, c++) = dx[t - j];
            if (!const_first) X(r, c++) = 1.0;
            y(r) = dx[t];
        }
        (void)lag;
    };
    // Lag selection by AIC on the common sample trimmed for maxlag (ties: fewest lags).
    long best = 0;
    double best_aic = std::numeric_limits<double>::infinity();
    for (long lag = 0; lag <= maxlag; ++lag) {
        Eigen::MatrixXd X;
        Eigen::VectorXd y, beta;
        // All candidates start at row maxlag, even those that need fewer lags. AIC values can be
        // compared only between fits to the same observations; letting each lag use its own
        // longest sample would bias the choice.
        design(lag, maxlag, true, lag, X, y);
        double ssr;
        int rank;
        ols(X, y, beta, ssr, rank, nullptr);
        const double nobs = static_cast<double>(X.rows());
        const double llf = -nobs / 2.0 * (std::log(2.0 * kPi) + std::log(ssr / nobs) + 1.0);
        // The penalty counts the rank and not the columns, so a dependent column, which adds
        // nothing to the fit, is not charged.
        const double aic = -2.0 * llf + 2.0 * rank;
        if (aic < best_aic) best_aic = aic, best = lag;
    }
    Eigen::MatrixXd X, cov;
    Eigen::VectorXd y, beta;
    // The final fit starts at row `best` and so regains the rows given up for the comparison: with
    // n = 20, maxlag = 8 and best = 2 there are 17 rows instead of 11. The constant goes last
    // here, which puts the level in column 0, where beta(0) and cov(0, 0) below expect it.
    design(best, best, false, best, X, y);
    double ssr;
    int rank;
    if (!ols(X, y, beta, ssr, rank, &cov)) return false;
    // Residual variance with the degrees of freedom actually left. ols has just confirmed that
    // there are more rows than the rank, so the divisor is at least 1.
    const double sigma2 = ssr / static_cast<double>(X.rows() - rank);
    stat = beta(0) / std::sqrt(sigma2 * cov(0, 0));
    pvalue = mackinnon_p_c(stat);
    usedlag = static_cast<int>(best);
    // A perfect fit has residual variance 0 and makes the statistic infinite or NaN. Returning
    // false then lets the three features report NaN instead of a meaningless number.
    return std::isfinite(stat);
}

}  // namespace velora::features
