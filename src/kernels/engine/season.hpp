// Season lengths of a series from peaks of its autocorrelation.
#pragma once
#include <cstddef>
#include <vector>

namespace velora::engine {

/// Up to max_num_seasons season lengths of x, strongest first. After a season is found its
/// per-phase means are removed and the search repeats on what is left. Among autocorrelation
/// peaks, a shorter lag whose peak is within sub_season_percent_delta percent of the best
/// peak is preferred (0: the best peak itself), and a peak whose lag divides the chosen lag
/// comes first. Non-finite values are dropped. Lags run from
/// 2 to min(max_season, n / 2), so that at least two whole seasons are seen.
std::vector<int> season_lengths(const double* x, std::size_t n, int max_num_seasons, double sub_season_percent_delta,
                                int max_season = -1);

}  // namespace velora::engine
