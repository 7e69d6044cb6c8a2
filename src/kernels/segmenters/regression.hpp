// Piecewise-linear segmentation of a series by least-squares lines.
#pragma once

#include <cstddef>
#include <vector>

namespace velora::segmenters {

/// One segment: points [start, end), fitted as intercept + slope * (i - start).
struct Segment {
    std::size_t start = 0, end = 0;
    double slope = 0, intercept = 0;
    double error = 0;  // root-mean-square residual of the fit (relative when asked for)
};

/// Greedy left-to-right segmentation of y[0..n): a segment starts with two points and
/// grows by `skip` points (at least 1) as long as the fit error stays within `max_error`.
/// The error is the root-mean-square residual of the segment's least-squares line; with
/// `use_relative` it is divided by the mean absolute value of the segment's points (when
/// that is not 0). Every point belongs to exactly one segment; y must be finite.
std::vector<Segment> regression_segments(const double* y, std::size_t n, double max_error, std::size_t skip,
                                         bool use_relative);

/// The fitted values of `segments` over the points they cover, written to out[0..n).
void segment_values(const std::vector<Segment>& segments, double* out);

}  // namespace velora::segmenters
