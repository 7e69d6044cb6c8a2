/*
 * Answers queries on arrays sorted by (group, time): the next event after a moment, and statistics
 * of the readings that lead up to it. Both functions rest on one binary search for the first
 * position past a (group, time) key. That search runs over the whole array, so its result can lie
 * in a neighbouring group, and the group code is compared before the position is used. Nothing is
 * kept between queries.
 */
#include "kernels/faults/faults.hpp"

#include <cmath>
#include <limits>

namespace velora::faults {

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// First position whose (group, time) is greater than (g, t).
std::size_t upper_bound(const std::int64_t* group, const std::int64_t* time, std::size_t n, std::int64_t g,
                        std::int64_t t) {
    // Everything before lo is at or below (g, t) and everything from hi on is above it, which
    // relies on the sort order. If no key is greater, the result is n.
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        std::size_t mid = lo + (hi - lo) / 2;
        if (group[mid] < g || (group[mid] == g && time[mid] <= t))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

/// t + d without wrapping past the ends of the integer range.
std::int64_t saturating_add(std::int64_t t, std::int64_t d) {
    // The limit is moved to the other side of the comparison, so the test itself cannot overflow.
    if (d > 0 && t > std::numeric_limits<std::int64_t>::max() - d) return std::numeric_limits<std::int64_t>::max();
    if (d < 0 && t < std::numeric_limits<std::int64_t>::min() - d) return std::numeric_limits<std::int64_t>::min();
    return t + d;
}

}  // namespace

void next_event_within(const std::int64_t* event_group, const std::int64_t* event_time, std::size_t n_events,
                       const std::int64_t* query_group, const std::int64_t* query_time, std::size_t n_queries,
                       std::int64_t window, std::int64_t* out) {
    for (std::size_t q = 0; q < n_queries; ++q) {
        const std::int64_t g = query_group[q], t = query_time[q];
        std::size_t i = upper_bound(event_group, event_time, n_events, g, t);
        // An event at t itself is excluded, the far end is included: t = 10 with window 5 skips an
        // event at 10 and accepts one at 15.
        bool hit = i < n_events && event_group[i] == g && event_time[i] <= saturating_add(t, window);
        out[q] = hit ? static_cast<std::int64_t>(i) : -1;
    }
}

void trailing_window_stats(const std::int64_t* group, const std::int64_t* time, const double* values,
                           std::size_t n_rows, std::size_t n_cols, const std::int64_t* query_group,
                           const std::int64_t* query_time, std::size_t n_queries, std::int64_t window, double* out) {
    const std::size_t width = n_cols * kStats;
    for (std::size_t q = 0; q < n_queries; ++q) {
        double* row = out + q * width;
        for (std::size_t k = 0; k < width; ++k) row[k] = kNaN;
        const std::int64_t g = query_group[q];
        const std::size_t end = upper_bound(group, time, n_rows, g, query_time[q]);  // one past s
        // If g has no reading up to the query time, end - 1 falls in an earlier group and the row
        // stays NaN.
        if (end == 0 || group[end - 1] != g) continue;
        // The window is anchored at the last reading, not at the query: readings at 4, 6 and 9,
        // window 5 and a query at 20 give the cut 4, so 6 and 9 count.
        const std::size_t begin = upper_bound(group, time, n_rows, g, saturating_add(time[end - 1], -window));
        for (std::size_t c = 0; c < n_cols; ++c) {
            // Two passes: the mean, then the squared deviations from it.
            std::size_t n = 0;
            double sum = 0, lo = 0, hi = 0;
            for (std::size_t r = begin; r < end; ++r) {
                const double v = values[r * n_cols + c];
                if (std::isnan(v)) continue;
                if (n == 0 || v < lo) lo = v;
                if (n == 0 || v > hi) hi = v;
                sum += v;
                ++n;
            }
            if (n == 0) continue;
            const double mean = sum / static_cast<double>(n);
            double ss = 0;
            for (std::size_t r = begin; r < end; ++r) {
                const double v = values[r * n_cols + c];
                if (!std::isnan(v)) ss += (v - mean) * (v - mean);
            }
            double* stats = row + c * kStats;
            stats[0] = mean;
            stats[1] = n > 1 ? std::sqrt(ss / static_cast<double>(n - 1)) : kNaN;
            stats[2] = lo;
            stats[3] = hi;
        }
    }
}

}  // namespace velora::faults
