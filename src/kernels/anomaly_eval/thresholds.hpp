// Threshold rules over a series of anomaly scores: Grubbs outlier trimming and
// Otsu's split of a histogram.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velora::anomaly_eval {

/// Grubbs trimming of n values. Round k (k = 0, 1, ...) works on the n - k values left:
/// G = max |y - mean| / population std; when G > critical[k] the value of largest
/// deviation is removed (of equal deviations the one first in the original order),
/// otherwise trimming stops; at most `rounds` rounds. Returns the largest value left
/// (NaN when the series holds a NaN). The values are sorted once; each round removes
/// from either end and updates compensated running sums.
double grubbs_trim(const double* y, std::size_t n, const double* critical, std::size_t rounds,
                   std::size_t* removed = nullptr);

/// Otsu's threshold over histogram counts and bin midpoints (bins >= 2): with w1, w2 the
/// counts left of and at-or-right of each split and m1, m2 their mean midpoints,
/// v[i] = w1[i] * w2[i+1] * (m1[i] - m2[i+1])^2 for i < bins - 1; returns the midpoint of
/// the first largest v (numpy's argmax: a NaN counts as largest).
double otsu_from_histogram(const std::int64_t* counts, const double* mids, std::size_t bins);

/// numpy.histogram(x, bins) of n >= 1 finite values whose range (largest - smallest) is finite
/// too (numpy refuses the others: no finite-sized bins), bins >= 1: equal bins from the smallest
/// to the largest value (widened by 0.5 on each side when they are equal), edges as
/// numpy.linspace makes them and every value in the bin numpy puts it in. Writes the `bins`
/// counts and the bins' midpoints (left + right) / 2.
void equal_width_histogram(const double* x, std::size_t n, std::size_t bins, std::int64_t* counts, double* mids);

/// Otsu's threshold of n >= 1 finite values of a finite range over `bins` equal bins: otsu_from_histogram of
/// their equal_width_histogram (the single midpoint when bins is 1).
double otsu_threshold(const double* x, std::size_t n, std::size_t bins);

}  // namespace velora::anomaly_eval
