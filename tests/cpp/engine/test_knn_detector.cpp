// Windowed k-NN detector against a brute-force restatement of its scores.
#include "kernels/engine/knn_detector.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace velora::engine;

namespace {

/// Score of the window closing at t: mean distance to the k nearest windows ending at
/// t - lag for lag in [w, min(history, t - w + 1)]; NaN with fewer than max(min_windows, k).
double brute_score(const std::vector<double>& x, long t, int w, int k, int min_windows, long history) {
    long hi = t - w + 1;
    if (history > 0) hi = std::min(hi, history);
    std::vector<double> d;
    for (long lag = w; lag <= hi; ++lag) {
        double s = 0;
        for (int j = 0; j < w; ++j) s += (x[t - j] - x[t - lag - j]) * (x[t - j] - x[t - lag - j]);
        d.push_back(std::sqrt(s));
    }
    if (long(d.size()) < std::max(min_windows, k)) return NAN;
    std::sort(d.begin(), d.end());
    double m = 0;
    for (int j = 0; j < k; ++j) m += d[j];
    return m / k;
}

double linear_quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * double(v.size() - 1);
    const std::size_t lo = std::size_t(std::floor(pos));
    if (lo + 1 >= v.size()) return v[lo];
    return v[lo] + (v[lo + 1] - v[lo]) * (pos - double(lo));
}

}  // namespace

TEST(KnnDetector, ScoresAndLabelsEqualBruteForce) {
    std::mt19937_64 g(5);
    std::normal_distribution<double> nd(0.0, 1.0);
    struct Case {
        int w, k, minw;
        long history;
        double conf;
    };
    for (Case c : {Case{4, 1, 2, -1, 0.95}, Case{5, 3, 4, 40, 0.9}, Case{3, 2, 2, 200, 0.5}}) {
        const long n = 2600;  // crosses the exact refresh twice
        std::vector<double> x(n);
        for (long i = 0; i < n; ++i) x[i] = std::sin(0.3 * double(i)) + 0.1 * nd(g);
        WindowedKnnDetector det(c.conf, c.k, c.minw, true, c.w, c.history, Interpolation::None);
        std::vector<double> past;
        for (long t = 0; t < n; ++t) {
            const KnnOutcome out = det.update(double(t), x[t]);
            const double want = brute_score(x, t, c.w, c.k, c.minw, c.history);
            if (std::isnan(want)) {
                ASSERT_TRUE(std::isnan(out.score)) << t;
                ASSERT_FALSE(out.anomaly);
                continue;
            }
            ASSERT_NEAR(out.score, want, 1e-9 * (1 + want)) << t;
            if (!past.empty()) {
                const double thr = linear_quantile(past, c.conf);
                ASSERT_NEAR(out.threshold, thr, 1e-9 * (1 + thr));
                if (std::fabs(want - thr) > 1e-6) ASSERT_EQ(out.anomaly, want > thr) << t;
            }
            past.push_back(out.score);
            if (c.history > 0 && long(past.size()) > c.history) past.erase(past.begin());
        }
    }
}

TEST(KnnDetector, FlagsASpikeAndRoundTrips) {
    WindowedKnnDetector det(0.99, 1, 2, true, 8, -1, Interpolation::None);
    std::vector<KnnOutcome> out;
    for (int t = 0; t < 3000; ++t) out.push_back(det.update(t, std::sin(0.2 * t) + (t == 2500 ? 5.0 : 0.0)));
    EXPECT_TRUE(out[2500].anomaly);
    const std::vector<double> state = det.save();
    auto back = WindowedKnnDetector::load(state.data(), state.size());
    WindowedKnnDetector copy(det);
    for (int t = 3000; t < 3100; ++t) {
        const double v = std::cos(0.1 * t);
        const KnnOutcome a = det.update(t, v), b = back->update(t, v), c = copy.update(t, v);
        ASSERT_EQ(a.score, b.score);
        ASSERT_EQ(a.score, c.score);
        ASSERT_EQ(a.anomaly, b.anomaly);
    }
    std::vector<double> bad = state;
    bad[0] = 1.0;
    EXPECT_THROW(WindowedKnnDetector::load(bad.data(), bad.size()), std::invalid_argument);
    EXPECT_THROW(WindowedKnnDetector::load(state.data(), state.size() - 1), std::invalid_argument);
    det.reset();
    EXPECT_EQ(det.count(), 0);
    EXPECT_TRUE(std::isnan(det.update(0, 1.0).score));
}

TEST(KnnDetector, MissingValuesAndGaps) {
    WindowedKnnDetector det(0.95, 1, 1, true, 2, -1, Interpolation::Linear);
    EXPECT_FALSE(det.update(0, NAN).anomaly);  // nothing to repeat: not learned
    EXPECT_EQ(det.count(), 0);
    det.update(0, 0.0);
    det.update(1, 1.0);
    det.update(4, 4.0);  // times 2 and 3 filled with 2 and 3
    EXPECT_EQ(det.count(), 5);
    const KnnOutcome o = det.update(5, NAN);  // repeats 4.0, not judged
    EXPECT_FALSE(o.anomaly);
    EXPECT_EQ(det.count(), 6);
    WindowedKnnDetector plain(0.95, 1, 1, true, 2, -1, Interpolation::None);
    plain.update(0, 0.0);
    plain.update(1, 1.0);
    plain.update(4, 4.0);
    EXPECT_EQ(plain.count(), 3);
    // Time stamps that are not finite, or too far off for a step count: nothing filled, the
    // clock kept (the fill count was once lround(NaN) - 1, which overflows).
    WindowedKnnDetector odd(0.95, 1, 1, true, 2, 50, Interpolation::Linear);
    odd.update(0, 0.0);
    odd.update(1, 1.0);
    for (double t : {double(NAN), double(INFINITY), -double(INFINITY)}) {
        odd.update(t, 2.0);
        EXPECT_EQ(odd.last_time(), 1.0);
    }
    EXPECT_EQ(odd.count(), 5);
    odd.update(2, 3.0);  // the next regular step fills nothing
    EXPECT_EQ(odd.count(), 6);
    odd.update(1e300, 4.0);  // as many steps as the history holds, not more
    EXPECT_EQ(odd.count(), 6 + 50 + 1);
    EXPECT_EQ(odd.last_time(), 1e300);
    EXPECT_THROW(WindowedKnnDetector(1.5, 1, 1, true, 2, -1, Interpolation::None), std::invalid_argument);
    EXPECT_THROW(WindowedKnnDetector(0.9, 0, 1, true, 2, -1, Interpolation::None), std::invalid_argument);
}
