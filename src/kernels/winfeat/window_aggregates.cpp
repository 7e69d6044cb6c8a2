/*
 * Reduces one contiguous column of doubles to a single statistic. Callers may turn a name into an
 * Agg, then aggregate picks the routine for it. Sums, means and higher moments go through
 * pairwise_sum, so their rounding depends on its splitting order. The median and the moments
 * overwrite the caller's scratch buffer, and no state survives a call.
 */
#include "kernels/winfeat/window_aggregates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velora::winfeat {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Values whose magnitude is below 1e-14 count as rounding noise of zero.
inline double zero_out_fperr(double v) {
    // NaN fails the comparison and passes through unchanged.
    return std::fabs(v) < 1e-14 ? 0.0 : v;
}

double pairwise(const double* a, std::size_t n, std::ptrdiff_t s) {
    if (n < 8) {
        double res = 0.;
        for (std::size_t i = 0; i < n; ++i) res += a[i * s];
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = a[j * s];
        std::size_t i = 8;
        // Stops at the last full block of eight: for n = 20 the accumulators take 16 values and
        // the last 4 are added after they are combined.
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += a[(i + j) * s];
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i * s];
        return res;
    }
    // The left half is rounded down to a multiple of 8, so only the rightmost piece can have a
    // tail: n = 200 splits into 96 and 104. Another split point would change the last bits of the
    // sum.
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise(a, n2, s) + pairwise(a + n2 * s, n - n2, s);
}

double mean_of(const double* x, std::size_t n) {
    return pairwise_sum(x, n) / static_cast<double>(n);
}

double var_of(const double* x, std::size_t n, double* sq) {
    // two-pass: squared deviations from the mean, normalised by N - 1
    if (n <= 1) return kNaN;
    const double avg = mean_of(x, n);
    for (std::size_t i = 0; i < n; ++i) {
        const double d = avg - x[i];
        sq[i] = d * d;
    }
    return pairwise_sum(sq, n) / (static_cast<double>(n) - 1.0);
}

double skew_of(const double* x, std::size_t n, double* buf) {
    const double count = static_cast<double>(n);
    const double mean = pairwise_sum(x, n) / count;
    // m2 first (buf holds adjusted^2), then m3 from adjusted^2 * adjusted
    for (std::size_t i = 0; i < n; ++i) {
        const double a = x[i] - mean;
        buf[i] = a * a;
    }
    double m2 = pairwise_sum(buf, n);
    // Turns squares into cubes in place, so m2 must already be summed.
    for (std::size_t i = 0; i < n; ++i) buf[i] *= (x[i] - mean);
    double m3 = pairwise_sum(buf, n);
    m2 = zero_out_fperr(m2);
    m3 = zero_out_fperr(m3);
    double result = (count * std::pow(count - 1, 0.5) / (count - 2)) * (m3 / std::pow(m2, 1.5));
    if (m2 == 0) result = 0.0;
    // Tested last so that it overrides both the zero for a constant window and the division by
    // zero at n = 2. For 0, 0, 3, m2 = m3 = 6 and the result is about 1.732.
    if (count < 3) return kNaN;
    return result;
}

double kurt_of(const double* x, std::size_t n, double* buf) {
    const double count = static_cast<double>(n);
    const double mean = pairwise_sum(x, n) / count;
    for (std::size_t i = 0; i < n; ++i) {
        const double a = x[i] - mean;
        buf[i] = a * a;
    }
    const double m2 = pairwise_sum(buf, n);
    for (std::size_t i = 0; i < n; ++i) buf[i] = buf[i] * buf[i];
    const double m4 = pairwise_sum(buf, n);
    const double c1 = count - 1;
    const double adj = 3 * (c1 * c1) / ((count - 2) * (count - 3));
    double numerator = count * (count + 1) * (count - 1) * m4;
    double denominator = (count - 2) * (count - 3) * (m2 * m2);
    numerator = zero_out_fperr(numerator);
    denominator = zero_out_fperr(denominator);
    // For two or three values adj has divided by zero, but this return discards it. For 0, 0, 0, 4
    // the result is 5040 / 288 - 13.5 = 4.
    if (count < 4) return kNaN;
    if (denominator == 0) return 0.0;
    return numerator / denominator - adj;
}

double median_of(const double* x, std::size_t n, double* buf) {
    if (n == 0) return kNaN;
    std::copy(x, x + n, buf);
    const std::size_t h = n / 2;
    std::nth_element(buf, buf + h, buf + n);
    const double hi = buf[h];
    if (n % 2) return hi;
    // nth_element left nothing above hi in the first h slots, so their maximum is the lower middle
    // value: 4, 1, 3, 2 gives (2 + 3) / 2 = 2.5.
    const double lo = *std::max_element(buf, buf + h);
    return (lo + hi) / 2.0;
}

}  // namespace

bool agg_from_name(const std::string& name, Agg& out) {
    static const struct {
        const char* name;
        Agg agg;
    } table[] = {{"mean", Agg::Mean}, {"max", Agg::Max},  {"min", Agg::Min}, {"median", Agg::Median},
                 {"sum", Agg::Sum},   {"std", Agg::Std},  {"var", Agg::Var}, {"count", Agg::Count},
                 {"skew", Agg::Skew}, {"kurt", Agg::Kurt}};
    // Matching is exact and case-sensitive; out keeps its old value when nothing matches.
    for (const auto& e : table)
        if (name == e.name) {
            out = e.agg;
            return true;
        }
    return false;
}

double pairwise_sum(const double* x, std::size_t n, std::ptrdiff_t stride) {
    // Adding 0.0 turns a sum of -0.0, possible from eight values up, into +0.0.
    return 0.0 + pairwise(x, n, stride);
}

double aggregate(Agg a, const double* x, std::size_t n, double* scratch) {
    // An empty column gives 0 for Count and Sum and NaN for the rest.
    switch (a) {
        case Agg::Count:
            return static_cast<double>(n);
        case Agg::Sum:
            return pairwise_sum(x, n);
        case Agg::Mean:
            return n ? mean_of(x, n) : kNaN;
        case Agg::Max:
            return n ? *std::max_element(x, x + n) : kNaN;
        case Agg::Min:
            return n ? *std::min_element(x, x + n) : kNaN;
        case Agg::Median:
            return median_of(x, n, scratch);
        case Agg::Var:
            return var_of(x, n, scratch);
        case Agg::Std:
            return std::sqrt(var_of(x, n, scratch));
        case Agg::Skew:
            return n ? skew_of(x, n, scratch) : kNaN;
        case Agg::Kurt:
            return n ? kurt_of(x, n, scratch) : kNaN;
    }
    return kNaN;
}

}  // namespace velora::winfeat
