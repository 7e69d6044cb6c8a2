#include "kernels/anomaly_eval/thresholds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace velora::anomaly_eval {

namespace {

/// Neumaier-compensated running sum.
struct Sum {
    double s = 0.0, c = 0.0;
    void add(double v) {
        const double t = s + v;
        c += std::fabs(s) >= std::fabs(v) ? (s - t) + v : (v - t) + s;
        s = t;
    }
    double value() const { return s + c; }
};

}  // namespace

double grubbs_trim(const double* y, std::size_t n, const double* critical, std::size_t rounds, std::size_t* removed) {
    if (removed) *removed = 0;
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(y[i])) return std::numeric_limits<double>::quiet_NaN();

    // (value, original position), ascending; equal values keep their original order.
    std::vector<std::pair<double, std::size_t>> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = {y[i], i};
    std::sort(v.begin(), v.end());

    // Sums of the values shifted by their median, which keeps the variance well conditioned.
    const double shift = v[n / 2].first;
    Sum s1, s2;
    for (const auto& p : v) {
        const double d = p.first - shift;
        s1.add(d);
        s2.add(d * d);
    }

    // Left: positions [lo, top_start) and [top_start + top_taken, hi] remain. Values equal
    // to the current maximum form the top run [top_start, hi]; its members leave in order
    // of their original position, which is the order within the run.
    std::size_t lo = 0, hi = n - 1;
    auto run_start = [&](std::size_t end) {
        std::size_t s = end;
        while (s > lo && v[s - 1].first == v[end].first) --s;
        return s;
    };
    std::size_t top_start = run_start(hi), top_taken = 0;
    std::size_t left = n, done = 0;

    for (std::size_t r = 0; r < rounds; ++r) {
        const std::size_t top = top_start + top_taken;
        // Only equal values left: no spread, G is undefined and nothing more goes.
        if (v[lo].first == v[top].first) break;
        const double cnt = double(left);
        const double mean_d = s1.value() / cnt;
        double var = s2.value() / cnt - mean_d * mean_d;
        if (var < 0.0) var = 0.0;
        const double mean = shift + mean_d;
        const double dev_lo = std::fabs(v[lo].first - mean), dev_hi = std::fabs(v[top].first - mean);
        const double G = std::max(dev_lo, dev_hi) / std::sqrt(var);
        if (!(G > critical[r])) break;
        // Of equal deviations, the value first in the original order goes.
        const bool take_low = dev_lo != dev_hi ? dev_lo > dev_hi : v[lo].second < v[top].second;
        const double d = (take_low ? v[lo].first : v[top].first) - shift;
        if (take_low) {
            ++lo;
        } else if (++top_taken > hi - top_start) {  // the top run is used up
            hi = top_start - 1;
            top_start = run_start(hi);
            top_taken = 0;
        }
        s1.add(-d);
        s2.add(-(d * d));
        --left;
        ++done;
    }
    if (removed) *removed = done;
    return v[hi].first;
}

double otsu_from_histogram(const std::int64_t* counts, const double* mids, std::size_t bins) {
    std::vector<std::int64_t> w1(bins), w2(bins);
    std::vector<double> m1(bins), m2(bins);
    std::int64_t c = 0;
    double cm = 0.0;
    for (std::size_t i = 0; i < bins; ++i) {
        c += counts[i];
        cm += double(counts[i]) * mids[i];
        w1[i] = c;
        m1[i] = cm / double(c);
    }
    c = 0;
    cm = 0.0;
    for (std::size_t i = bins; i-- > 0;) {
        c += counts[i];
        cm += double(counts[i]) * mids[i];
        w2[i] = c;
        m2[i] = cm / double(c);
    }
    // numpy's argmax: the first largest entry, or the first NaN.
    std::size_t idx = 0;
    double best = 0.0;
    for (std::size_t i = 0; i + 1 < bins; ++i) {
        const double d = m1[i] - m2[i + 1];
        const double vi = double(w1[i] * w2[i + 1]) * (d * d);
        if (i == 0) {
            best = vi;
            continue;
        }
        if (std::isnan(best)) break;
        if (std::isnan(vi) || vi > best) {
            idx = i;
            best = vi;
        }
    }
    return mids[idx];
}

void equal_width_histogram(const double* x, std::size_t n, std::size_t bins, std::int64_t* counts, double* mids) {
    double lo = x[0], hi = x[0];
    for (std::size_t i = 1; i < n; ++i) {
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
    }
    if (lo == hi) {
        lo -= 0.5;
        hi += 0.5;
    }
    // numpy.linspace(lo, hi, bins + 1): i * step + lo, the last edge exactly hi
    std::vector<double> edges(bins + 1);
    const double delta = hi - lo, step = delta / double(bins);
    for (std::size_t i = 0; i < bins; ++i)
        edges[i] = step == 0.0 ? double(i) / double(bins) * delta + lo : double(i) * step + lo;
    edges[bins] = hi;
    std::fill(counts, counts + bins, std::int64_t{0});
    const auto last = static_cast<std::ptrdiff_t>(bins) - 1;
    for (std::size_t i = 0; i < n; ++i) {
        const double v = x[i];
        // bounded as a double first: a range beyond double's (which callers refuse) gives a
        // NaN position, whose cast to an integer is undefined
        const double pos = (v - lo) / delta * double(bins);
        std::ptrdiff_t k = pos >= double(last) ? last : pos > 0.0 ? static_cast<std::ptrdiff_t>(pos) : 0;
        // the computed index can be one off within an ulp of an edge: the edges decide
        if (k > 0 && v < edges[k]) --k;
        if (k < last && v >= edges[k + 1]) ++k;
        ++counts[k];
    }
    for (std::size_t i = 0; i < bins; ++i) mids[i] = (edges[i] + edges[i + 1]) / 2.0;
}

double otsu_threshold(const double* x, std::size_t n, std::size_t bins) {
    std::vector<std::int64_t> counts(bins);
    std::vector<double> mids(bins);
    equal_width_histogram(x, n, bins, counts.data(), mids.data());
    if (bins < 2) return mids[0];
    return otsu_from_histogram(counts.data(), mids.data(), bins);
}

}  // namespace velora::anomaly_eval
