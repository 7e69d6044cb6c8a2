// Re-gridding of time-stamped events onto an equidistant grid, and windowing of
// equidistant sequences by position.
//
// Grid point b has the time t0 + b * res (t0 the first time stamp). An event goes to
// the nearest grid point (half-way cases to the even one) or to the last grid point at
// or before it; events before t0 go to point 0, events at or after the last grid time
// to the last point. Among the events of one point the one closest to its grid time
// stays; on equal distances the lowest position. A NaN time stamp (no order to place it
// by) goes to the last point and is kept there, the first of them if several, as
// Python's comparisons and numpy's argmin treat it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora::events {

enum class Assign { MinDistance, Causal };

struct Buckets {
    std::vector<std::int64_t> winner;  // per grid point: the event kept, or -1
    std::int64_t ndropped = 0;         // events lost to collisions
    std::int64_t nzeropad = 0;         // grid points without an event
    std::int64_t failed_event = -1;    // first event whose point lies outside the grid (then nothing else is set)
};

/// Assigns n events (time stamps t, t[0] the grid origin) to G grid points of step res.
Buckets assign_buckets(const double* t, std::size_t n, double res, std::size_t G, Assign how);

/// Grid points kept when every run of consecutive empty points keeps its first
/// drop_n - 1 points (drop_n <= 0: keep all). Returns the kept grid points in order and
/// the number left out.
std::vector<std::int64_t> keep_points(const std::vector<std::int64_t>& winner, std::int64_t drop_n,
                                      std::int64_t& skipped);

/// dst row r = src row idx[r], or the padding row where idx[r] < 0 (rows of row_bytes bytes).
void gather_rows(const char* src, std::size_t row_bytes, const char* pad, const std::int64_t* idx, std::size_t count,
                 char* dst);

/// Number of windows of length wlen, step wstep, over a sequence of L positions.
std::size_t window_count(std::size_t L, std::size_t wlen, std::size_t wstep);

/// Index windows over `head` markers (-1), then positions 0 .. nsamples-1, then `tail`
/// markers: out[w][s] = sequence[w * wstep + s], window_count(...) rows of wlen.
void index_windows(std::size_t nsamples, std::size_t head, std::size_t tail, std::size_t wlen, std::size_t wstep,
                   std::int64_t* out);

/// keep[w] = 0 when window w (window_bytes bytes) equals `pattern` byte for byte.
void differs_from(const char* windows, std::size_t count, std::size_t window_bytes, const char* pattern,
                  unsigned char* keep);

}  // namespace velora::events
