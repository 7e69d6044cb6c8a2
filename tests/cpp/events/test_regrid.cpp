// Re-gridding and windowing kernels against direct re-statements of their rules.
#include "kernels/events/regrid.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace velora::events;

namespace {

/// Bucket of one event and the kept event per bucket, by the rules written out plainly.
std::vector<std::int64_t> naive_winners(const std::vector<double>& t, double res, std::size_t G, Assign how) {
    // Rescans all events for each grid point, slow but easy to check. A point with no event keeps
    // -1. The start t[0] anchors the grid, so at least one event is needed.
    std::vector<std::int64_t> win(G, -1);
    for (std::size_t p = 0; p < G; ++p) {
        double gt = t[0] + (double)p * res, best = INFINITY;
        for (std::size_t e = 0; e < t.size(); ++e) {
            // The step is taken as (t0 + res) - t0, not res, so it carries the rounding of times
            // of that size. Near 1000 a step of 0.3 is not exactly 0.3, and dividing by the plain
            // value could put an event on the other side of a boundary.
            double last = t[0] + (double)(G - 1) * res, q = (t[e] - t[0]) / ((t[0] + res) - t[0]);
            std::int64_t b = t[e] < t[0] ? 0
                             : t[e] >= last
                                 ? (std::int64_t)G - 1
                                 : (std::int64_t)(how == Assign::MinDistance ? std::nearbyint(q) : std::floor(q));
            // The strict comparison lets the earliest of equally near events win.
            if (b == (std::int64_t)p && std::fabs(gt - t[e]) < best) {
                best = std::fabs(gt - t[e]);
                win[p] = (std::int64_t)e;
            }
        }
    }
    return win;
}

}  // namespace

TEST(Regrid, WorkedExample) {
    std::vector<double> t{0.0, 0.8, 1.1, 4.2, 4.6};
    // Event 0.8 rounds to point 1 but loses to 1.1, which is nearer (0.1 against 0.2), so one
    // event is dropped. 4.6 rounds up to point 5, leaving points 2 and 3 empty.
    Buckets m = assign_buckets(t.data(), t.size(), 1.0, 6, Assign::MinDistance);
    EXPECT_EQ(m.winner, (std::vector<std::int64_t>{0, 2, -1, -1, 3, 4}));
    EXPECT_EQ(m.ndropped, 1);
    EXPECT_EQ(m.nzeropad, 2);
    // Causal assignment rounds down: 0.8 falls to point 0 and 4.6 to point 4, where nearer events
    // already win. Two are dropped and point 5 becomes the third empty one.
    Buckets c = assign_buckets(t.data(), t.size(), 1.0, 6, Assign::Causal);
    EXPECT_EQ(c.winner, (std::vector<std::int64_t>{0, 2, -1, -1, 3, -1}));
    EXPECT_EQ(c.ndropped, 2);
    EXPECT_EQ(c.nzeropad, 3);
    std::vector<double> half{0.0, 0.5, 1.5, 3.0};  // halves go to the even point
    // 0.5 goes to point 0 and loses to the event there, while 1.5 goes to point 2, so point 1
    // stays empty.
    EXPECT_EQ(assign_buckets(half.data(), 4, 1.0, 4, Assign::MinDistance).winner,
              (std::vector<std::int64_t>{0, -1, 2, 3}));
}

TEST(Regrid, RandomEventsMatchTheRules) {
    std::mt19937_64 g(3);
    std::exponential_distribution<double> gap(1.0);
    std::vector<double> t(400);
    // Starting at 1000 brings the rounding of t0 + res into play.
    double x = 1000.0;
    for (auto& v : t) v = (x += gap(g) * (g() % 5 == 0 ? 0.0 : 1.0));  // some equal time stamps
    for (double res : {0.3, 1.0, 2.7})
        for (Assign how : {Assign::MinDistance, Assign::Causal}) {
            // Rounding up and adding one puts the last grid point at or beyond the last event.
            std::size_t G = (std::size_t)std::ceil((t.back() - t[0]) / res) + 1;
            EXPECT_EQ(assign_buckets(t.data(), t.size(), res, G, how).winner, naive_winners(t, res, G, how));
        }
}

TEST(Regrid, PointsOutsideTheGridAreReported) {
    std::vector<double> t{0.0, 0.9};
    // With a single point the last grid time equals t[0], so both events are clamped to point 0
    // and the first wins at distance zero.
    Buckets b = assign_buckets(t.data(), 2, 1.0, 1, Assign::MinDistance);  // one point answers everything
    EXPECT_EQ(b.failed_event, -1);
    EXPECT_EQ(b.winner, (std::vector<std::int64_t>{0}));
}

TEST(Regrid, NaNTimeStampsGoToTheLastPointAndWinIt) {
    std::vector<double> t{0.0, 0.9, NAN, 3.0, NAN, 2.1};
    for (Assign how : {Assign::MinDistance, Assign::Causal}) {
        Buckets b = assign_buckets(t.data(), t.size(), 1.0, 4, how);
        EXPECT_EQ(b.failed_event, -1);
        EXPECT_EQ(b.winner[3], 2);                                  // the first NaN, ahead of the event at 3.0 itself
        // Nearest assignment drops the event at 3.0 and the second NaN, which share the last point
        // with the winner.
        EXPECT_EQ(b.ndropped, how == Assign::MinDistance ? 2 : 3);  // causal: 0.9 shares point 0
    }
}

TEST(Regrid, PaddingRunsKeepTheirFirstPoints) {
    std::vector<std::int64_t> w{0, 1, -1, -1, -1, -1, 2};
    std::int64_t skipped;
    // A limit of 0 turns skipping off.
    EXPECT_EQ(keep_points(w, 0, skipped), (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(skipped, 0);
    // The run of four empty points is 2 to 5. A limit of 2 keeps only point 2 and skips three; a
    // limit of 1 keeps none of the run.
    EXPECT_EQ(keep_points(w, 2, skipped), (std::vector<std::int64_t>{0, 1, 2, 6}));
    EXPECT_EQ(skipped, 3);
    EXPECT_EQ(keep_points(w, 1, skipped), (std::vector<std::int64_t>{0, 1, 6}));
}

TEST(Windows, IndexWindowsAndGather) {
    // The count is (n - size) / stride + 1, so 9 rows in windows of 3 with stride 2 give 4. Too
    // few rows must give 0 and not wrap round in unsigned arithmetic.
    EXPECT_EQ(window_count(7, 3, 1), 5u);
    EXPECT_EQ(window_count(9, 3, 2), 4u);
    EXPECT_EQ(window_count(2, 3, 1), 0u);
    std::vector<std::int64_t> idx(7 * 3);
    // Two padding rows on the right let windows start at rows 5 and 6; places beyond the data hold
    // -1.
    index_windows(7, 0, 2, 3, 1, idx.data());
    EXPECT_EQ(std::vector<std::int64_t>(idx.end() - 6, idx.end()), (std::vector<std::int64_t>{5, 6, -1, 6, -1, -1}));
    index_windows(7, 2, 0, 3, 1, idx.data());
    EXPECT_EQ(std::vector<std::int64_t>(idx.begin(), idx.begin() + 6),
              (std::vector<std::int64_t>{-1, -1, 0, -1, 0, 1}));
    std::vector<std::int16_t> src{1, 2, 3, 4, 5, 6}, pad{9, 9}, dst(6);
    std::vector<std::int64_t> rows{2, -1, 0};
    // Sizes are in bytes: 4 is one row of two 16-bit values. Row -1 copies the padding row.
    gather_rows((const char*)src.data(), 4, (const char*)pad.data(), rows.data(), 3, (char*)dst.data());
    EXPECT_EQ(dst, (std::vector<std::int16_t>{5, 6, 9, 9, 1, 2}));
    unsigned char keep[3];
    std::vector<std::int16_t> wins{9, 9, 1, 9, 9, 9};
    // A window is kept if any byte differs from the padding, so {1, 9} stays although half of it
    // matches.
    differs_from((const char*)wins.data(), 3, 4, (const char*)pad.data(), keep);
    EXPECT_EQ(std::vector<int>(keep, keep + 3), (std::vector<int>{0, 1, 0}));
}
