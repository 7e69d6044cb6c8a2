/*
 * Finds, for each length-m window of a series, the best correlated window outside an exclusion
 * zone, and derives distances, discords, motifs and a segmentation curve. prepare computes window
 * means, inverse norms and the increments df and dg; stomp, stamp and scrimp_pp use them to walk
 * diagonals or whole rows of the correlation matrix. Parallel workers take tasks from an atomic
 * counter and fill private Best arrays, merged after the join. Flat windows score 0 in these
 * walks, so apply_constants must run after the merge and before to_distances.
 */
#include "kernels/mprofile/matrix_profile.hpp"

// The 4-lane helpers pass vectors by value inside this file only; the ABI note does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <thread>

namespace velora::mprofile {

namespace {

// Below any correlation, so the first pair seen replaces it, even one that scores 0.
constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr std::size_t kRefresh = 64;  // sliding statistics are recomputed exactly this often

using Clock = std::chrono::steady_clock;

/// Runs body(worker) on `threads` workers (the caller's thread is worker 0).
template <class F> void run_workers(unsigned threads, F body) {
    if (threads <= 1) {
        body(0u);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (unsigned w = 1; w < threads; ++w) pool.emplace_back(body, w);
    body(0u);
    // Callers read the workers' results right after this returns, so the join must come before any
    // merge.
    for (auto& t : pool) t.join();
}

// One pair serves both windows, since correlation is symmetric; this is why walking only the
// diagonals above the main one is enough. The strict test keeps the earlier partner on ties.
inline void update(double r, std::size_t i, std::size_t j, double* rho, std::int64_t* idx) {
    if (r > rho[i]) {
        rho[i] = r;
        idx[i] = (std::int64_t)j;
    }
    if (r > rho[j]) {
        rho[j] = r;
        idx[j] = (std::int64_t)i;
    }
}

/// Pairs (i, i + k) for i in [a, b), walked along the diagonal with the covariance
/// recurrence cov(i, j) = cov(i-1, j-1) + df[i] dg[j] + df[j] dg[i].
void diagonal_scalar(const Series& s, std::size_t k, std::size_t a, std::size_t b, double* rho, std::int64_t* idx) {
    if (a >= b) return;
    const double* df = s.df.data();
    const double* dg = s.dg.data();
    const double* invn = s.invn.data();
    // The start is summed directly rather than carried over, so a walk may begin at any row a and
    // brings no rounding error from earlier rows.
    double cov = covariance(s, a, a + k);
    for (std::size_t i = a;;) {
        std::size_t j = i + k;
        update(cov * invn[i] * invn[j], i, j, rho, idx);
        // The exit sits before the increment, so df and dg are not read past the last pair.
        if (++i == b) break;
        cov += df[i] * dg[i + k] + df[i + k] * dg[i];
    }
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// The hot loops get an AVX2/FMA clone chosen at load time; other machines run the default one.
#define VELORA_MP_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define VELORA_MP_CLONES
#endif
// Forces the lane helpers into each clone, so that they are compiled for that clone's instruction
// set.
#define VELORA_INLINE inline __attribute__((always_inline))

typedef double v4d __attribute__((vector_size(32)));
// Lanes as wide as a double, so the mask from comparing two v4d can select between indices as well
// as correlations.
typedef long long v4l __attribute__((vector_size(32)));

// memcpy allows any alignment of p; the diagonals start at arbitrary offsets, so 32-byte alignment
// cannot be assumed.
VELORA_INLINE v4d ld(const double* p) {
    v4d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
VELORA_INLINE v4l ldl(const std::int64_t* p) {
    v4l v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
VELORA_INLINE void st(double* p, v4d v) {
    std::memcpy(p, &v, sizeof v);
}
VELORA_INLINE void stl(std::int64_t* p, v4l v) {
    std::memcpy(p, &v, sizeof v);
}

/// State of one diagonal walked four pairs at a time: `carry` holds the covariance
/// of the pair before the next four (in every lane), iv/jv their row and column.
struct Lane4 {
    v4d carry;
    v4l iv, jv;
};

VELORA_INLINE Lane4 seed_lane(const Series& s, std::size_t k) {
    const double* df = s.df.data();
    const double* dg = s.dg.data();
    // the first step adds the increment of pair (0, k) again, so take it off here
    double c = covariance(s, 0, k) - (df[0] * dg[k] + df[k] * dg[0]);
    Lane4 L;
    L.carry = v4d{c, c, c, c};
    L.iv = v4l{0, 1, 2, 3};
    // Lane q stands for the pair (q, q + k). Both index vectors then advance by 4 with each step.
    L.jv = L.iv + (long long)k;
    return L;
}

/// Pairs (i .. i+3, j .. j+3) of diagonal k = j - i: increments, their running sum on
/// top of the carry, correlations, then the row and the column updates (k >= 8, so
/// the four rows and four columns never overlap).
VELORA_INLINE void step4(const double* df, const double* dg, const double* invn, double* rho, std::int64_t* idx,
                         Lane4& L, std::size_t i, std::size_t k) {
    const v4d zero = {0, 0, 0, 0};
    const std::size_t j = i + k;
    v4d inc = ld(df + i) * ld(dg + j) + ld(df + j) * ld(dg + i);
    // Prefix sum in two shifts: increments 1, 2, 3, 4 become 1, 3, 5, 7 after adding a copy moved
    // by one lane, then 1, 3, 6, 10 after one moved by two.
    v4d s1 = inc + __builtin_shuffle(zero, inc, v4l{0, 4, 5, 6});
    v4d s2 = s1 + __builtin_shuffle(zero, s1, v4l{0, 1, 4, 5});
    v4d cov = L.carry + s2;
    // The last lane is the covariance of pair i + 3, on which the next four pairs build.
    L.carry = __builtin_shuffle(cov, v4l{3, 3, 3, 3});
    v4d r = cov * ld(invn + i) * ld(invn + j);
    v4d pr = ld(rho + i);
    // The mask is computed once, before the stores, so that rho and idx change in the same lanes.
    v4l mr = r > pr;
    st(rho + i, mr ? r : pr);
    stl(idx + i, mr ? L.jv : ldl(idx + i));
    v4d pc = ld(rho + j);
    v4l mc = r > pc;
    st(rho + j, mc ? r : pc);
    stl(idx + j, mc ? L.iv : ldl(idx + j));
    L.iv += 4;
    L.jv += 4;
}

constexpr std::size_t kBand = 32;   // diagonals walked together
constexpr std::size_t kRows = 512;  // rows per pass, so a pass stays in the L2 cache

/// Diagonals [k0, k1) (at most kBand of them, all >= 8), walked in passes of kRows
/// rows: every diagonal of the band crosses the same rows and nearby columns before
/// the band moves on. Diagonals d and d + half go in lockstep so that their running
/// sums hide each other's latency. The last (l - k) % 4 pairs go scalar.
VELORA_MP_CLONES
void diagonal_band(const Series& s, std::size_t k0, std::size_t k1, double* rho, std::int64_t* idx) {
    const double* df = s.df.data();
    const double* dg = s.dg.data();
    const double* invn = s.invn.data();
    // For 5 diagonals half is 3: 0 runs with 3, 1 with 4, and 2 alone.
    const std::size_t nd = k1 - k0, half = (nd + 1) / 2;
    Lane4 lanes[kBand];
    std::size_t end4[kBand];
    for (std::size_t d = 0; d < nd; ++d) {
        // Rounded down to a multiple of 4: 70 pairs give 68 in lanes and leave 2 for the scalar
        // tail.
        end4[d] = (s.l - (k0 + d)) & ~std::size_t(3);
        if (end4[d] > 0) lanes[d] = seed_lane(s, k0 + d);
    }
    // The first diagonal of the band is the longest, so its end bounds the passes for the others.
    for (std::size_t i0 = 0; i0 < end4[0]; i0 += kRows) {
        for (std::size_t a = 0; a < half; ++a) {
            const std::size_t b = a + half;
            const std::size_t ea = std::min(i0 + kRows, end4[a]);
            // Diagonal b is shorter than a, so eb never exceeds ea: the pair runs to eb and a
            // finishes alone. Without a partner eb is 0 and the paired loop is skipped.
            const std::size_t eb = b < nd ? std::min(i0 + kRows, end4[b]) : 0;
            std::size_t i = i0;
            for (; i < eb; i += 4) {
                step4(df, dg, invn, rho, idx, lanes[a], i, k0 + a);
                step4(df, dg, invn, rho, idx, lanes[b], i, k0 + b);
            }
            for (; i < ea; i += 4) step4(df, dg, invn, rho, idx, lanes[a], i, k0 + a);
        }
    }
    // Finishes each diagonal with the pairs that do not fill four lanes. With fewer than four
    // pairs, end4 is 0 and no lane was seeded, so the scalar walk does the whole diagonal.
    for (std::size_t d = 0; d < nd; ++d) diagonal_scalar(s, k0 + d, end4[d], s.l - (k0 + d), rho, idx);
}

/// Every pair of the diagonals [k0, k1).
void diagonals(const Series& s, std::size_t k0, std::size_t k1, double* rho, std::int64_t* idx) {
    // Diagonals below 8 go scalar because step4 needs its row and column blocks to be apart.
    for (; k0 < k1 && k0 < 8; ++k0) diagonal_scalar(s, k0, 0, s.l - k0, rho, idx);
    for (std::size_t k = k0; k < k1; k += kBand) diagonal_band(s, k, std::min(k1, k + kBand), rho, idx);
}

/// dot[j] = sum_k q[k] t[j + k] for j in [0, l): 32 outputs held in registers while
/// q passes over them.
VELORA_MP_CLONES
void sliding_dot(const double* q, std::size_t m, const double* t, std::size_t l, double* out) {
    std::size_t j0 = 0;
    // The highest element read is t[j0 + 31 + m - 1], which stays inside the series because j0 +
    // 32 <= l and l = n - m + 1.
    for (; j0 + 32 <= l; j0 += 32) {
        v4d acc[8] = {};
        for (std::size_t k = 0; k < m; ++k) {
            const double qk = q[k];
            const v4d qv = {qk, qk, qk, qk};
            const double* tp = t + j0 + k;
            for (int v = 0; v < 8; ++v) acc[v] += qv * ld(tp + 4 * v);
        }
        for (int v = 0; v < 8; ++v) st(out + j0 + 4 * v, acc[v]);
    }
    for (; j0 < l; ++j0) {
        double acc = 0;
        for (std::size_t k = 0; k < m; ++k) acc += q[k] * t[j0 + k];
        out[j0] = acc;
    }
}

/// Raw correlations of subsequence i with every subsequence (constants score 0):
/// cov(i, j) = dot[j] - mu_j sum(q) with q = t_i - mu_i.
void raw_row(const Series& s, std::size_t i, double* out) {
    const std::size_t m = s.m, l = s.l;
    std::vector<double> q(m);
    double qsum = 0;
    for (std::size_t k = 0; k < m; ++k) {
        q[k] = s.t[i + k] - s.mu[i];
        // In exact arithmetic this sum is zero; keeping it removes the error that a rounded mean
        // would leave in the covariances.
        qsum += q[k];
    }
    sliding_dot(q.data(), m, s.t.data(), l, out);
    const double ni = s.invn[i];
    for (std::size_t j = 0; j < l; ++j) out[j] = (out[j] - s.mu[j] * qsum) * ni * s.invn[j];
}

/// Row i updates its own entry and every admissible column.
void apply_row(const Series& s, std::size_t i, const double* r, Best& b) {
    const std::size_t excl = exclusion_zone(s.m);
    double* rho = b.rho.data();
    std::int64_t* idx = b.idx.data();
    auto span = [&](std::size_t lo, std::size_t hi) {
        for (std::size_t j = lo; j < hi; ++j) update(r[j], i, j, rho, idx);
    };
    // Both tests also guard the unsigned arithmetic: for i <= excl there is no admissible column
    // on the left, and i - excl would be 0 or wrap around.
    if (i > excl) span(0, i - excl);
    if (i + excl + 1 < s.l) span(i + excl + 1, s.l);
}

/// Admissible column with the highest raw correlation in row r, or -1.
std::int64_t row_argmax(const Series& s, std::size_t i, const double* r) {
    const std::size_t excl = exclusion_zone(s.m);
    std::int64_t best = -1;
    double v = kNegInf;
    for (std::size_t j = 0; j < s.l; ++j) {
        // The larger index minus the smaller avoids unsigned wrap-around.
        if ((j > i ? j - i : i - j) <= excl) continue;
        if (r[j] > v) {
            v = r[j];
            best = (std::int64_t)j;
        }
    }
    return best;
}

// Gives at least one worker and at most one per task, so no thread starts without work; zero tasks
// still give 1.
unsigned clamp_threads(unsigned threads, std::size_t work) {
    if (threads < 1) threads = 1;
    if (work < threads) threads = (unsigned)std::max<std::size_t>(1, work);
    return threads;
}

/// Diagonal groups [order[c], order[c] + kBand) clipped to [.., l), on `threads`
/// workers, each into its own Best, merged into `best`; a worker takes no new group
/// after `deadline` when `timed`.
void run_diagonals(const Series& s, const std::vector<std::size_t>& order, std::size_t kmin, unsigned threads,
                   bool timed, Clock::time_point deadline, Best& best) {
    if (order.empty()) return;
    threads = clamp_threads(threads, order.size());
    // A single worker writes straight into `best`, so no private copies are made and the merge
    // loop at the end has nothing to do.
    std::vector<Best> local(threads > 1 ? threads : 0, Best(threads > 1 ? s.l : 0));
    std::atomic<std::size_t> next{0};
    run_workers(threads, [&](unsigned w) {
        Best& b = threads > 1 ? local[w] : best;
        // fetch_add hands each group to exactly one worker, and faster workers simply take more
        // groups.
        for (std::size_t c; (c = next.fetch_add(1)) < order.size();) {
            // The clock is read between groups only, so a group already begun is finished and the
            // run may end somewhat past the deadline.
            if (timed && Clock::now() >= deadline) break;
            // The first group may start below kmin because of the alignment; clipping it here
            // keeps the excluded diagonals out.
            std::size_t k0 = std::max(order[c], kmin);
            diagonals(s, k0, std::min(s.l, order[c] + kBand), b.rho.data(), b.idx.data());
        }
    });
    for (auto& b : local) best.merge(b);
}

/// Starts of the diagonal groups that cover [kmin, l), aligned to kBand.
std::vector<std::size_t> group_starts(std::size_t kmin, std::size_t l) {
    std::vector<std::size_t> out;
    // With kmin = 4 and l = 70 the starts are 0, 32 and 64.
    for (std::size_t k = kmin - kmin % kBand; k < l; k += kBand) out.push_back(k);
    return out;
}

}  // namespace

// A quarter of the window, rounded up: 2 for m = 8 and 3 for m = 10. Pairs whose distance is at
// most this value count as trivial matches.
std::size_t exclusion_zone(std::size_t m) {
    return (m + 3) / 4;
}

// An index of -1 means that no admissible pair has been seen for the window.
Best::Best(std::size_t l) : rho(l, kNegInf), idx(l, -1) {}

// Takes the higher correlation per window. On a tie the smaller valid index wins, which makes the
// choice between two given results independent of the merge order.
void Best::merge(const Best& o) {
    for (std::size_t i = 0; i < rho.size(); ++i)
        if (o.rho[i] > rho[i] || (o.rho[i] == rho[i] && o.idx[i] >= 0 && (idx[i] < 0 || o.idx[i] < idx[i]))) {
            rho[i] = o.rho[i];
            idx[i] = o.idx[i];
        }
}

// Needs 1 <= m <= n, since l = n - m + 1 is unsigned and would wrap for a longer window.
Series prepare(const double* T, std::size_t n, std::size_t m) {
    Series s;
    s.n = n;
    s.m = m;
    s.l = n - m + 1;
    const std::size_t l = s.l;
    long double g = 0;
    for (std::size_t k = 0; k < n; ++k) g += T[k];
    g /= (long double)n;
    s.t.resize(n);
    // Subtracting the global mean leaves correlations unchanged but keeps the numbers small, so
    // sums of products lose less precision on series with a large offset.
    for (std::size_t k = 0; k < n; ++k) s.t[k] = (double)((long double)T[k] - g);
    const double* t = s.t.data();
    s.mu.resize(l);
    s.invn.resize(l);
    s.df.assign(l, 0.0);
    s.dg.assign(l, 0.0);
    s.constant.assign(l, 0);
    std::vector<double> sq(l);
    for (std::size_t i = 0; i < l; ++i) {
        // The sliding updates below add a little rounding error at each step; a direct sum at
        // every kRefresh-th window keeps it from building up.
        if (i % kRefresh == 0) {
            double sum = 0;
            for (std::size_t k = 0; k < m; ++k) sum += t[i + k];
            double mu = sum / (double)m, acc = 0;
            for (std::size_t k = 0; k < m; ++k) acc += (t[i + k] - mu) * (t[i + k] - mu);
            s.mu[i] = mu;
            sq[i] = acc;
        } else {
            double xin = t[i + m - 1], xout = t[i - 1];
            s.mu[i] = s.mu[i - 1] + (xin - xout) / (double)m;
            // Sliding sum of squared deviations. For values 1, 3, 7 and m = 2, the sum goes from 2
            // to 2 + 6 * ((7 - 5) + (1 - 2)) = 8, which is what 3 and 7 around mean 5 give.
            sq[i] = sq[i - 1] + (xin - xout) * ((xin - s.mu[i]) + (xout - s.mu[i - 1]));
        }
    }
    for (std::size_t i = 1; i < l; ++i) {
        // df and dg describe the step from window i - 1 to window i. Window 0 has no predecessor,
        // so its entries stay 0.
        s.df[i] = (t[i + m - 1] - t[i - 1]) / 2;
        s.dg[i] = (t[i + m - 1] - s.mu[i]) + (t[i - 1] - s.mu[i - 1]);
    }
    for (std::size_t i = 0; i < l; ++i) {
        bool flat = true;
        // Flatness is tested on the raw input with exact equality, because centred values and
        // running sums carry rounding.
        for (std::size_t k = 1; k < m && flat; ++k) flat = T[i + k] == T[i];
        s.constant[i] = flat;
        if (flat) s.constant_pos.push_back((std::int64_t)i);
        // An inverse norm of 0 makes each correlation with this window 0 instead of dividing by
        // zero. The negated test also catches a sum that rounding pushed below zero, and NaN.
        s.invn[i] = (flat || !(sq[i] > 0)) ? 0.0 : 1.0 / std::sqrt(sq[i]);
    }
    return s;
}

// Plain sum of products, not divided by m: invn holds inverse norms from undivided sums too, so
// the product of the three is the Pearson correlation.
double covariance(const Series& s, std::size_t i, std::size_t j) {
    const double* t = s.t.data();
    double acc = 0, mi = s.mu[i], mj = s.mu[j];
    for (std::size_t k = 0; k < s.m; ++k) acc += (t[i + k] - mi) * (t[j + k] - mj);
    return acc;
}

// Here the rules for flat windows are applied at once: two flat windows correlate fully, a flat
// and a varying one score 0.5. The profile walks use raw_row instead and leave this to
// apply_constants.
void correlation_row(const Series& s, std::size_t i, double* out) {
    raw_row(s, i, out);
    for (std::size_t j = 0; j < s.l; ++j) {
        if (s.constant[i] && s.constant[j])
            out[j] = 1.0;
        else if (s.constant[i] || s.constant[j])
            out[j] = 0.5;
    }
}

// Exact and untimed: it covers each diagonal from excl + 1 to l - 1, and so each admissible pair
// once.
void stomp(const Series& s, unsigned threads, Best& best) {
    const std::size_t excl = exclusion_zone(s.m);
    // longest diagonals first keeps the workers balanced
    run_diagonals(s, group_starts(excl + 1, s.l), excl + 1, threads, false, Clock::time_point(), best);
    apply_constants(s, best);
}

void stamp(const Series& s, double sampling, unsigned threads, std::uint64_t seed, Best& best) {
    std::vector<std::size_t> rows(s.l);
    std::iota(rows.begin(), rows.end(), 0);
    std::mt19937_64 rng(seed);
    std::shuffle(rows.begin(), rows.end(), rng);
    // A sampling of 0.1 on 95 windows gives 9.5, rounded up to 10 rows; the next line keeps the
    // count between 1 and l.
    std::size_t count = (std::size_t)std::ceil(sampling * (double)s.l);
    count = std::min(std::max<std::size_t>(count, 1), s.l);
    rows.resize(count);
    threads = clamp_threads(threads, count);
    std::vector<Best> local(threads, Best(s.l));
    std::atomic<std::size_t> next{0};
    run_workers(threads, [&](unsigned w) {
        // One row buffer per worker, reused for each row that it takes.
        std::vector<double> r(s.l);
        for (std::size_t c; (c = next.fetch_add(1)) < count;) {
            raw_row(s, rows[c], r.data());
            apply_row(s, rows[c], r.data(), local[w]);
        }
    });
    for (auto& b : local) best.merge(b);
    apply_constants(s, best);
}

// Quick approximation first, then refinement. A runtime of 0 or less means no deadline, and then
// the second phase covers every admissible diagonal. Shuffling happens on the calling thread, so
// the workers do not touch rng.
void scrimp_pp(const Series& s, double step_ratio, double runtime, unsigned threads, std::uint64_t seed, Best& best) {
    const bool timed = runtime > 0;
    const auto deadline =
        timed ? Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(runtime))
              : Clock::time_point();
    const std::size_t excl = exclusion_zone(s.m);
    std::mt19937_64 rng(seed);

    // PreSCRIMP: sampled rows, each followed along the diagonal of its best match.
    std::size_t step = (std::size_t)std::floor(step_ratio * (double)s.m);
    if (step < 1) step = 1;
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < s.l; i += step) rows.push_back(i);
    std::shuffle(rows.begin(), rows.end(), rng);
    unsigned pre_threads = clamp_threads(threads, rows.size());
    std::vector<Best> local(pre_threads, Best(s.l));
    std::atomic<std::size_t> next{0};
    run_workers(pre_threads, [&](unsigned w) {
        Best& b = local[w];
        double* rho = b.rho.data();
        std::int64_t* idx = b.idx.data();
        const double* df = s.df.data();
        const double* dg = s.dg.data();
        const double* invn = s.invn.data();
        std::vector<double> r(s.l);
        for (std::size_t c; (c = next.fetch_add(1)) < rows.size();) {
            if (timed && Clock::now() >= deadline) break;
            const std::size_t i = rows[c];
            raw_row(s, i, r.data());
            apply_row(s, i, r.data(), b);
            std::int64_t jb = row_argmax(s, i, r.data());
            // No column lies outside the exclusion zone, as can happen when there are few windows,
            // so there is no diagonal to follow.
            if (jb < 0) continue;
            const std::size_t j = (std::size_t)jb;
            const double c0 = covariance(s, i, j);
            double cov = c0;
            for (std::size_t q = 1; q < step && i + q < s.l && j + q < s.l; ++q) {
                cov += df[i + q] * dg[j + q] + df[j + q] * dg[i + q];
                update(cov * invn[i + q] * invn[j + q], i + q, j + q, rho, idx);
            }
            cov = c0;
            for (std::size_t q = 1; q < step && q <= i && q <= j; ++q) {
                // The recurrence run backwards: the step that led from the pair (i - q, j - q) to
                // its successor is taken off, hence the + 1 in the indices. It restarts from c0,
                // not from the end of the forward walk.
                cov -= df[i - q + 1] * dg[j - q + 1] + df[j - q + 1] * dg[i - q + 1];
                update(cov * invn[i - q] * invn[j - q], i - q, j - q, rho, idx);
            }
        }
    });
    for (auto& b : local) best.merge(b);

    // SCRIMP: whole diagonals, in groups of adjacent ones, in random order.
    std::vector<std::size_t> order = group_starts(excl + 1, s.l);
    // Random order means that a run cut off by the deadline has covered diagonals scattered over
    // the matrix instead of only those near the exclusion zone.
    std::shuffle(order.begin(), order.end(), rng);
    run_diagonals(s, order, excl + 1, threads, timed, deadline, best);
    apply_constants(s, best);
}

// Gives flat windows, and windows whose best match is a flat one, their fixed scores of 1 or 0.5.
// The smallest admissible index is chosen as partner, found by lookups rather than by scanning all
// pairs.
void apply_constants(const Series& s, Best& best) {
    if (s.constant_pos.empty()) return;
    const std::size_t excl = exclusion_zone(s.m), l = s.l;
    const auto& cp = s.constant_pos;
    // next_free[p]: first non-constant position >= p (l when none)
    std::vector<std::int64_t> next_free(l + 1, (std::int64_t)l);
    // Filled from the back so that each flat position copies its right neighbour's answer. Flags
    // 1, 1, 0, 1 give 2, 2, 2, 4, where 4 equals l and means none.
    for (std::size_t p = l; p-- > 0;) next_free[p] = s.constant[p] ? next_free[p + 1] : (std::int64_t)p;
    auto first_outside = [&](std::size_t i, bool want_constant) -> std::int64_t {
        // smallest admissible position of the wanted kind, or -1
        std::int64_t lo = (std::int64_t)i - (std::int64_t)excl;  // admissible below lo
        std::size_t hi = i + excl + 1;                           // and from hi on
        if (want_constant) {
            // The list is ascending, so if its first entry is not below lo, no flat window is
            // admissible on the left. lo is signed: near the start it is negative and nothing
            // qualifies. With excl = 3 and i = 5, lo is 2 and hi is 9.
            if (cp.front() < lo) return cp.front();
            auto it = std::lower_bound(cp.begin(), cp.end(), (std::int64_t)hi);
            return it == cp.end() ? -1 : *it;
        }
        if (next_free[0] < lo) return next_free[0];
        if (hi >= l) return -1;
        return next_free[hi] < (std::int64_t)l ? next_free[hi] : -1;
    };
    for (std::size_t i = 0; i < l; ++i) {
        double r;
        std::int64_t j;
        if (s.constant[i]) {
            j = first_outside(i, true);
            r = 1.0;
            if (j < 0) {
                // Only when no flat partner is admissible does a flat window settle for a varying
                // one.
                j = first_outside(i, false);
                r = 0.5;
            }
        } else {
            j = first_outside(i, true);
            r = 0.5;
        }
        // A varying window keeps a real match of 0.5 or better; a flat one has at most 0 from the
        // walks and takes the score found here.
        if (j >= 0 && r > best.rho[i]) {
            best.rho[i] = r;
            best.idx[i] = j;
        }
    }
}

// Distance between z-normalised windows: d = sqrt(2m(1 - r)). For m = 50 and r = 0.98 this is
// sqrt(2), about 1.41; a score of 0.5 gives sqrt(m).
void to_distances(const Series& s, const Best& best, double* P, std::int64_t* I) {
    const double twom = 2.0 * (double)s.m;
    for (std::size_t i = 0; i < s.l; ++i) {
        I[i] = best.idx[i];
        if (best.idx[i] < 0) {
            // Windows without a partner get infinity, which discords and motifs filter out.
            P[i] = std::numeric_limits<double>::infinity();
            continue;
        }
        // Rounding can lift r slightly above 1, so it is capped. Squared distances below 1e-14
        // become 0, so that identical windows do not show a tiny distance.
        double d2 = std::fabs(twom * (1.0 - std::min(best.rho[i], 1.0)));
        P[i] = d2 < 1e-14 ? 0.0 : std::sqrt(d2);
    }
}

// Greedy pick of the windows with the largest distance, each more than excl away from those
// already taken. With P = 3, 5, 4, 1, excl = 1 and k = 2, it takes 1, rejects 2 and 0 as too
// close, then takes 3.
std::vector<std::int64_t> discords(const double* P, std::size_t l, double excl, std::int64_t k) {
    std::vector<std::int64_t> order, out;
    if (k <= 0) return out;
    for (std::size_t i = 0; i < l; ++i)
        if (std::isfinite(P[i])) order.push_back((std::int64_t)i);
    // The stable sort lets the earlier window win among equal distances.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return P[a] > P[b]; });
    for (std::int64_t i : order) {
        bool clear = true;
        for (std::int64_t j : out)
            if (std::fabs((double)(i - j)) <= excl) {
                clear = false;
                break;
            }
        if (clear) {
            out.push_back(i);
            if ((std::int64_t)out.size() == k) break;
        }
    }
    return out;
}

// Goes through the windows from the closest match up. Each pair with neither member claimed yet
// seeds a group, which then collects further windows near i. A negative excl selects the default
// zone, and a negative n_neighbors sets no bound on the extra members.
Motifs motifs(const Series& s, const double* P, const std::int64_t* I, std::int64_t max_motifs, double radius,
              std::int64_t n_neighbors, std::int64_t excl) {
    Motifs out;
    const std::size_t l = s.l;
    if (excl < 0) excl = (std::int64_t)exclusion_zone(s.m);
    std::vector<unsigned char> used(l, 0);
    auto claim = [&](std::int64_t p) {
        // Clipped to valid windows: with excl = 3, claiming position 1 marks 0 to 4.
        std::int64_t lo = std::max<std::int64_t>(0, p - excl),
                     hi = std::min<std::int64_t>((std::int64_t)l - 1, p + excl);
        for (std::int64_t q = lo; q <= hi; ++q) used[q] = 1;
    };
    std::vector<std::int64_t> order;
    for (std::size_t i = 0; i < l; ++i)
        if (std::isfinite(P[i]) && I[i] >= 0 && I[i] < (std::int64_t)l) order.push_back((std::int64_t)i);
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return P[a] < P[b]; });
    std::vector<double> dist(l);
    const double twom = 2.0 * (double)s.m;
    for (std::int64_t i : order) {
        if ((std::int64_t)out.groups.size() >= max_motifs) break;
        std::int64_t j = I[i];
        if (used[i] || used[j]) continue;
        std::vector<std::int64_t> members{i, j};
        correlation_row(s, (std::size_t)i, dist.data());
        for (std::size_t p = 0; p < l; ++p) {
            double d2 = std::fabs(twom * (1.0 - std::min(dist[p], 1.0)));
            dist[p] = d2 < 1e-14 ? 0.0 : std::sqrt(d2);
        }
        // Scales with the pair's own distance, so a perfect pair with P[i] = 0 admits only windows
        // at distance 0.
        const double limit = radius * P[i];
        std::vector<std::int64_t> cand;
        for (std::size_t p = 0; p < l; ++p)
            if (!used[p] && dist[p] <= limit) cand.push_back((std::int64_t)p);
        std::stable_sort(cand.begin(), cand.end(), [&](std::int64_t a, std::int64_t b) { return dist[a] < dist[b]; });
        std::int64_t extra = 0;
        // Nearest candidates come first, so the n_neighbors bound keeps the closest ones. i and j
        // may be in the list themselves, but the distance test against the members drops them.
        for (std::int64_t p : cand) {
            if (n_neighbors >= 0 && extra >= n_neighbors) break;
            bool trivial = false;
            for (std::int64_t q : members)
                if (std::llabs(p - q) <= excl) {
                    trivial = true;
                    break;
                }
            if (trivial) continue;
            members.push_back(p);
            ++extra;
        }
        // Claimed only once the group is complete: `used` separates groups from one another, while
        // the test above separates members within one group.
        for (std::int64_t q : members) claim(q);
        out.groups.push_back(std::move(members));
        out.distances.push_back(P[i]);
    }
    return out;
}

// Counts how many arcs from a window to its nearest neighbour pass over each position and divides
// by the count expected without structure. Low values hint at a change of regime, since few
// matches cross it.
void fluss(const std::int64_t* I, std::size_t l, std::int64_t m, double* cac) {
    std::vector<std::int64_t> mark(l + 1, 0);
    for (std::size_t i = 0; i < l; ++i) {
        std::int64_t j = I[i];
        if (j < 0 || j >= (std::int64_t)l) continue;
        std::size_t a = std::min<std::size_t>(i, (std::size_t)j), b = std::max<std::size_t>(i, (std::size_t)j);
        // Difference array: an arc between 2 and 5 adds 1 at 2 and takes it off at 5, so the
        // running sum below counts it at 2, 3 and 4. Invalid neighbours were skipped above.
        mark[a] += 1;
        mark[b] -= 1;
    }
    std::int64_t arcs = 0;
    for (std::size_t i = 0; i < l; ++i) {
        arcs += mark[i];
        // A parabola that is 0 at the start and highest in the middle: for l = 100 it is 50 at i =
        // 50. Where it is 0, the result is set to 1 instead of dividing.
        double ideal = 2.0 * (double)i * (double)(l - i) / (double)l;
        cac[i] = ideal > 0 ? std::min((double)arcs / ideal, 1.0) : 1.0;
    }
    if (m > 0) {
        // Few arcs can cross positions near the ends, so low values there say little and are set
        // to 1. With m = 8 that is 40 positions on each side; a series of at most 5 * m windows
        // becomes 1 throughout.
        std::size_t edge = (std::size_t)std::min<std::int64_t>((std::int64_t)l, 5 * m);
        for (std::size_t i = 0; i < edge; ++i) {
            cac[i] = 1.0;
            cac[l - 1 - i] = 1.0;
        }
    }
}

}  // namespace velora::mprofile
