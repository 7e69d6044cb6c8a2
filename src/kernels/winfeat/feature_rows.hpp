#pragma once
// One row of features per look-back window: for every variable of the window,
// a fixed sequence of column features (aggregates or caller-given kernels),
// laid out variable after variable.
#include <cstddef>
#include <vector>

#include "kernels/winfeat/window_aggregates.hpp"

namespace velora::winfeat {

/// A feature of one window column x[0..n) written to out[0..width).
using ColumnKernel = void (*)(const void* ctx, const double* x, std::size_t n, double* out);

/// A feature of the sorted values s[0..n) of a window column, written to out[0..width).
using SortedKernel = void (*)(const void* ctx, const double* s, std::size_t n, double* out);

/// One feature of a variable: an aggregate (one value), a kernel of the column or
/// a kernel of the sorted column (`width` values each).
struct RowItem {
    bool is_agg = true;
    Agg agg = Agg::Mean;
    ColumnKernel kernel = nullptr;
    SortedKernel sorted_kernel = nullptr;
    const void* ctx = nullptr;
    std::size_t width = 1;
};

/// Values per variable of a list of items.
std::size_t row_width(const std::vector<RowItem>& items);

/// windows: N x L x F float64, C order (window, time, variable).
/// out: N x (F * row_width(items)), C order; for window w the block of
/// variable v starts at column v * row_width(items).
/// The windows are split among at most n_threads threads. Consecutive windows that
/// overlap by all but one row (a sliding cut) update their sorted columns in place
/// instead of sorting again.
void feature_rows(const double* windows, std::size_t N, std::size_t L, std::size_t F, const std::vector<RowItem>& items,
                  double* out, std::size_t n_threads);

}  // namespace velora::winfeat
