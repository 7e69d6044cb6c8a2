/*
 * Turns a table of rows into flat windows, in time-major or series-major layout, and scales
 * windows block by block. Look-back before the table becomes NaN in the time-major form but
 * repeats row 0 in the series-major form; look-ahead and target rows past the end become NaN.
 * standardize_blocks writes a mean and scale per window and series, in the n x C layout that
 * apply_blocks and invert_blocks read.
 */
#include "kernels/smallwin/smallwin.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace velora::smallwin {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

void time_major_windows(const double* X, std::size_t n, std::size_t F, std::size_t L, std::size_t a,
                        const std::int64_t* la_cols, std::size_t n_la, double* out) {
    const std::size_t width = L * F + a * n_la;
    // with no columns to copy there is nothing to write, however long the window
    if (F == 0) L = 0;
    if (n_la == 0) a = 0;
    for (std::size_t r = 0; r < n; ++r) {
        double* row = out + r * width;
        // Look-back: step k holds table row r - L + 1 + k.
        for (std::size_t k = 0; k < L; ++k) {
            // Signed, because early rows reach before the table: with L = 3 and r = 0 the steps
            // want rows -2, -1, 0.
            const std::ptrdiff_t src = static_cast<std::ptrdiff_t>(r + k) - static_cast<std::ptrdiff_t>(L - 1);
            if (src < 0)
                std::fill(row + k * F, row + (k + 1) * F, kNaN);
            else if (F)
                std::memcpy(row + k * F, X + static_cast<std::size_t>(src) * F, F * sizeof(double));
        }
        double* ahead = row + L * F;
        for (std::size_t s = 0; s < a; ++s) {
            // Starts at r + 1, as the look-back ends with row r; la_cols entries must lie in [0,
            // F).
            const std::size_t src = r + 1 + s;
            for (std::size_t i = 0; i < n_la; ++i)
                ahead[s * n_la + i] = src < n ? X[src * F + static_cast<std::size_t>(la_cols[i])] : kNaN;
        }
    }
}

void series_major_windows(const double* X, std::size_t n, std::size_t C, std::size_t L, std::size_t first,
                          std::size_t rows, double* out) {
    (void)n;
    const std::size_t width = C * L;
    if (width == 0) return;  // no series: nothing to write, however long the window
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t r = first + i;
        double* row = out + i * width;
        for (std::size_t k = 0; k < L; ++k) {
            // With L = 3 and r = 1 the steps read rows 0, 0, 1. Row r itself is read, so first +
            // rows must not exceed n.
            const std::ptrdiff_t src =
                std::max<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(r + k) - static_cast<std::ptrdiff_t>(L - 1), 0);
            const double* from = X + static_cast<std::size_t>(src) * C;
            for (std::size_t c = 0; c < C; ++c) row[c * L + k] = from[c];
        }
    }
}

void next_step_targets(const double* y, std::size_t n, std::size_t T, std::size_t h, double* out) {
    const std::size_t width = h * T;
    if (width == 0) return;  // no target columns: nothing to write, however far the horizon
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t s = 0; s < h; ++s) {
            double* cell = out + r * width + s * T;
            // With n = 3 and h = 2, row 1 gets table row 2 and then NaN, and row 2 gets only NaN.
            const std::size_t src = r + 1 + s;
            if (src < n) {
                if (T) std::memcpy(cell, y + src * T, T * sizeof(double));
            } else {
                std::fill(cell, cell + T, kNaN);
            }
        }
}

void standardize_blocks(const double* X, std::size_t n, std::size_t C, std::size_t L, double* out, double* mean,
                        double* scale) {
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < C; ++c) {
            const double* block = X + r * C * L + c * L;
            double* dst = out + r * C * L + c * L;
            // Two passes: mean first, then the centred sum of squares (stable for
            // windows far from zero, e.g. a trend).
            double m = 0.0;
            for (std::size_t k = 0; k < L; ++k) m += block[k];
            m /= static_cast<double>(L);
            double ss = 0.0;
            for (std::size_t k = 0; k < L; ++k) ss += (block[k] - m) * (block[k] - m);
            double s = std::sqrt(ss / static_cast<double>(L));
            // A block with zero spread would divide by zero; with scale 1 it becomes zeros, and
            // inverting those gives the mean back.
            if (s == 0.0) s = 1.0;
            for (std::size_t k = 0; k < L; ++k) dst[k] = (block[k] - m) / s;
            mean[r * C + c] = m;
            scale[r * C + c] = s;
        }
}

void apply_blocks(const double* y, std::size_t n, std::size_t C, const double* mean, const double* scale, double* out) {
    // The block 1, 3 has mean 2 and scale 1, so a next value of 5 becomes 3 here and 5 again in
    // invert_blocks.
    for (std::size_t i = 0; i < n * C; ++i) out[i] = (y[i] - mean[i]) / scale[i];
}

void invert_blocks(const double* y, std::size_t n, std::size_t C, const double* mean, const double* scale,
                   double* out) {
    for (std::size_t i = 0; i < n * C; ++i) out[i] = y[i] * scale[i] + mean[i];
}

}  // namespace velora::smallwin
