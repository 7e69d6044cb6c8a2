// QUIC: L1-penalised sparse inverse covariance by coordinate-descent Newton
// directions and an Armijo line search that keeps the iterate positive
// definite.  Minimises f(P) = <P, S> - log det P + lambda ||P||_1.
// Matrices are n x n, row-major.
#pragma once

#include <vector>

#include "kernels/anomaly/dense.hpp"
#include "kernels/interrupt.hpp"

namespace velora::anomaly {

/// f(P) with the log-determinant from fast_logdet, or from the Cholesky
/// factor L of P when L is not null.
double quic_objective(const double* S, const double* P, int n, const double* L, double lambda, FpWatch& fp);

/// A sweep whose largest coordinate step is at most this fraction of the
/// largest free entry of X or X + D ends the coordinate descent early: the
/// direction has converged to the rounding level of the iterate.
constexpr double kSweepTolerance = 1e-14;

/// Newton direction at X (W = X^-1) by at most `sweeps` coordinate-descent
/// sweeps over the free upper-triangle pairs, fewer once a sweep moves no
/// entry by more than kSweepTolerance of the iterate's largest.  D receives the
/// symmetric direction.  `interrupt` is checked between sweeps.
Status quic_newton_direction(const double* X, const double* W, const double* S, int n, long sweeps, double lambda,
                             double inner_tol, double* D, FpWatch& fp, kernels::Interrupt& interrupt);

/// Largest number of trial steps of one Armijo search.
constexpr int kArmijoMaxTrials = 100;

/// Result of an Armijo search.
struct ArmijoResult {
    double cost = 0.0;
    bool capped = false;  ///< no trial passed; the point was returned unchanged
};

/// Armijo search along D from (X, W).  newX, newW and L (Cholesky factor of
/// newX) receive the accepted point.  Non-positive-definite trials are
/// reported through `report` as "error: <numpy's message>".
Status quic_armijo(const double* S, const double* X, const double* W, const double* D, int n, double current_cost,
                   double lambda, double beta, double sigma, const Printer& report, double* newX, double* newW,
                   double* L, ArmijoResult& res, FpWatch& fp);

/// Settings of the QUIC outer loop.
struct QuicSettings {
    double lambda = 0.1;
    double beta = 0.5;
    double sigma = 0.5;
    double tol = 1e-12;
    double inner_tol = 1e-5;
    long max_iter = 50;
    long max_newton_iter = 100;
    bool verbose = false;
};

/// Result of the outer loop.
struct QuicResult {
    std::vector<double> costs;
    long n_iter = -1;      ///< last outer iteration, -1 when none ran
    int capped_steps = 0;  ///< Armijo searches that found no step
};

/// Solves from the covariance `cov_init` (S when null): start 0.95 cov_init with
/// the diagonal of S.  P and C receive the precision and its inverse.
/// lambda must be non-zero (the unpenalised case is a plain inverse).
/// `print` receives the progress lines (verbose), `report` the failed trials
/// of the line search; `interrupt` is checked between sweeps and iterations.
Status quic_solve(const double* S, const double* cov_init, int n, const QuicSettings& cfg, const Printer& print,
                  const Printer& report, double* P, double* C, QuicResult& res, FpWatch& fp,
                  kernels::Interrupt& interrupt);

/// The progress line of one outer iteration, as printf would format it.
std::string quic_progress_line(long iteration, double cost, double diff);

}  // namespace velora::anomaly
