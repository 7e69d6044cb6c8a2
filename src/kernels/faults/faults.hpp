// Look-ups of failure-prediction tables over records keyed by (group, time):
// the first event that follows a point in time within a window, and summary
// statistics of the trailing time window of a group's readings.
//
// Records are given as parallel arrays of group codes and times (integers, for
// example nanoseconds), sorted by group, then by time. Queries are (group, time)
// pairs in any order; each is answered by binary search.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velora::faults {

/// For every query (g, t): the position of the first event of group g with a
/// time in (t, t + window], or -1 when there is none. Of events at one time the
/// first in the arrays' order wins.
void next_event_within(const std::int64_t* event_group, const std::int64_t* event_time, std::size_t n_events,
                       const std::int64_t* query_group, const std::int64_t* query_time, std::size_t n_queries,
                       std::int64_t window, std::int64_t* out);

/// Number of statistics per value column: mean, standard deviation (n - 1), min, max.
constexpr std::size_t kStats = 4;

/// For every query (g, t): s is the last reading of group g at or before t, and
/// the window holds the readings of g with a time in (time[s] - window, time[s]].
/// out[q, c * kStats + k] is statistic k of value column c over the window's
/// non-NaN values (row-major, n_queries x n_cols * kStats): NaN throughout when
/// there is no reading s or no value, the deviation NaN below two values.
/// `values` is row-major, n_rows x n_cols, parallel to group and time.
void trailing_window_stats(const std::int64_t* group, const std::int64_t* time, const double* values,
                           std::size_t n_rows, std::size_t n_cols, const std::int64_t* query_group,
                           const std::int64_t* query_time, std::size_t n_queries, std::int64_t window, double* out);

}  // namespace velora::faults
