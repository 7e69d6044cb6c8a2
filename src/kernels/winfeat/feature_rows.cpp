#include "kernels/winfeat/feature_rows.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

namespace velora::winfeat {

std::size_t row_width(const std::vector<RowItem>& items) {
    std::size_t w = 0;
    for (const auto& it : items) w += it.is_agg ? 1 : it.width;
    return w;
}

namespace {

/// Sorted copy of one variable's column, kept from window to window.
struct SortedColumn {
    std::vector<double> prev, sorted;
    bool valid = false;

    /// Sorts `x`, or updates the previous sort when x is the previous column moved
    /// on by one row (drop its first value, insert the new last one).
    const double* update(const double* x, std::size_t n) {
        if (valid && n > 1 && std::memcmp(x, prev.data() + 1, (n - 1) * sizeof(double)) == 0 && prev[0] != 0.0) {
            // non-zero equal doubles are identical, so the element removed is the one that left
            auto out = std::lower_bound(sorted.begin(), sorted.end(), prev[0]);
            sorted.erase(out);
            sorted.insert(std::upper_bound(sorted.begin(), sorted.end(), x[n - 1]), x[n - 1]);
        } else {
            sorted.assign(x, x + n);
            std::sort(sorted.begin(), sorted.end());
        }
        prev.assign(x, x + n);
        valid = true;
        return sorted.data();
    }
};

/// Median of sorted values: the middle one, or the mean of the two middle ones.
double sorted_median(const double* s, std::size_t n) {
    if (n == 0) return std::nan("");
    const std::size_t h = n / 2;
    return n % 2 ? s[h] : (s[h - 1] + s[h]) / 2.0;
}

void rows_range(const double* windows, std::size_t first, std::size_t last, std::size_t L, std::size_t F,
                const std::vector<RowItem>& items, std::size_t width, double* out) {
    bool need_sorted = false;
    for (const auto& it : items) need_sorted = need_sorted || it.sorted_kernel || (it.is_agg && it.agg == Agg::Median);
    std::vector<double> column(L), scratch(L);
    std::vector<SortedColumn> sorted(need_sorted ? F : 0);
    const std::size_t W = F * width;
    for (std::size_t w = first; w < last; ++w) {
        const double* win = windows + w * L * F;
        double* row = out + w * W;
        for (std::size_t v = 0; v < F; ++v) {
            // the variable's values in time order, contiguous for the kernels
            for (std::size_t t = 0; t < L; ++t) column[t] = win[t * F + v];
            const double* s = need_sorted ? sorted[v].update(column.data(), L) : nullptr;
            double* dst = row + v * width;
            for (const auto& it : items) {
                if (it.is_agg) {
                    *dst++ = it.agg == Agg::Median ? sorted_median(s, L)
                                                   : aggregate(it.agg, column.data(), L, scratch.data());
                } else if (it.sorted_kernel) {
                    it.sorted_kernel(it.ctx, s, L, dst);
                    dst += it.width;
                } else {
                    it.kernel(it.ctx, column.data(), L, dst);
                    dst += it.width;
                }
            }
        }
    }
}

}  // namespace

void feature_rows(const double* windows, std::size_t N, std::size_t L, std::size_t F, const std::vector<RowItem>& items,
                  double* out, std::size_t n_threads) {
    const std::size_t width = row_width(items);
    if (N == 0 || F == 0 || width == 0) return;
    // small batches are not worth a thread start
    const std::size_t work = N * L * F * items.size();
    std::size_t T = std::max<std::size_t>(1, std::min(n_threads, N));
    if (work < 200000) T = 1;
    if (T == 1) {
        rows_range(windows, 0, N, L, F, items, width, out);
        return;
    }
    std::vector<std::thread> pool;
    std::vector<std::exception_ptr> errors(T);
    const std::size_t chunk = (N + T - 1) / T;
    for (std::size_t t = 0; t < T; ++t) {
        const std::size_t a = t * chunk, b = std::min(N, a + chunk);
        if (a >= b) break;
        pool.emplace_back([&, a, b, t] {
            try {
                rows_range(windows, a, b, L, F, items, width, out);
            } catch (...) {
                errors[t] = std::current_exception();
            }
        });
    }
    for (auto& th : pool) th.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace velora::winfeat
