/*
 * Checks that walking a binary decision tree returns the visited node numbers from root to leaf.
 * The tree is given as parallel arrays indexed by node, and a value at or below the threshold goes
 * left.
 */
#include "kernels/trees/decision_path.hpp"

#include <gtest/gtest.h>

using velora::trees::decision_path;

// Tree:        0: x[1] <= 0.5
//            /              \
//   1: x[0] <= 2.0         2: leaf
//     /        \
//  3: leaf    4: leaf
TEST(DecisionPath, FollowsThresholdsRootFirst) {
    // A child of -1 marks a leaf; feature and threshold are mere fillers there.
    std::int64_t left[] = {1, 3, -1, -1, -1}, right[] = {2, 4, -1, -1, -1}, feature[] = {1, 0, -2, -2, -2};
    double threshold[] = {0.5, 2.0, -2, -2, -2};
    // Sample b has x[1] exactly at 0.5 and must still go left to node 1; its x[0] = 3.0 then leads
    // to node 4.
    double a[] = {1.0, 0.2}, b[] = {3.0, 0.5}, c[] = {0.0, 0.9};
    EXPECT_EQ(decision_path(left, right, feature, threshold, a), (std::vector<std::int64_t>{0, 1, 3}));
    EXPECT_EQ(decision_path(left, right, feature, threshold, b), (std::vector<std::int64_t>{0, 1, 4}));
    EXPECT_EQ(decision_path(left, right, feature, threshold, c), (std::vector<std::int64_t>{0, 2}));
}

TEST(DecisionPath, ComparesInSinglePrecision) {
    // 0.1 in single precision is above the double 0.1 threshold's float neighbour below it.
    std::int64_t left[] = {1, -1, -1}, right[] = {2, -1, -1}, feature[] = {0, -2, -2};
    double threshold[] = {static_cast<double>(static_cast<float>(0.1)), -2, -2};
    double x[] = {0.1};
    EXPECT_EQ(decision_path(left, right, feature, threshold, x), (std::vector<std::int64_t>{0, 1}));
}

TEST(DecisionPath, SingleLeafTree) {
    // The root is already a leaf, so the walk must stop before using -2 as an index into x.
    std::int64_t left[] = {-1}, right[] = {-1}, feature[] = {-2};
    double threshold[] = {-2}, x[] = {5.0};
    EXPECT_EQ(decision_path(left, right, feature, threshold, x), (std::vector<std::int64_t>{0}));
}
