#include "kernels/winfeat/feature_rows.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace velora::winfeat {

std::size_t row_width(const std::vector<RowItem>& items) {
  std::size_t w = 0;
  for (const auto& it : items) w += it.is_agg ? 1 : it.width;
  return w;
}

namespace {

void rows_range(const double* windows, std::size_t first, std::size_t last, std::size_t L, std::size_t F,
                const std::vector<RowItem>& items, std::size_t width, double* out) {
  std::vector<double> column(L), scratch(L);
  const std::size_t W = F * width;
  for (std::size_t w = first; w < last; ++w) {
    const double* win = windows + w * L * F;
    double* row = out + w * W;
    for (std::size_t v = 0; v < F; ++v) {
      // the variable's values in time order, contiguous for the kernels
      for (std::size_t t = 0; t < L; ++t) column[t] = win[t * F + v];
      double* dst = row + v * width;
      for (const auto& it : items) {
        if (it.is_agg) {
          *dst++ = aggregate(it.agg, column.data(), L, scratch.data());
        } else {
          it.kernel(it.ctx, column.data(), L, dst);
          dst += it.width;
        }
      }
    }
  }
}

}  // namespace

void feature_rows(const double* windows, std::size_t N, std::size_t L, std::size_t F,
                  const std::vector<RowItem>& items, double* out, std::size_t n_threads) {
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
