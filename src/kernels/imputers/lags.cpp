/*
 * Builds lag matrices and folds them back into tables. Forward, rows with a full history go
 * through one gather_lags call and the first order - 1 rows are written by hand with NaN for
 * missing history. Backward, the copies of a cell lie along a diagonal of the lag matrix and are
 * averaged with NaN left out.
 */
#include "kernels/imputers/lags.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kernels/windows/window_gather.hpp"

namespace velora::imputers {

void lag_matrix(const double* y, std::size_t rows, std::size_t vars, std::size_t order, double* out) {
    if (order < 1) order = 1;
    const std::size_t width = order * vars;
    if (rows == 0 || width == 0) return;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With order 3 and 5 rows, head is 2: rows 0 and 1 take the slow loop below and rows 2 to 4
    // the gather. The cap at rows covers tables shorter than the history.
    const std::size_t head = order - 1 < rows ? order - 1 : rows;  // rows lacking a full history

    // Rows with the whole history: one gather over the table.
    if (rows > head) {
        std::vector<std::int64_t> back(width), cols(width);
        for (std::size_t l = 0; l < order; ++l)
            for (std::size_t j = 0; j < vars; ++j) {
                // Output column l * vars + j reads variable j from l rows back. For order 2 and
                // vars 2, back is {0, 0, 1, 1} and cols is {0, 1, 0, 1}.
                back[l * vars + j] = static_cast<std::int64_t>(l);
                cols[l * vars + j] = static_cast<std::int64_t>(j);
            }
        const auto es = static_cast<std::ptrdiff_t>(sizeof(double));
        // Strides are in bytes: vars doubles from row to row, one double from column to column.
        windows::Table t{y, sizeof(double), es * static_cast<std::ptrdiff_t>(vars), es};
        windows::gather_lags(t, back.data(), cols.data(), width, head, rows - head, out + head * width,
                             es * static_cast<std::ptrdiff_t>(width));
    }
    // The first rows: what history there is, NaN above row 0.
    for (std::size_t i = 0; i < head; ++i)
        for (std::size_t l = 0; l < order; ++l)
            for (std::size_t j = 0; j < vars; ++j) out[i * width + l * vars + j] = l <= i ? y[(i - l) * vars + j] : nan;
}

void from_lag_matrix(const double* lags, std::size_t rows, std::size_t vars, std::size_t order, double* out) {
    if (order < 1) order = 1;
    const std::size_t width = order * vars;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> sum(vars);
    std::vector<std::size_t> count(vars);
    for (std::size_t i = 0; i < rows; ++i) {
        std::fill(sum.begin(), sum.end(), 0.0);
        std::fill(count.begin(), count.end(), 0);
        // For i = 1 with 3 rows and order 3, lag 0 comes from row 1 and lag 1 from row 2; lag 2
        // would need row 3, so the loop stops.
        for (std::size_t l = 0; l < order && i + l < rows; ++l) {
            const double* src = lags + (i + l) * width + l * vars;
            for (std::size_t j = 0; j < vars; ++j)
                if (!std::isnan(src[j])) {
                    sum[j] += src[j];
                    ++count[j];
                }
        }
        for (std::size_t j = 0; j < vars; ++j) out[i * vars + j] = count[j] ? sum[j] / count[j] : nan;
    }
}

}  // namespace velora::imputers
