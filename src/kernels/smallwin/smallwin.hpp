// Window shapes and per-window statistics of the small-data window transformers.
//
// Tables are C-ordered double buffers, one row per time step. Missing cells of a
// window (rows before the start or after the end of the table) are NaN unless a
// kernel says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velora::smallwin {

/// Time-major look-back windows, one output row per input row r:
///   out[r][k*F + j] = X[r - L + 1 + k][j]          k = 0 .. L-1 (oldest step first)
/// followed by `a` look-ahead steps of the columns `la_cols` only:
///   out[r][L*F + s*n_la + i] = X[r + 1 + s][la_cols[i]]   s = 0 .. a-1
/// Row width: L*F + a*n_la. Cells outside the table are NaN.
void time_major_windows(const double* X, std::size_t n, std::size_t F, std::size_t L, std::size_t a,
                        const std::int64_t* la_cols, std::size_t n_la, double* out);

/// Series-major look-back windows with edge padding, one output row per input row:
///   out[r][c*L + k] = X[max(r - L + 1 + k, 0)][c]
/// for the rows r = first .. first + rows - 1.
void series_major_windows(const double* X, std::size_t n, std::size_t C, std::size_t L, std::size_t first,
                          std::size_t rows, double* out);

/// Next-step targets: out[r][s*T + t] = y[r + 1 + s][t] (s = 0 .. h-1), NaN past the end.
void next_step_targets(const double* y, std::size_t n, std::size_t T, std::size_t h, double* out);

/// Standardises every series block of series-major windows on its own:
///   m = mean(X[r][c*L .. c*L+L-1]), s = population standard deviation (1 when 0)
///   out[r][c*L + k] = (X[r][c*L + k] - m) / s,  mean[r*C + c] = m,  scale[r*C + c] = s
void standardize_blocks(const double* X, std::size_t n, std::size_t C, std::size_t L, double* out, double* mean,
                        double* scale);

/// (y[r][c] - mean[r*C + c]) / scale[r*C + c]
void apply_blocks(const double* y, std::size_t n, std::size_t C, const double* mean, const double* scale, double* out);

/// y[r][c] * scale[r*C + c] + mean[r*C + c]
void invert_blocks(const double* y, std::size_t n, std::size_t C, const double* mean, const double* scale, double* out);

}  // namespace velora::smallwin
