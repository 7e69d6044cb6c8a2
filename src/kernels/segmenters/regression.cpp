/*
 * Splits a series greedily into straight-line pieces, from left to right. Running sums let a trial
 * extension be fitted without revisiting earlier points; the trial is a copy that replaces the
 * accepted sums only when its error passes. segment_values turns the stored lines back into
 * points.
 */
#include "kernels/segmenters/regression.hpp"

#include <algorithm>
#include <cmath>

namespace velora::segmenters {
namespace {

// Running sums of one segment, with x counted from the segment's start and y shifted by
// its first value, so the centred moments lose little to cancellation.
struct Sums {
    // Set before the first add; changing it later would mix two offsets in the sums.
    double shift = 0;
    double m = 0, sx = 0, sxx = 0, sy = 0, syy = 0, sxy = 0, sabs = 0;

    void add(double x, double v) {
        double y = v - shift;
        m += 1;
        sx += x;
        sxx += x * x;
        sy += y;
        syy += y * y;
        sxy += x * y;
        sabs += std::fabs(v);
    }

    // Least-squares line through the points: slope, value at x = 0, RMS residual.
    void fit(double& slope, double& intercept, double& rms) const {
        double mx = sx / m, my = sy / m;
        double cxx = sxx - m * mx * mx, cxy = sxy - m * mx * my, cyy = syy - m * my * my;
        // A single point has cxx = 0 and gets a flat line through itself.
        slope = cxx > 0 ? cxy / cxx : 0.0;
        intercept = shift + my - slope * mx;
        // Rounding can push the difference just below zero, which would make the square root NaN.
        double sse = std::max(cyy - slope * cxy, 0.0);
        rms = std::sqrt(sse / m);
    }

    double error(bool relative) const {
        double slope, intercept, rms;
        fit(slope, intercept, rms);
        double scale = sabs / m;
        return relative && scale > 0 ? rms / scale : rms;
    }
};

}  // namespace

std::vector<Segment> regression_segments(const double* y, std::size_t n, double max_error, std::size_t skip,
                                         bool use_relative) {
    std::vector<Segment> out;
    skip = std::max<std::size_t>(skip, 1);
    std::size_t start = 0;
    while (start < n) {
        Sums sums;
        sums.shift = y[start];
        std::size_t end = std::min(start + 2, n);
        for (std::size_t i = start; i < end; ++i) sums.add(double(i - start), y[i]);
        while (end < n) {
            std::size_t next = std::min(end + skip, n);
            Sums grown = sums;
            for (std::size_t i = end; i < next; ++i) grown.add(double(i - start), y[i]);
            // The new points are accepted or refused as a block, and the negated test also stops
            // on a NaN error. For y = 0, 1, 2, 10 with max_error 0.1, skip 1 and absolute error,
            // the fourth point raises the error to about 1.92, so the segments are [0, 3) and [3,
            // 4).
            if (!(grown.error(use_relative) <= max_error)) break;
            sums = grown;
            end = next;
        }
        Segment s;
        s.start = start;
        s.end = end;
        double rms;
        sums.fit(s.slope, s.intercept, rms);
        s.error = sums.error(use_relative);
        out.push_back(s);
        start = end;
    }
    return out;
}

void segment_values(const std::vector<Segment>& segments, double* out) {
    for (const Segment& s : segments)
        for (std::size_t i = s.start; i < s.end; ++i) out[i] = s.intercept + s.slope * double(i - s.start);
}

}  // namespace velora::segmenters
