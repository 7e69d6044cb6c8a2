/*
 * Checks a segmenter that cuts a series into consecutive half-open ranges and fits a straight line
 * to each. Expected values come either from known lines or from naive_fit, which recomputes slope,
 * intercept and error for the range that a segment reports. A segment's intercept is its value at
 * its own start, not at index 0 of the series. The tests also require that the segments join
 * without gaps and cover the whole series.
 */
#include "kernels/segmenters/regression.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using velora::segmenters::regression_segments;
using velora::segmenters::Segment;
using velora::segmenters::segment_values;

namespace {

// Naive least squares over y[a, b): slope, value at a, RMS residual.
void naive_fit(const std::vector<double>& y, std::size_t a, std::size_t b, double& slope, double& icpt, double& rms) {
    // Positions are counted from a, so the intercept belongs to the first point of the range.
    // Dividing each term by m builds the means directly.
    double m = double(b - a), mx = 0, my = 0;
    for (std::size_t i = a; i < b; ++i) {
        mx += double(i - a) / m;
        my += y[i] / m;
    }
    double cxx = 0, cxy = 0;
    for (std::size_t i = a; i < b; ++i) {
        cxx += (double(i - a) - mx) * (double(i - a) - mx);
        cxy += (double(i - a) - mx) * (y[i] - my);
    }
    // A single point has no spread in x, so cxx is 0; slope 0 avoids 0/0 and leaves the intercept
    // equal to that point.
    slope = cxx > 0 ? cxy / cxx : 0;
    icpt = my - slope * mx;
    double sse = 0;
    for (std::size_t i = a; i < b; ++i) {
        double r = y[i] - (icpt + slope * double(i - a));
        sse += r * r;
    }
    rms = std::sqrt(sse / m);
}

}  // namespace

TEST(RegressionSegments, EmptyAndSinglePoint) {
    EXPECT_TRUE(regression_segments(nullptr, 0, 1.0, 1, false).empty());
    double one = 3.5;
    auto s = regression_segments(&one, 1, 0.0, 1, false);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].start, 0u);
    EXPECT_EQ(s[0].end, 1u);
    EXPECT_DOUBLE_EQ(s[0].intercept, 3.5);
    EXPECT_DOUBLE_EQ(s[0].slope, 0.0);
}

TEST(RegressionSegments, ExactLinesAreFoundWithZeroError) {
    // Two lines meeting at a kink: a tight tolerance splits there.
    std::vector<double> y;
    // Index 49 holds 1e6 + 98, and index 50 repeats that value as the start of the falling line.
    // The first line would need 1e6 + 100 at index 50, so the cut falls exactly there. The large
    // offset makes rounding in the sums matter against the 1e-6 tolerance.
    for (int i = 0; i < 50; ++i) y.push_back(1e6 + 2.0 * i);
    for (int i = 0; i < 50; ++i) y.push_back(1e6 + 98.0 - 3.0 * i);
    auto s = regression_segments(y.data(), y.size(), 1e-6, 1, false);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].end, 50u);
    EXPECT_NEAR(s[0].slope, 2.0, 1e-9);
    EXPECT_NEAR(s[1].slope, -3.0, 1e-9);
    std::vector<double> fitted(y.size());
    segment_values(s, fitted.data());
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(fitted[i], y[i], 1e-6);
}

TEST(RegressionSegments, MatchesNaiveFitsAndRespectsTheTolerance) {
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<double> y(400);
    double level = 0;
    for (auto& v : y) {
        level += noise(rng);
        v = level;
    }
    for (std::size_t skip : {1u, 3u, 10u})
        for (bool relative : {false, true}) {
            double tol = relative ? 0.05 : 1.5;
            auto segs = regression_segments(y.data(), y.size(), tol, skip, relative);
            std::size_t next = 0;
            for (const Segment& s : segs) {
                // Each segment must start where the previous one ended; with the final check on
                // next, this proves full coverage without overlap.
                ASSERT_EQ(s.start, next);
                ASSERT_GT(s.end, s.start);
                next = s.end;
                double slope, icpt, rms;
                naive_fit(y, s.start, s.end, slope, icpt, rms);
                EXPECT_NEAR(s.slope, slope, 1e-8);
                EXPECT_NEAR(s.intercept, icpt, 1e-7);
                double scale = 0;
                for (std::size_t i = s.start; i < s.end; ++i) scale += std::fabs(y[i]) / double(s.end - s.start);
                // Relative error is the RMS residual divided by the mean absolute value in the
                // segment, so an RMS of 0.2 at mean size 4 gives 0.05. A zero mean keeps the plain
                // RMS.
                double err = relative && scale > 0 ? rms / scale : rms;
                EXPECT_NEAR(s.error, err, 1e-8);
                // A line fits one or two points exactly, so the tolerance constrains a segment
                // from three points up.
                if (s.end - s.start > 2) EXPECT_LE(s.error, tol + 1e-12);
            }
            EXPECT_EQ(next, y.size());
        }
}

TEST(RegressionSegments, ConstantSeriesIsOneSegment) {
    std::vector<double> y(30, 4.0);
    // Even at tolerance 0, a constant series has to stay whole.
    auto s = regression_segments(y.data(), y.size(), 0.0, 4, true);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_DOUBLE_EQ(s[0].error, 0.0);
}
