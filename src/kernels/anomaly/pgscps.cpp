/*
 * Fits a sparse positive definite matrix by repeated projected steps, raising the allowed number
 * of entries level by level. Each level starts from the previous result. One outer iteration
 * computes the gradient and the symmetrised inverse, merges three candidate supports, solves a
 * quadratic model on them by conjugate gradients, and backtracks along the step found, with the
 * negative gradient as fallback. The line search projects each trial before judging it, so an
 * accepted point already meets the budget. Any status other than ok ends the whole run at once,
 * and floating-point flags are checked between steps.
 */
#include "kernels/anomaly/pgscps.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velora::anomaly {

namespace {

#define VELORA_TRY(expr)                   \
    do {                                   \
        const Status st_ = (expr);         \
        if (st_ != Status::ok) return st_; \
    } while (0)

// Restricted Hessian product y_t = (W mat(v) W)_{a_t b_t} for a sorted support.
// mat(v) only has entries on the support, so M = mat(v) W touches the rows of
// the support and each requested entry of W M sums over those rows only.
class RestrictedHessian {
  public:
    // Keeps a reference to the support, which must outlive this object. Each row that occurs in it
    // is recorded once in rows_.
    RestrictedHessian(const std::vector<int64_t>& sup, const double* W, int n)
        : sup_(sup), W_(W, n, n), n_(n), M_(Mat::Zero(n, n)), used_(n, 0) {
        for (int64_t p : sup_) {
            const int i = static_cast<int>(p / n);
            if (!used_[i]) {
                used_[i] = 1;
                rows_.push_back(i);
            }
        }
        std::sort(rows_.begin(), rows_.end());
    }

    void apply(const Vec& v, Vec& y) {
        // Only support rows are ever written or read, so clearing these is enough; the others stay
        // zero from construction.
        for (int i : rows_) M_.row(i).setZero();
        for (size_t t = 0; t < sup_.size(); ++t) {
            const int i = static_cast<int>(sup_[t] / n_), j = static_cast<int>(sup_[t] % n_);
            M_.row(i) += v[t] * W_.row(j);
        }
        for (size_t t = 0; t < sup_.size(); ++t) {
            const int a = static_cast<int>(sup_[t] / n_), b = static_cast<int>(sup_[t] % n_);
            double s = 0.0;
            for (int k : rows_) s += W_(a, k) * M_(k, b);
            y[t] = s;
        }
    }

  private:
    const std::vector<int64_t>& sup_;
    CMapM W_;
    int n_;
    Mat M_;
    std::vector<char> used_;
    std::vector<int> rows_;
};

// Comparisons that may meet NaN use the quiet forms (std::isless ...): an
// ordered comparison with NaN raises the invalid flag, which numpy's own
// comparisons do not.

// numpy's max: NaN wins.
double nan_max(double a, double b) {
    if (std::isnan(a) || std::isnan(b)) return std::nan("");
    return a > b ? a : b;
}

std::vector<int64_t> sorted_unique(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

}  // namespace

// When det X is not positive, fast_logdet gives -inf and a finite trace makes the result +inf,
// which the line search rejects like any other increase.
double pg_objective(const double* S, const double* X, int n, double reg, FpWatch& fp) {
    CMapM s(S, n, n), x(X, n, n);
    // tr(S X) = sum_ij S_ij X_ji
    const double tr = s.cwiseProduct(x.transpose()).sum();
    const double ld = fast_logdet(X, n, fp);
    const double fro = x.squaredNorm();
    return tr - ld + 0.5 * reg * fro;
}

Status pg_objective_g(const double* S, const double* X, int n, double reg, double* grad, double* invX, FpWatch& fp) {
    VELORA_TRY(inv(X, n, invX, fp));
    MapM w(invX, n, n);
    // The average needs its own matrix: writing into w while reading its transpose would mix old
    // and new entries.
    Mat sym = 0.5 * (w + w.transpose());
    w = sym;
    MapM(grad, n, n) = CMapM(S, n, n) - w + reg * CMapM(X, n, n);
    return Status::ok;
}

// Diagonal positions rank with magnitude 0 but still count as positions. For n = 2, X = [5, -3; 1,
// 4] and s = 1, the magnitudes are 0, 3, 1, 0, the support is {1} and A = [5, -3; 0, 4]. A NaN s
// fails both comparisons and keeps everything.
void l0_projection(const double* X, int n, double s, double* A, std::vector<int64_t>& support) {
    const int64_t N = static_cast<int64_t>(n) * n;
    int64_t k;
    if (std::islessequal(s, 0.0))
        k = 0;
    else if (std::isless(s, static_cast<double>(N)))
        k = static_cast<int64_t>(std::ceil(s));
    else
        k = N;

    std::vector<double> mag(N);
    for (int64_t p = 0; p < N; ++p) mag[p] = (p / n == p % n) ? 0.0 : std::fabs(X[p]);
    // Ascending magnitude, NaN last, ties by position: the order of a stable sort.
    auto less = [&](int64_t a, int64_t b) {
        // The sorting calls need a strict weak ordering, which a plain < on NaN would break.
        // Magnitudes are compared only when neither is NaN, so the invalid flag stays down.
        const double ma = mag[a], mb = mag[b];
        const bool na = std::isnan(ma), nb = std::isnan(mb);
        if (na != nb) return nb;
        if (!na && ma != mb) return ma < mb;
        return a < b;
    };
    std::vector<int64_t> idx(N);
    std::iota(idx.begin(), idx.end(), int64_t{0});
    const auto cut = idx.begin() + (N - k);
    // Moves the k largest behind the cut in linear time, so that only those need sorting.
    if (k > 0 && k < N) std::nth_element(idx.begin(), cut, idx.end(), less);
    std::sort(cut, idx.end(), less);
    support.assign(cut, idx.end());

    // A is cleared before X is read, so the two buffers must not overlap.
    std::fill(A, A + N, 0.0);
    for (int64_t p : support) A[p] = (p / n == p % n) ? 0.0 : X[p];
    for (int i = 0; i < n; ++i) A[static_cast<int64_t>(i) * n + i] += X[static_cast<int64_t>(i) * n + i];
}

Status pg_cg(const std::vector<int64_t>& support, const double* W, const double* G, int n, double reg, long K,
             double eps_r, double* D, double& q, FpWatch& fp) {
    const int64_t N = static_cast<int64_t>(n) * n;
    const std::vector<int64_t> sup = sorted_unique(support);
    const Eigen::Index m = static_cast<Eigen::Index>(sup.size());
    RestrictedHessian H(sup, W, n);

    Vec g(m), x = Vec::Zero(m), r(m), p(m), y(m), rn(m);
    for (Eigen::Index t = 0; t < m; ++t) g[t] = G[sup[t]];
    // With x = 0 the residual of H(x) = -g is simply -g, and it serves as the first direction.
    r = -1.0 * g;
    p = r;
    // Largest residual component over all n^2 positions: those off the support are 0.
    auto max_r = [&](const Vec& v) {
        double mx = (m < N) ? 0.0 : -std::numeric_limits<double>::infinity();
        for (Eigen::Index t = 0; t < m; ++t) mx = nan_max(mx, v[t]);
        return mx;
    };
    // The loop bound is inclusive, so up to kmax + 1 steps are made: K = 10 allows 11 when n^2 is
    // at least 10. A NaN residual also ends the loop, because isgreater is then false.
    const long kmax = std::min<long>(static_cast<long>(std::min<int64_t>(N, 1L << 62)), K);
    long k = 0;
    while (k <= kmax && std::isgreater(max_r(r), eps_r)) {
        H.apply(p, y);
        // apply() gives only the W mat(p) W part; the ridge term is added here.
        y += reg * p;
        const double rtr = r.dot(r);
        const double qty = p.dot(y);
        const double alpha = rtr / qty;
        x += alpha * p;
        rn = r - alpha * y;
        const double beta = rn.dot(rn) / rtr;
        p = rn + beta * p;
        r = rn;
        ++k;
        if (fp.check()) return Status::float_error;
    }

    std::fill(D, D + N, 0.0);
    for (Eigen::Index t = 0; t < m; ++t) D[sup[t]] = x[t];
    // q = g.x + 0.5 tr(D P(W D W)) + 0.5 reg ||D||^2, with tr(D M) = sum M_ij D_ji
    H.apply(x, y);
    // Both y and D vanish off the support, so a sum over the support is the full trace. D is read
    // at the mirrored position, which is 0 if the support lacks it.
    double tr = 0.0;
    for (Eigen::Index t = 0; t < m; ++t) {
        const int64_t i = sup[t] / n, j = sup[t] % n;
        tr += y[t] * D[j * n + i];
    }
    q = g.dot(x) + 0.5 * tr + 0.5 * reg * x.squaredNorm();
    if (fp.check()) return Status::float_error;
    return Status::ok;
}

Status pg_line_search(const double* S, const double* X, const double* D, double q, double f, int n, double sparsity,
                      double reg, double eta, double alpha_min, double gamma, double* Xnew, LineSearchResult& res,
                      FpWatch& fp, kernels::Interrupt& interrupt) {
    // Written as a negated test so that a NaN alpha_min is turned away as well.
    if (!std::isgreater(1.0, alpha_min)) return Status::unbound;
    Mat T(n, n), L(n, n);
    CMapM x(X, n, n), d(D, n, n);
    double alpha = 1.0;
    bool accepted = false, stalled = false;
    res.shrunk = false;
    // A rejected step shrinks by gamma.  A step that no longer changes (gamma >= 1, or a
    // subnormal step that rounds back to itself) would repeat the same rejected trial for
    // ever: the search gives up there, with a step at or below alpha_min.
    auto shrink = [&] {
        // With gamma = 0.5 and alpha_min = 1e-4 the last trial uses 2^-13, about 1.22e-4; the next
        // halving, about 6.1e-5, ends the search after 14 trials.
        const double next = gamma * alpha;
        res.shrunk = true;
        stalled = !(std::fabs(next) < std::fabs(alpha));
        alpha = stalled ? std::fmin(next, alpha_min) : next;
    };
    while (!accepted && !stalled && std::isgreater(alpha, alpha_min)) {
        interrupt.check();
        T = x + alpha * d;
        l0_projection(T.data(), n, sparsity, Xnew, res.support);
        res.fnew = pg_objective(S, Xnew, n, reg, fp);
        const bool decrease = std::isless(res.fnew - f, eta * q);
        if (fp.check()) return Status::float_error;
        if (!decrease) {
            shrink();
            continue;
        }
        // A positive determinant does not prove definiteness: diag(-1, -1) has determinant 1. The
        // factorization settles it, and pivots at or below 1e-12 are refused too.
        if (cholesky(Xnew, n, L.data(), fp) == Status::ok && (L.diagonal().array() > 1e-12).all()) {
            accepted = true;
        } else {
            shrink();
        }
        if (fp.check()) return Status::float_error;
    }
    // After a failed search fnew, support and Xnew still describe the last rejected trial, so
    // callers must compare alpha with alpha_min before using them.
    res.alpha = alpha;
    return Status::ok;
}

Status pg_orthant(const double* X0, const double* S, int n, double sparsity, const OrthantSettings& cfg,
                  const Printer& print, double* Xout, double& f, FpWatch& fp, kernels::Interrupt& interrupt) {
    const int64_t N = static_cast<int64_t>(n) * n;
    // The budget counts the diagonal while the projection does not, hence the subtraction, with n
    // + 2 as a floor. For n = 10, a budget of 30 gives 20 and a budget of 15 gives 12.
    const double b = std::max(static_cast<double>(n) + 2.0, sparsity - n);
    MapM X(Xout, n, n);
    std::vector<int64_t> old_support, grad_support, sd_support, work;
    l0_projection(X0, n, b, X.data(), old_support);

    double re = 0, im = 0;
    VELORA_TRY(min_eigenvalue(X.data(), n, re, im, fp));
    if (re < 0 || (re == 0 && im <= 0)) {
        if (print) {
            FpWatch::Shield quiet(fp);
            print("Correcting spectrum.");
        }
        // Lifts the spectrum just above zero: a symmetric start with smallest eigenvalue -0.5 and
        // eps_outer = 1e-4 is shifted by 0.5001, which leaves 0.0001.
        X.diagonal().array() += std::hypot(re, im) + cfg.eps_outer;
    }
    f = pg_objective(S, X.data(), n, cfg.reg, fp);
    if (fp.check()) return Status::float_error;

    Mat grad(n, n), invX(n, n), sd(n, n), D(n, n), Xnew(n, n), scratch(n, n);
    Mat neg_grad(n, n);
    long itr = 1;
    bool stop = false;
    while (!stop) {
        interrupt.check();
        VELORA_TRY(pg_objective_g(S, X.data(), n, cfg.reg, grad.data(), invX.data(), fp));
        // Only the positions matter here; the projected gradient in scratch is overwritten next.
        l0_projection(grad.data(), n, b, scratch.data(), grad_support);
        sd = X - grad;
        scratch = 0.5 * (sd + sd.transpose());
        sd = scratch;
        l0_projection(sd.data(), n, b, scratch.data(), sd_support);
        // The lists may overlap and are in no common order; pg_cg sorts them and drops duplicates.
        work = sd_support;
        work.insert(work.end(), old_support.begin(), old_support.end());
        work.insert(work.end(), grad_support.begin(), grad_support.end());
        double q = 0.0;
        VELORA_TRY(pg_cg(work, invX.data(), grad.data(), n, cfg.reg, 10, cfg.eps_cg, D.data(), q, fp));
        scratch = 0.5 * (D + D.transpose());
        D = scratch;
        if (fp.check()) return Status::float_error;

        LineSearchResult ls;
        VELORA_TRY(pg_line_search(S, X.data(), D.data(), q, f, n, b, cfg.reg, cfg.eta, cfg.alpha_min, cfg.gamma,
                                  Xnew.data(), ls, fp, interrupt));
        const double alpha = ls.alpha;
        bool stop_quad;
        if (itr >= cfg.outer_maxiter) {
            stop = true;
            stop_quad = false;
        } else {
            stop_quad = std::isless(std::fabs(q), cfg.eps_outer);
        }
        double alpha2 = 1.0;
        // Fallback along the negative gradient. With q and eta both 0 any strict decrease passes,
        // and Xnew is overwritten by this search.
        if (stop_quad || (!stop && std::islessequal(alpha, cfg.alpha_min))) {
            neg_grad = -grad;
            LineSearchResult sd_ls;
            VELORA_TRY(pg_line_search(S, X.data(), neg_grad.data(), 0.0, f, n, b, cfg.reg, 0.0, cfg.alpha_min,
                                      cfg.gamma, Xnew.data(), sd_ls, fp, interrupt));
            alpha2 = sd_ls.alpha;
            ls.fnew = sd_ls.fnew;
            ls.support = std::move(sd_ls.support);
        }
        if (std::islessequal(alpha, cfg.alpha_min) && std::islessequal(alpha2, cfg.alpha_min)) {
            stop = true;
        } else if (std::isless(std::fabs(f - ls.fnew), cfg.eps_outer) && itr > 1) {
            stop = true;
        }
        // alpha2 is still 1 when no fallback ran. If the fallback failed, X, f and old_support
        // keep their previous values.
        if (std::isgreater(alpha2, cfg.alpha_min)) {
            // The projection may keep (i, j) without (j, i), for instance when the count is odd,
            // so symmetry is restored by averaging.
            X = (Xnew + Xnew.transpose()) / 2;
            f = ls.fnew;
            old_support = std::move(ls.support);
        }
        if (fp.check()) return Status::float_error;
        ++itr;
    }
    (void)N;
    return Status::ok;
}

// For n = 10, sparsity = 30 and num_runs = 4 the step is 5 and the levels are 10, 15, 20, 25, 30.
// Zero runs leave only n, and a negative count gives an empty list.
std::vector<double> homotopy_levels(int n, double sparsity, long num_runs) {
    const long num = num_runs + 1;
    std::vector<double> y;
    if (num <= 0) return y;
    const double start = n, delta = sparsity - start;
    const long div = num - 1;
    y.resize(num);
    if (div > 0) {
        const double step = delta / static_cast<double>(div);
        for (long i = 0; i < num; ++i)
            y[i] = (step == 0) ? static_cast<double>(i) / div * delta + start : static_cast<double>(i) * step + start;
        // Pins the last level to the exact target, which i * step + start may miss by rounding.
        y[num - 1] = sparsity;
    } else {
        y[0] = 0.0 * delta + start;
    }
    return y;
}

Status pg_homotopy(const double* S, int n, double sparsity, double reg, long num_runs, double eps_weak,
                   double eps_strong, const Printer& print, double* Xout, double& f, FpWatch& fp,
                   kernels::Interrupt& interrupt) {
    Mat X = Mat::Identity(n, n), next(n, n);
    double eps = eps_weak;
    const std::vector<double> levels = homotopy_levels(n, sparsity, num_runs);
    if (levels.empty()) return Status::unbound;
    for (double value : levels) {
        const double level = std::ceil(value);
        // Levels short of the target use the weak tolerance. If sparsity is at most n, the first
        // level already switches to the strong one.
        if (std::isgreaterequal(level, sparsity)) eps = eps_strong;
        OrthantSettings cfg;
        cfg.reg = reg;
        cfg.eps_outer = eps;
        // Input and output must be separate matrices, as the run clears its output before reading
        // the start. Xout is written only after every level has succeeded.
        VELORA_TRY(pg_orthant(X.data(), S, n, level, cfg, print, next.data(), f, fp, interrupt));
        X = next;
    }
    MapM(Xout, n, n) = X;
    return Status::ok;
}

}  // namespace velora::anomaly
