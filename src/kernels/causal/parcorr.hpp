// Kernels of the partial-correlation test: covariances of lagged columns, the partial
// correlation of two columns given others, and its two-sided Student-t p-value.
//
// Conventions:
//   * series are row-major T x N tables (row = time step, column = variable);
//   * with lag depth L the lagged column (v, s), 0 <= s <= L, holds variable v at time t - s
//     for the rows t = L .. T-1 (n = T - L values); in a table of all lagged columns it has
//     the index v * (L + 1) + s;
//   * covariance matrices are row-major, symmetric, divided by n - 1 (the scale cancels in
//     every correlation).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora::causal {

/// Index of the lagged column (v, s) in the table of all lagged columns of lag depth L.
inline std::size_t lagged_index(std::size_t v, std::size_t s, std::size_t L) {
    return v * (L + 1) + s;
}

/// Covariance of all N * (L + 1) lagged columns of `data` (T x N, row-major) over the rows
/// t = L .. T-1; `out` receives an M x M matrix, M = N * (L + 1). Needs T - L >= 2.
void lagged_covariance(const double* data, std::size_t T, std::size_t N, std::size_t L, double* out);

/// Covariance (k x k into `out`) of the k columns of an n x k row-major table. Needs n >= 2.
void column_covariance(const double* X, std::size_t n, std::size_t k, double* out);

/// Partial correlation of the columns idx[0] and idx[1] of the covariance matrix C (leading
/// dimension ldc) given the columns idx[2 .. k-1]. The result is clamped to [-1, 1]. Columns of
/// the conditioning set that are linear combinations of earlier ones are skipped (the span is
/// what matters); when either variable is itself in the span of the conditioning set its
/// residual is zero and the two are conditionally independent: 0 is returned. `work` holds
/// scratch space (resized as needed).
double partial_correlation(const double* C, std::size_t ldc, const std::size_t* idx, std::size_t k,
                           std::vector<double>& work);

/// Two-sided p-value of the Student-t test of a (partial) correlation r with df degrees of
/// freedom: P(|T_df| >= |t|) with t = r * sqrt(df / (1 - r^2)), computed as I_{1-r^2}(df/2, 1/2).
/// NaN when r is NaN; needs df > 0.
double correlation_pvalue(double r, double df);

/// Regularised incomplete beta function I_x(a, b), given x and y = 1 - x separately so that
/// either can be passed without cancellation.
double incomplete_beta(double a, double b, double x, double y);

/// A bit generator as numpy's random module exposes it (numpy/random/bitgen.h, bitgen_t).
struct BitGen {
    void* state;
    uint64_t (*next_uint64)(void* st);
    uint32_t (*next_uint32)(void* st);
    double (*next_double)(void* st);
    uint64_t (*next_raw)(void* st);
};

/// Draws from `gen` what a Fisher-Yates shuffle of n items draws: one uniform integer in [0, i]
/// for i = n-1 down to 1, each by masked rejection (32-bit words while i fits in 32 bits).
void shuffle_draws(BitGen* gen, std::size_t n);

}  // namespace velora::causal
