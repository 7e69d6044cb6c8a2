/*
 * Shifts windows held in flat buffers one time step forward, in place, so that a one-step
 * predictor can be fed its own output. Source and target of a shift can overlap, hence memmove;
 * the newest cells are then filled from predictions, the following window or `fut`. The two loops
 * that borrow exogenous values depend on ascending row order. fill_segments lays out segments in
 * the form move_segments advances, so both need the same W and a.
 */
#include "kernels/rolling/rolling.hpp"

#include <cstring>
#include <limits>
#include <vector>

namespace velora::rolling {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

void shift_time_major(double* X, std::size_t n, std::size_t width, std::size_t F, const double* yp, std::size_t T,
                      const std::int64_t* fmap, const std::int64_t* epos, std::size_t ne, const double* fut) {
    if (n == 0 || width == 0) return;
    // Requires width >= F, since the subtraction is unsigned. With width 6 and F 2, values 2..5
    // move to 0..3 and the new step lands at 4..5.
    const std::size_t newest = width - F;
    std::vector<double> step(F);
    // Ascending rows: window r + 1 is still unmoved when window r reads its newest step.
    for (std::size_t r = 0; r < n; ++r) {
        double* row = X + r * width;
        for (std::size_t i = 0; i < F; ++i) {
            const std::int64_t j = fmap[i];
            step[i] = j >= 0 ? yp[r * T + static_cast<std::size_t>(j)] : kNaN;
        }
        // Runs after the map loop, which leaves NaN at exogenous positions too. `fut` is indexed
        // by e, the order of epos, not by feature position.
        for (std::size_t e = 0; e < ne; ++e) {
            const std::size_t i = static_cast<std::size_t>(epos[e]);
            step[i] = r + 1 < n ? X[(r + 1) * width + newest + i] : fut[e];
        }
        std::memmove(row, row + F, newest * sizeof(double));
        if (F) std::memcpy(row + newest, step.data(), F * sizeof(double));
    }
}

void shift_series_major(double* X, std::size_t n, std::size_t C, std::size_t L, const double* y) {
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < C; ++c) {
            double* block = X + r * C * L + c * L;
            if (L > 1) std::memmove(block, block + 1, (L - 1) * sizeof(double));
            if (L) block[L - 1] = y[r * C + c];
        }
}

void fill_segments(const double* X, std::size_t n, std::size_t F, std::size_t L, std::size_t a, double* seg) {
    const std::size_t W = L + 1 + a;
    for (std::size_t l = 0; l < n; ++l)
        for (std::size_t p = 0; p < W; ++p) {
            double* cell = seg + (l * W + p) * F;
            // table row of position p: l + a - (W - 1) + p
            const std::ptrdiff_t src = static_cast<std::ptrdiff_t>(l + a + p) - static_cast<std::ptrdiff_t>(W - 1);
            // With L = 2 and a = 1, W is 4 and segment 0 wants rows -2, -1, 0, 1: the first two
            // become NaN.
            if (src >= 0 && static_cast<std::size_t>(src) < n) {
                if (F) std::memcpy(cell, X + static_cast<std::size_t>(src) * F, F * sizeof(double));
            } else {
                for (std::size_t i = 0; i < F; ++i) cell[i] = kNaN;
            }
        }
}

void move_segments(double* seg, std::size_t n, std::size_t W, std::size_t F, std::size_t a, const double* yp,
                   std::size_t T, const std::int64_t* fmap, const std::int64_t* epos, std::size_t ne,
                   const double* fut) {
    if (W == 0) return;
    const std::size_t present = W - 1 - a;
    for (std::size_t i = 0; i < n; ++i) {
        double* s = seg + i * W * F;
        std::memmove(s, s + F, (W - 1) * F * sizeof(double));
        double* now = s + present * F;
        for (std::size_t f = 0; f < F; ++f)
            if (fmap[f] >= 0) now[f] = yp[i * T + static_cast<std::size_t>(fmap[f])];
        // With a = 0 this is the same row as `now`, so predictions and exogenous values land side
        // by side in it.
        double* last = s + (W - 1) * F;
        const double* next = i + 1 < n ? seg + ((i + 1) * W + (W - 1)) * F : nullptr;
        for (std::size_t e = 0; e < ne; ++e) {
            const std::size_t f = static_cast<std::size_t>(epos[e]);
            last[f] = next ? next[f] : fut[e];
        }
    }
}

}  // namespace velora::rolling
