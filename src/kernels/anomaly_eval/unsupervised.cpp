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

/// For ascending levels u[0..U): the number of the m values of v above each level
/// (strictly, or at or above it with `inclusive`), NaN values counting nowhere. One binary
/// search per value and a suffix sum, rather than a sort of v.
std::vector<std::int64_t> counts_from(const double* v, std::size_t m, const std::vector<double>& u, bool inclusive) {
    const std::size_t U = u.size();
    std::vector<std::int64_t> h(U + 1, 0);
    for (std::size_t i = 0; i < m; ++i) {
        const double x = v[i];
        if (std::isnan(x)) continue;
        // k = number of levels passed: u[j] < x (strict) or u[j] <= x (inclusive) for j < k
        const std::size_t k = inclusive ? std::size_t(std::upper_bound(u.begin(), u.end(), x) - u.begin())
                                        : std::size_t(std::lower_bound(u.begin(), u.end(), x) - u.begin());
        ++h[k];
    }
    std::vector<std::int64_t> out(U, 0);
    std::int64_t run = 0;
    for (std::size_t j = U; j-- > 0;) {
        run += h[j + 1];
        out[j] = run;
    }
    return out;
}

struct Line {
    std::int64_t cx, cu;  // #(sX > u), #(sU > u)
};

}  // namespace

void em_curve(const double* sX, std::size_t n, const double* sU, std::size_t m, double N, double vol, const double* t,
              std::size_t T, double* em) {
    const std::vector<double> x = sorted_finite(sX, n);
    const double inv_n = 1.0 / double(n);
    // value of line (cx, cu) at t, as the direct formula computes it
    auto value = [&](const Line& l, double ti) { return inv_n * double(l.cx) - ti * double(l.cu) / N * vol; };

    // One line per distinct score, ascending u: cx falls strictly, cu never rises. Of lines
    // with equal cu only the first (largest cx) can win.
    std::vector<double> distinct;
    std::vector<std::int64_t> above_x;
    for (std::size_t i = 0; i < x.size();) {
        std::size_t j = i;
        while (j < x.size() && x[j] == x[i]) ++j;
        distinct.push_back(x[i]);
        above_x.push_back(std::int64_t(x.size() - j));
        i = j;
    }
    const std::vector<std::int64_t> above_u = counts_from(sU, m, distinct, false);
    std::vector<Line> lines;
    for (std::size_t k = 0; k < distinct.size(); ++k) {
        Line l{above_x[k], above_u[k]};
        if (lines.empty() || lines.back().cu != l.cu) lines.push_back(l);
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
    const std::size_t finite =
        std::size_t(std::find_if(x.begin(), x.end(), [](double v) { return std::isnan(v); }) - x.begin());
    std::sort(x.begin(), x.begin() + finite);

    if (n == 0) return 1;  // even the first score is out of range
    // The score each level settles on, then the sample counts at or above those scores.
    const double inv_n = 1.0 / double(n);
    double mass = 0.0;
    std::size_t cpt = 0;
    double u = x[n - 1];
    std::vector<double> level_u(A);
    for (std::size_t i = 0; i < A; ++i) {
        while (mass < alpha[i]) {
            ++cpt;
            if (cpt > n) return long(cpt);
            u = x[n - cpt];
            mass = inv_n * double(cpt);
        }
        level_u[i] = u;
    }
    std::vector<double> levels;
    for (double v : level_u)
        if (!std::isnan(v)) levels.push_back(v);
    std::sort(levels.begin(), levels.end());
    levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
    const std::vector<std::int64_t> at_or_above = counts_from(sU, m, levels, true);
    for (std::size_t i = 0; i < A; ++i) {
        std::int64_t c = 0;
        if (!std::isnan(level_u[i]))
            c = at_or_above[std::size_t(std::lower_bound(levels.begin(), levels.end(), level_u[i]) - levels.begin())];
        mv[i] = double(c) / N * vol;
    }
    return -1;
}

void share_at_or_above(const double* sU, std::size_t m, const double* offsets, std::size_t K, double* share) {
    for (std::size_t k = 0; k < K; ++k) {
        std::size_t c = 0;
        for (std::size_t i = 0; i < m; ++i) c += sU[i] >= offsets[k];
        share[k] = double(c) / double(m);
    }
}

}  // namespace velora::anomaly_eval
