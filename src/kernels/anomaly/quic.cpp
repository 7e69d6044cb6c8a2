#include "kernels/anomaly/quic.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace velora::anomaly {

namespace {

#define VELORA_TRY(expr)                   \
    do {                                   \
        const Status st_ = (expr);         \
        if (st_ != Status::ok) return st_; \
    } while (0)

inline double soft_threshold(double z, double r) {
    // sign(z) * max(|z| - r, 0), NaN propagating as numpy does
    const double m = std::fabs(z) - r;
    const double mx = std::isnan(m) ? m : (std::isgreater(m, 0.0) ? m : 0.0);
    const double s = std::isnan(z) ? z : static_cast<double>((z > 0) - (z < 0));
    return s * mx;
}

// sum_k a[k] * b[k], with independent partial sums.
inline double contiguous_dot(const double* __restrict a, const double* __restrict b, int n) {
    double s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int k = 0;
    for (; k + 8 <= n; k += 8)
        for (int r = 0; r < 8; ++r) s[r] += a[k + r] * b[k + r];
    for (; k < n; ++k) s[0] += a[k] * b[k];
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// printf's "% w.pe" / "%.pe" with Python's spelling of NaN (no sign).
std::string fmt_e(const char* format, double v) {
    char buf[64];
    if (std::isnan(v)) v = std::fabs(v);
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

}  // namespace

double quic_objective(const double* S, const double* P, int n, const double* L, double lambda, FpWatch& fp) {
    CMapM s(S, n, n), p(P, n, n);
    double cost = p.cwiseProduct(s.transpose()).sum();
    if (L == nullptr) {
        cost -= fast_logdet(P, n, fp);
    } else {
        CMapM l(L, n, n);
        cost -= 2.0 * l.diagonal().array().log().sum();
    }
    cost += lambda * p.cwiseAbs().sum();
    return cost;
}

namespace {

// A free pair of the upper triangle with what its coordinate step needs, and
// what tells whether an entry held at zero by the threshold must stay there.
struct FreePair {
    int i, j;
    double a;      // curvature W_ij^2 (+ W_ii W_jj off the diagonal)
    double g;      // S_ij - W_ij
    double x;      // X_ij
    double k;      // 2 max_l |W_li| max_l |W_lj|: |change of b| <= k |mu| for any step mu
    double seen;   // total |mu| of the call when b was last computed
    double slack;  // lambda - |b| then, when X_ij + D_ij was left at 0; otherwise -1
};

// One coordinate-descent sweep.  UT = (D W)^T is kept row-major, so the inner
// product of b reads two contiguous rows (column i of W from WT, column j of
// D W from UT); the rarer updates of D W write two of its rows, which are
// columns of UT.
//
// An entry at X_ij + D_ij == 0 stays there exactly when |b| <= lambda (then
// soft(-b/a, lambda/a) is 0 and mu is 0).  A step mu of any pair moves b_ij by
// at most k_ij |mu|, so while the steps taken since b_ij was computed cannot
// have closed its slack (rounding of both dot products included), the visit
// is skipped: it would compute mu == 0 and change nothing.
//
// Returns the largest |mu| of the sweep and raises `scale` to the largest
// |X_ij| or |X_ij + D_ij| it met (NaN steps make the result NaN).  `moved`
// accumulates |mu| over the call.
__attribute__((always_inline)) inline double sweep_body(FreePair* pairs, std::size_t m, const double* __restrict WT,
                                                        const double* __restrict W, double* __restrict UT,
                                                        double* __restrict D, int n, double lambda, bool finite_w,
                                                        double& scale, double& moved) {
    const Eigen::Index N = n;
    // bound on the rounding of two dot products of length n, relative to the sum of |terms|
    const double rounding = 4.0 * (n + 2) * std::numeric_limits<double>::epsilon();
    double change = 0.0;
    for (std::size_t t = 0; t < m; ++t) {
        FreePair& f = pairs[t];
        if (f.slack > 0.0) {
            // |terms of b| <= |g| + max|W_.i| ||(D W)_.j||_1 <= |g| + k moved
            const double drift = (moved - f.seen) * f.k;
            const double noise = rounding * (moved * f.k + std::fabs(f.g) + lambda);
            if (drift + noise < f.slack) {
                scale = std::fabs(f.x) > scale ? std::fabs(f.x) : scale;
                continue;
            }
        }
        const int i = f.i, j = f.j;
        // b = S_ij - W_ij + (W D W)_ij = S_ij - W_ij + sum_k W_ki (D W)_kj
        const double b = f.g + contiguous_dot(WT + i * N, UT + j * N, n);
        const double c = f.x + D[i * N + j];
        // mu = -c + soft(c - b/a, lambda/a); D_ij is set to its new value
        // (z - X_ij) directly so that a thresholded entry gives X + D == 0
        // exactly instead of a rounding residue.
        const double z = soft_threshold(c - b / f.a, lambda / f.a);
        const double target = z - f.x;
        const double mu = target - D[i * N + j];
        // One coordinate of the symmetric direction: the diagonal moves once.
        D[i * N + j] = target;
        if (j != i) D[j * N + i] = target;
        const double step = std::fabs(mu), size = std::fmax(std::fabs(z), std::fabs(f.x));
        change = (step > change || std::isnan(step)) ? step : change;
        scale = size > scale ? size : scale;
        f.seen = moved;
        f.slack = (z == 0.0 && finite_w) ? lambda - std::fabs(b) : -1.0;
        moved += step;
        // A coordinate that stays where it is (typically an entry held at zero by
        // the threshold) leaves D W unchanged; W is finite here, so skipping the
        // update is exact.
        if (mu == 0.0 && finite_w) continue;
        // (D W)_i. += mu W_j.  and  (D W)_j. += mu W_i., in one walk down the rows of UT
        const double* __restrict wj = W + j * N;
        if (i != j) {
            const double* __restrict wi = W + i * N;
            for (int l = 0; l < n; ++l) {
                double* row = UT + l * N;
                row[i] += mu * wj[l];
                row[j] += mu * wi[l];
            }
        } else {
            for (int l = 0; l < n; ++l) UT[l * N + i] += mu * wj[l];
        }
    }
    return change;
}

double sweep_generic(FreePair* p, std::size_t m, const double* WT, const double* W, double* U, double* D, int n,
                     double lambda, bool finite_w, double& scale, double& moved) {
    return sweep_body(p, m, WT, W, U, D, n, lambda, finite_w, scale, moved);
}

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
__attribute__((target("avx2,fma"))) double sweep_avx2(FreePair* p, std::size_t m, const double* WT, const double* W,
                                                      double* U, double* D, int n, double lambda, bool finite_w,
                                                      double& scale, double& moved) {
    return sweep_body(p, m, WT, W, U, D, n, lambda, finite_w, scale, moved);
}

bool has_avx2() {
    static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    return yes;
}
#endif

}  // namespace

Status quic_newton_direction(const double* Xp, const double* Wp, const double* Sp, int n, long sweeps, double lambda,
                             double inner_tol, double* Dp, FpWatch& fp, kernels::Interrupt& interrupt) {
    CMapM X(Xp, n, n), W(Wp, n, n), S(Sp, n, n);
    MapM D(Dp, n, n);
    D.setZero();
    if (sweeps <= 0 || n == 0) return Status::ok;
    const Mat G = S - W;
    const Vec colmax = W.cwiseAbs().colwise().maxCoeff().transpose();
    // Free pairs of the upper triangle, row-major: a large gradient or a non-zero entry.
    std::vector<FreePair> free;
    for (int i = 0; i < n; ++i)
        for (int j = i; j < n; ++j)
            if (std::isgreater(std::fabs(G(i, j)), lambda - inner_tol) || X(i, j) != 0.0) {
                double a = W(i, j) * W(i, j);
                if (i != j) a += W(i, i) * W(j, j);
                free.push_back({i, j, a, S(i, j) - W(i, j), X(i, j), 2.0 * colmax(i) * colmax(j), 0.0, -1.0});
            }
    const Mat WT = W.transpose();
    const bool finite_w = W.allFinite();
    Mat U = Mat::Zero(n, n);
    auto sweep = sweep_generic;
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    if (has_avx2()) sweep = sweep_avx2;
#endif
    double moved = 0.0;
    for (long s = 0; s < sweeps; ++s) {
        double scale = 0.0;
        const double change =
            sweep(free.data(), free.size(), WT.data(), W.data(), U.data(), D.data(), n, lambda, finite_w, scale, moved);
        if (fp.check()) return Status::float_error;
        // Converged: the coordinate steps have fallen to the rounding level of the
        // iterate X + D, where further sweeps only trade units in the last place.
        if (change <= kSweepTolerance * scale) break;
        interrupt.check();
    }
    return Status::ok;
}

Status quic_armijo(const double* Sp, const double* Xp, const double* Wp, const double* Dp, int n, double current_cost,
                   double lambda, double beta, double sigma, const Printer& report, double* newXp, double* newWp,
                   double* Lp, ArmijoResult& res, FpWatch& fp) {
    CMapM S(Sp, n, n), X(Xp, n, n), W(Wp, n, n), D(Dp, n, n);
    MapM newX(newXp, n, n), newW(newWp, n, n), L(Lp, n, n);
    const double l1 = X.cwiseAbs().sum();
    // Predicted change of the full step: <S - W, D> + lambda ||X + D||_1 - lambda ||X||_1
    const double delta = (S - W).cwiseProduct(D.transpose()).sum() + lambda * (X + D).cwiseAbs().sum() - lambda * l1;
    if (fp.check()) return Status::float_error;
    res.capped = true;
    for (int k = 0; k < kArmijoMaxTrials; ++k) {
        const double alpha = std::pow(beta, static_cast<double>(k));
        newX = X + alpha * D;
        const Status st = cholesky(newX.data(), n, L.data(), fp);
        if (st == Status::not_pos_def) {
            if (report) {
                FpWatch::Shield quiet(fp);
                report(std::string("error: ") + linalg_message(st));
            }
            if (fp.check()) return Status::float_error;
            continue;
        }
        if (!(L.diagonal().array() > 0.0).all()) continue;
        const double cost = quic_objective(Sp, newX.data(), n, L.data(), lambda, fp);
        const bool pass = std::islessequal(cost, current_cost + alpha * sigma * delta);
        if (fp.check()) return Status::float_error;
        if (pass) {
            res.cost = cost;
            res.capped = false;
            break;
        }
    }
    if (res.capped) {
        // No acceptable step: stay where we are.
        newX = X;
        res.cost = current_cost;
        VELORA_TRY(cholesky(newX.data(), n, L.data(), fp));
    }
    // W = L^-T L^-1, from the factor of the accepted point.
    {
        FpWatch::Shield shield(fp);
        Mat Linv = Mat::Identity(n, n);
        L.triangularView<Eigen::Lower>().solveInPlace(Linv);
        newW.setZero();
        newW.selfadjointView<Eigen::Lower>().rankUpdate(Linv.transpose());
        newW.triangularView<Eigen::StrictlyUpper>() = newW.transpose();
    }
    return Status::ok;
}

std::string quic_progress_line(long iteration, double cost, double diff) {
    char head[64];
    std::snprintf(head, sizeof head, "[graph_quic] Iteration % 3ld, cost ", iteration);
    return std::string(head) + fmt_e("% 3.2e", cost) + ", difference " + fmt_e("%.3e", diff);
}

Status quic_solve(const double* Sp, const double* cov_init, int n, const QuicSettings& cfg, const Printer& print,
                  const Printer& report, double* Pp, double* Cp, QuicResult& res, FpWatch& fp,
                  kernels::Interrupt& interrupt) {
    CMapM S(Sp, n, n);
    MapM P(Pp, n, n), C(Cp, n, n);
    C = CMapM(cov_init ? cov_init : Sp, n, n);
    C *= 0.95;
    C.diagonal() = S.diagonal();
    // A constant column has no variance, and the start would be singular; the penalty also
    // holds the diagonal, so the minimiser stays finite: that coordinate starts where the
    // diagonal-only problem puts it, variance lambda (precision 1 / lambda).
    for (int i = 0; i < n; ++i)
        if (S(i, i) == 0.0) C(i, i) = cfg.lambda;
    VELORA_TRY(inv(C.data(), n, P.data(), fp));
    // The LU inverse is symmetric only up to rounding; every later step adds a
    // symmetric direction, so an exactly symmetric start keeps the iterate
    // symmetric and lets thresholded entries reach exact zeros.
    {
        Mat sym = 0.5 * (P + P.transpose());
        P = sym;
    }
    double cost = quic_objective(Sp, P.data(), n, nullptr, cfg.lambda, fp);
    if (fp.check()) return Status::float_error;
    res.costs.assign(1, cost);
    res.n_iter = -1;
    Mat D(n, n), nextP(n, n), nextC(n, n), L(n, n);
    for (long it = 0; it < cfg.max_iter; ++it) {
        res.n_iter = it;
        VELORA_TRY(quic_newton_direction(P.data(), C.data(), Sp, n, cfg.max_newton_iter, cfg.lambda, cfg.inner_tol,
                                         D.data(), fp, interrupt));
        ArmijoResult step;
        VELORA_TRY(quic_armijo(Sp, P.data(), C.data(), D.data(), n, cost, cfg.lambda, cfg.beta, cfg.sigma, report,
                               nextP.data(), nextC.data(), L.data(), step, fp));
        P = nextP;
        C = nextC;
        cost = step.cost;
        if (step.capped) ++res.capped_steps;
        res.costs.push_back(cost);
        const double diff = cost - res.costs[it];
        if (fp.check()) return Status::float_error;
        if (cfg.verbose && print) {
            FpWatch::Shield quiet(fp);
            print(quic_progress_line(it, cost, diff));
        }
        if (std::isless(std::fabs(diff), cfg.tol * std::fabs(cost))) break;
        interrupt.check();
    }
    return Status::ok;
}

}  // namespace velora::anomaly
