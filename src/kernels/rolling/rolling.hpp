// The three rolling loops of the windowed regressor. Each moves every window of
// a block one time step forward after a one-step prediction, so the next
// prediction sees the predicted values as if they had been observed.
//
// Buffers are C-ordered doubles. A feature map `fmap` of length F tells, for each
// feature position i of a time step, what its new value is:
//   fmap[i] = j >= 0   the prediction of target j (column j of the predictions),
//   fmap[i] = -1       an exogenous value (taken from the next window, or from the
//                      future row for the last window),
//   fmap[i] = -2       nothing known: NaN.
// `epos` lists the exogenous positions (fmap == -1) in the order of the columns
// of the future rows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velora::rolling {

/// Plain road, in place. X holds n time-major windows of `width` values whose last
/// F values are the newest time step. Every window drops its oldest step (its first
/// F values) and gains a new newest step built from `fmap`: target predictions from
/// yp (n x T), exogenous values from the newest step of the following window as it
/// stood before this call, and for the last window from `fut` (one value per entry
/// of epos; may be null when there are none).
void shift_time_major(double* X, std::size_t n, std::size_t width, std::size_t F, const double* yp, std::size_t T,
                      const std::int64_t* fmap, const std::int64_t* epos, std::size_t ne, const double* fut);

/// Row-mean road, in place. X holds n series-major windows of C blocks of L values
/// (oldest first); y (n x C) holds the next value of every series. Every block moves
/// one step: its oldest value is dropped and y[r][c] becomes its newest.
void shift_series_major(double* X, std::size_t n, std::size_t C, std::size_t L, const double* y);

/// Exogenous road: the segments of a table X (n rows x F). Segment l (W = L + 1 + a
/// rows, newest last) holds the table rows l + a - W + 1 .. l + a, NaN where the
/// table has no row; its present row is l, at position W - 1 - a.
/// seg: n x W x F.
void fill_segments(const double* X, std::size_t n, std::size_t F, std::size_t L, std::size_t a, double* seg);

/// Exogenous road, in place: moves every segment one row forward, in ascending
/// order. Segment i drops its oldest row; its new present row (position W-1-a)
/// gets the predictions yp[i] at the target positions of fmap; its newest row
/// (position W-1) gets new exogenous values: those of the next segment's newest row
/// (not yet moved), and for the last segment `fut` (one value per entry of epos).
/// Other cells of the newest row keep the values it held before the move.
void move_segments(double* seg, std::size_t n, std::size_t W, std::size_t F, std::size_t a, const double* yp,
                   std::size_t T, const std::int64_t* fmap, const std::int64_t* epos, std::size_t ne,
                   const double* fut);

}  // namespace velora::rolling
