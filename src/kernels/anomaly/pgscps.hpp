// L0-constrained sparse precision solver: projected Newton / conjugate
// gradient steps with a backtracking line search, and a homotopy over the
// sparsity budget.
//
// It minimises f(X) = tr(S X) - log det X + reg/2 ||X||_F^2 over positive
// definite X with a bounded number of non-zero off-diagonal entries.  All
// matrices are n x n, row-major; flat position i*n + j is entry (i, j).
#pragma once

#include <cstdint>
#include <vector>

#include "kernels/anomaly/dense.hpp"
#include "kernels/interrupt.hpp"

namespace velora::anomaly {

/// The interrupt of callers that pass none: it never stops a loop.
inline kernels::Interrupt& no_interrupt() {
    static thread_local kernels::Interrupt none;
    return none;
}

/// f(X) = tr(S X) - fast_logdet(X) + 0.5 reg tr(X^T X); +inf when det X <= 0.
double pg_objective(const double* S, const double* X, int n, double reg, FpWatch& fp);

/// grad = S - W + reg X with W = (X^-1 + X^-T) / 2; invX receives W.
Status pg_objective_g(const double* S, const double* X, int n, double reg, double* grad, double* invX, FpWatch& fp);

/// Keeps the diagonal of X and its k off-diagonal entries of largest
/// magnitude, k = 0 for s <= 0, ceil(s) for 0 < s < n^2, n^2 otherwise.
/// `support` receives the k kept flat positions in ascending magnitude (ties
/// by ascending position, so the higher position is kept first).
void l0_projection(const double* X, int n, double s, double* A, std::vector<int64_t>& support);

/// Truncated conjugate gradient for H(x) = -g on a support, where
/// H(v) = P(vec(W mat(v) W)) + reg v.  Positions must lie in [0, n^2);
/// duplicates are ignored.  D (n x n) receives the step, q the model value.
Status pg_cg(const std::vector<int64_t>& support, const double* W, const double* G, int n, double reg, long K,
             double eps_r, double* D, double& q, FpWatch& fp);

/// Result of a projected backtracking line search.
struct LineSearchResult {
    double fnew = 0.0;
    double alpha = 1.0;
    bool shrunk = false;  ///< alpha left its starting value 1
    std::vector<int64_t> support;
};

/// Projected backtracking search along D from X, the step shrinking by gamma
/// (0 < gamma < 1) after each rejected trial.  Xnew receives the last trial
/// point.  Status::unbound when alpha_min >= 1 (no trial is made).  A step that
/// a shrink no longer changes ends the search as failed (res.alpha <= alpha_min).
Status pg_line_search(const double* S, const double* X, const double* D, double q, double f, int n, double sparsity,
                      double reg, double eta, double alpha_min, double gamma, double* Xnew, LineSearchResult& res,
                      FpWatch& fp, kernels::Interrupt& interrupt = no_interrupt());

/// Settings of one orthant run.
struct OrthantSettings {
    double eta = 0.001;
    double gamma = 0.5;
    double alpha_min = 1e-4;
    double eps_outer = 1e-4;
    double eps_cg = 1e-4;
    long outer_maxiter = 30;
    double reg = 0.0;
};

/// Solves the problem for one budget (diagonal included) from X0.
/// X receives the final iterate, f its objective.  `interrupt` is checked once per
/// iteration and per line-search trial (kernels::Interrupted unwinds the run).
Status pg_orthant(const double* X0, const double* S, int n, double sparsity, const OrthantSettings& cfg,
                  const Printer& print, double* X, double& f, FpWatch& fp,
                  kernels::Interrupt& interrupt = no_interrupt());

/// The levels of the homotopy: numpy.linspace(n, sparsity, num_runs + 1).
std::vector<double> homotopy_levels(int n, double sparsity, long num_runs);

/// Warm-started orthant runs over budgets from n to `sparsity`, from the
/// identity.  num_runs must be >= 0.
Status pg_homotopy(const double* S, int n, double sparsity, double reg, long num_runs, double eps_weak,
                   double eps_strong, const Printer& print, double* X, double& f, FpWatch& fp,
                   kernels::Interrupt& interrupt = no_interrupt());

}  // namespace velora::anomaly
