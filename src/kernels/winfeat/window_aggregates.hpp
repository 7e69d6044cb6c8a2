#pragma once
// Per-window aggregates with the definitions (and the floating-point order of
// operations) of the pandas Series reductions, so that a batch over many
// windows gives bit-for-bit the values a per-window Series.agg gives:
//   * sums are numpy's pairwise sums (blocks of 128, eight accumulators);
//   * std/var are sample statistics (N-1), NaN for fewer than two values;
//   * skew is the adjusted Fisher-Pearson G1 (NaN below 3 values), kurt the
//     unbiased excess kurtosis (NaN below 4 values); both are 0 when the
//     second moment (or the kurtosis denominator) is below 1e-14, which is
//     what a constant window gives;
//   * the median of an even count is the mean of the two middle values.
#include <cstddef>
#include <string>

namespace velora::winfeat {

enum class Agg { Mean, Max, Min, Median, Sum, Std, Var, Count, Skew, Kurt };

/// The aggregate of a pandas reduction name ("mean", "max", ..., "kurt");
/// false for any other name.
bool agg_from_name(const std::string& name, Agg& out);

/// numpy's summation order for a float64 reduction: 0.0 + pairwise(x).
double pairwise_sum(const double* x, std::size_t n, std::ptrdiff_t stride = 1);

/// Aggregate `a` of x[0..n) (contiguous). `scratch` holds at least n values and
/// is overwritten (median sorts, the moments keep their powers there).
double aggregate(Agg a, const double* x, std::size_t n, double* scratch);

}  // namespace velora::winfeat
