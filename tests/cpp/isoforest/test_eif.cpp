// Extended isolation forest: isolated points score higher than clustered ones.
#include "kernels/isoforest/eif.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using namespace velora::isoforest;

TEST(Eif, CFactor) {
    EXPECT_EQ(c_factor(1), 0.0);
    EXPECT_EQ(c_factor(2), 1.0);
    EXPECT_NEAR(c_factor(256), 10.244, 1e-3);
}

TEST(Eif, OutlierScoresHighestAndForestIsSeeded) {
    std::mt19937_64 g(1);
    std::normal_distribution<double> nd(0, 1);
    const std::size_t n = 500, d = 3;
    std::vector<double> X(n * d);
    for (auto& v : X) v = nd(g);
    // The other rows are standard normal draws, so 8 in all three coordinates puts this row far
    // from the cluster.
    for (std::size_t j = 0; j < d; ++j) X[7 * d + j] = 8.0;  // row 7 lies far out
    for (std::size_t ext : {std::size_t(0), std::size_t(2)}) {
        Forest f = build(X.data(), n, d, 100, 256, ext, 42);
        std::vector<double> s(n);
        score(f, X.data(), n, s.data());
        EXPECT_EQ(std::max_element(s.begin(), s.end()) - s.begin(), 7);
        EXPECT_GT(s[7], 0.6);
        // The same data, settings and seed must rebuild the same trees; cut offsets and child
        // links are compared exactly.
        Forest again = build(X.data(), n, d, 100, 256, ext, 42);
        EXPECT_EQ(again.offset, f.offset);
        EXPECT_EQ(again.left, f.left);
    }
    // extension level 0: one coordinate per cut
    Forest axis = build(X.data(), n, d, 5, 64, 0, 3);
    for (std::size_t i = 0; i < axis.offset.size(); ++i) {
        // Entries with a negative left link are skipped, so the count below applies to nodes that
        // split.
        if (axis.left[i] < 0) continue;
        int nonzero = 0;
        // Each node owns d consecutive entries of normal, starting at i * d.
        for (std::size_t j = 0; j < d; ++j) nonzero += axis.normal[i * d + j] != 0.0;
        EXPECT_EQ(nonzero, 1);
    }
}
