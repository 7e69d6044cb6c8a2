/*
 * Checks the next-event lookup and the trailing-window statistics against small worked cases and
 * random ones. The random tests build tables sorted by group and then time, query them one at a
 * time, and compare with a full scan that applies the window rule literally. Windows are open on
 * the left and closed on the right in both kernels. A missing event is reported as -1 and a
 * missing statistic as NaN, so statistics go through a comparison that accepts NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/faults/faults.hpp"

using namespace velora::faults;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Straightforward reference: scan every event / reading.
std::int64_t naive_next(const std::vector<std::int64_t>& g, const std::vector<std::int64_t>& t, std::int64_t qg,
                        std::int64_t qt, std::int64_t w) {
    // The first match is the earliest event only because times ascend within a group. The result
    // is a row number in the whole table, not a time.
    for (std::size_t i = 0; i < g.size(); ++i)
        if (g[i] == qg && t[i] > qt && t[i] <= qt + w) return static_cast<std::int64_t>(i);
    return -1;
}

void expect_same(double a, double b) {
    // NaN compares unequal to everything, itself included, so an expected NaN needs its own test.
    // Otherwise the tolerance grows with the expected value b.
    if (std::isnan(b))
        EXPECT_TRUE(std::isnan(a));
    else
        EXPECT_NEAR(a, b, 1e-9 * (1 + std::fabs(b)));
}

}  // namespace

TEST(NextEventWithin, WindowIsOpenLeftClosedRight) {
    std::vector<std::int64_t> g{0, 0, 1}, t{10, 20, 5};
    // Query times 10 and 9 sit on either side of the event at 10: an event at the query time
    // itself does not count, one just after it does.
    std::vector<std::int64_t> qg{0, 0, 0, 0, 1, 2}, qt{10, 9, 0, 20, 0, 0};
    std::vector<std::int64_t> out(qg.size());
    next_event_within(g.data(), t.data(), g.size(), qg.data(), qt.data(), qg.size(), 10, out.data());
    // (10, 20] holds 20; (9, 19] holds 10; (0, 10] holds 10; (20, 30] none; group 1 (0, 10]
    // holds 5; group 2 has no events.
    EXPECT_EQ(out, (std::vector<std::int64_t>{1, 0, 0, -1, 2, -1}));
}

TEST(NextEventWithin, EmptyAndHugeWindow) {
    // out starts at 7 so that the -1 must have been written by the call, even with no events and
    // null arrays.
    std::int64_t qg = 0, qt = std::numeric_limits<std::int64_t>::max() - 1, out = 7;
    next_event_within(nullptr, nullptr, 0, &qg, &qt, 1, 5, &out);
    EXPECT_EQ(out, -1);
    std::int64_t g = 0, t = std::numeric_limits<std::int64_t>::max();
    // Query time plus window exceeds the 64-bit range here. The event at the largest time is one
    // unit after the query and must still be found, so the upper bound cannot be a plain wrapped
    // sum.
    next_event_within(&g, &t, 1, &qg, &qt, 1, std::numeric_limits<std::int64_t>::max(), &out);
    EXPECT_EQ(out, 0);
}

TEST(NextEventWithin, AgreesWithScan) {
    std::mt19937 rng(3);
    std::vector<std::int64_t> g, t;
    for (std::int64_t grp = 0; grp < 4; ++grp) {
        std::int64_t time = 0;
        for (int k = 0; k < 30; ++k) {
            time += rng() % 5;  // repeats allowed
            g.push_back(grp);
            t.push_back(time);
        }
    }
    for (int q = 0; q < 400; ++q) {
        // Group 4 has no events, times start at -5 before the first event, and a window of 0 is
        // empty, so the edge cases turn up among the random queries.
        std::int64_t qg = rng() % 5, qt = static_cast<std::int64_t>(rng() % 80) - 5, w = rng() % 12, out;
        next_event_within(g.data(), t.data(), g.size(), &qg, &qt, 1, w, &out);
        EXPECT_EQ(out, naive_next(g, t, qg, qt, w)) << qg << " " << qt << " " << w;
    }
}

TEST(TrailingWindowStats, MeanStdMinMaxOverTheWindow) {
    // One group, readings at 0, 1, 2, 3 with one NaN; window 2 (open on the left).
    std::vector<std::int64_t> g{0, 0, 0, 0}, t{0, 1, 2, 3};
    // Values are stored row by row, two columns per reading: the second reading is {2, NaN}.
    std::vector<double> v{1, 10, 2, kNaN, 4, 30, 8, 40};  // two columns
    std::vector<std::int64_t> qg{0, 0, 0, 1}, qt{3, 2, -1, 3};
    // Results are laid out by query, then column, then mean, standard deviation, minimum and
    // maximum. Column 1 of the first query thus begins at 4 and the second query at 8.
    std::vector<double> out(qg.size() * 2 * kStats);
    trailing_window_stats(g.data(), t.data(), v.data(), 4, 2, qg.data(), qt.data(), qg.size(), 2, out.data());
    // Query at 3: readings at 2 and 3. Column 0: {4, 8}; column 1: {30, 40}.
    expect_same(out[0], 6);
    // The deviations from 6 are -2 and 2, so the squares sum to 8, divided by n - 1 = 1.
    expect_same(out[1], std::sqrt(8.0));
    expect_same(out[2], 4);
    expect_same(out[3], 8);
    expect_same(out[4], 35);
    expect_same(out[6], 30);
    expect_same(out[7], 40);
    // Query at 2: readings at 1 and 2. Column 0: {2, 4}; column 1: {NaN, 30} -> one value.
    expect_same(out[8], 3);
    expect_same(out[12], 30);
    // One value has a mean but no sample deviation, as n - 1 is zero.
    expect_same(out[13], kNaN);
    expect_same(out[14], 30);
    // Before the first reading, and an unknown group: NaN throughout.
    for (std::size_t k = 16; k < out.size(); ++k) expect_same(out[k], kNaN);
}

TEST(TrailingWindowStats, AgreesWithScan) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(5.0, 3.0);
    std::vector<std::int64_t> g, t;
    std::vector<double> v;
    for (std::int64_t grp = 0; grp < 3; ++grp) {
        std::int64_t time = 0;
        for (int k = 0; k < 40; ++k) {
            time += 1 + rng() % 3;
            g.push_back(grp);
            t.push_back(time);
            v.push_back(rng() % 7 == 0 ? kNaN : noise(rng));
        }
    }
    for (int q = 0; q < 300; ++q) {
        std::int64_t qg = rng() % 3, qt = rng() % 100, w = 1 + rng() % 10;
        double out[kStats];
        trailing_window_stats(g.data(), t.data(), v.data(), v.size(), 1, &qg, &qt, 1, w, out);
        // The window hangs from the latest reading at or before the query, not from the query
        // time. With readings at 5 and 8, a query at 50 and w = 4, the window is (4, 8] and holds
        // both. A NaN reading can still be that anchor; it is left out only when values are
        // collected.
        std::int64_t last = -1;
        for (std::size_t i = 0; i < g.size(); ++i)
            if (g[i] == qg && t[i] <= qt) last = t[i];
        std::vector<double> in;
        if (last >= 0)
            for (std::size_t i = 0; i < g.size(); ++i)
                if (g[i] == qg && t[i] > last - w && t[i] <= last && !std::isnan(v[i])) in.push_back(v[i]);
        // This covers a query before the group's first reading and a window whose values are all
        // NaN.
        if (in.empty()) {
            for (double x : out) expect_same(x, kNaN);
            continue;
        }
        double mean = 0, lo = in[0], hi = in[0];
        for (double x : in) {
            mean += x / in.size();
            lo = std::min(lo, x);
            hi = std::max(hi, x);
        }
        double ss = 0;
        for (double x : in) ss += (x - mean) * (x - mean);
        expect_same(out[0], mean);
        // The divisor n - 1 makes this the sample deviation, so a lone value gives NaN while its
        // mean, minimum and maximum stay defined.
        expect_same(out[1], in.size() > 1 ? std::sqrt(ss / (in.size() - 1)) : kNaN);
        expect_same(out[2], lo);
        expect_same(out[3], hi);
    }
}
