#include "kernels/anomaly_eval/unsupervised.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace velora::anomaly_eval {

namespace {

/// The non-NaN entries, ascending.
std::vector<double> sorted_finite(const double* v, std::size_t n) {
    std::vector<double> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!std::isnan(v[i])) out.push_back(v[i]);
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t count_above(const std::vector<double>& s, double u) {
    return std::size_t(s.end() - std::upper_bound(s.begin(), s.end(), u));
}

std::size_t count_at_or_above(const std::vector<double>& s, double u) {
    if (std::isnan(u)) return 0;
    return std::size_t(s.end() - std::lower_bound(s.begin(), s.end(), u));
}

struct Line {
    std::int64_t cx, cu;  // #(sX > u), #(sU > u)
};

}  // namespace

void em_curve(const double* sX, std::size_t n, const double* sU, std::size_t m, double N, double vol, const double* t,
              std::size_t T, double* em) {
    const std::vector<double> x = sorted_finite(sX, n), uu = sorted_finite(sU, m);
    const double inv_n = 1.0 / double(n);
    // value of line (cx, cu) at t, as the direct formula computes it
    auto value = [&](const Line& l, double ti) { return inv_n * double(l.cx) - ti * double(l.cu) / N * vol; };

    // One line per distinct score, ascending u: cx falls strictly, cu never rises. Of lines
    // with equal cu only the first (largest cx) can win.
    std::vector<Line> lines;
    for (std::size_t i = 0; i < x.size();) {
        const double u = x[i];
        std::size_t j = i;
        while (j < x.size() && x[j] == u) ++j;
        Line l{std::int64_t(x.size() - j), std::int64_t(count_above(uu, u))};
        if (lines.empty() || lines.back().cu != l.cu) lines.push_back(l);
        i = j;
    }

    // Upper envelope over t >= 0 (slopes -cu/N*vol rising along the list), exact in integers:
    // the middle of three lines goes when the outer two cross no later than the first two.
    std::vector<Line> hull;
    for (const Line& l : lines) {
        while (hull.size() >= 2) {
            const Line& a = hull[hull.size() - 2];
            const Line& b = hull.back();
            // x(a,b) = (a.cx-b.cx)/(a.cu-b.cu) and x(a,l) = (a.cx-l.cx)/(a.cu-l.cu), times a common factor
            const __int128 lhs = (__int128)(a.cx - l.cx) * (a.cu - b.cu);
            const __int128 rhs = (__int128)(a.cx - b.cx) * (a.cu - l.cu);
            if (lhs <= rhs)
                hull.pop_back();
            else
                break;
        }
        hull.push_back(l);
    }

    std::size_t k = 0;
    for (std::size_t i = 0; i < T; ++i) {
        const double ti = t[i];
        double best = i == 0 ? 1.0 : 0.0;
        if (!hull.empty()) {
            // The grid ascends, so the winning line only moves forward.
            while (k + 1 < hull.size() && value(hull[k + 1], ti) >= value(hull[k], ti)) ++k;
            // Neighbours too: at a crossing rounding may favour either line.
            for (std::size_t j = k > 0 ? k - 1 : 0; j <= k + 1 && j < hull.size(); ++j) {
                const double v = value(hull[j], ti);
                if (v > best || std::isnan(v)) best = v;
            }
        }
        em[i] = best;
    }
}

long mv_curve(const double* sX, std::size_t n, const double* sU, std::size_t m, double N, double vol,
              const double* alpha, std::size_t A, double* mv) {
    // Ascending with NaN last, as numpy's argsort orders them.
    std::vector<double> x(sX, sX + n);
    std::stable_partition(x.begin(), x.end(), [](double v) { return !std::isnan(v); });
    const std::size_t finite = std::size_t(std::find_if(x.begin(), x.end(), [](double v) { return std::isnan(v); }) - x.begin());
    std::sort(x.begin(), x.begin() + finite);
    const std::vector<double> uu = sorted_finite(sU, m);

    if (n == 0) return 1;  // even the first score is out of range
    const double inv_n = 1.0 / double(n);
    double mass = 0.0;
    std::size_t cpt = 0;
    double u = x[n - 1];
    for (std::size_t i = 0; i < A; ++i) {
        while (mass < alpha[i]) {
            ++cpt;
            if (cpt > n) return long(cpt);
            u = x[n - cpt];
            mass = inv_n * double(cpt);
        }
        mv[i] = double(count_at_or_above(uu, u)) / N * vol;
    }
    return -1;
}

void share_at_or_above(const double* sU, std::size_t m, const double* offsets, std::size_t K, double* share) {
    const std::vector<double> uu = sorted_finite(sU, m);
    for (std::size_t k = 0; k < K; ++k) share[k] = double(count_at_or_above(uu, offsets[k])) / double(m);
}

}  // namespace velora::anomaly_eval
