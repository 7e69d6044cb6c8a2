// Extended isolation forest: trees that isolate points by random hyperplane
// cuts. A node's cut has a random normal vector (normally distributed, with all
// but extension_level + 1 of its coordinates zeroed) through a point drawn
// uniformly in the bounding box of the node's sample; a point's anomaly score is
// 2^(-E[h] / c(psi)), h its path length (plus c(size) at the leaf it ends in) and
// psi the sample size per tree. Higher scores are more anomalous.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/interrupt.hpp"

namespace velora::isoforest {

/// All trees in flat arrays: node i is a leaf when left[i] < 0 (then size[i] points
/// reached it), else points with dot(normal_i, x) <= offset[i] go left.
struct Forest {
    std::size_t n_features = 0, sample_size = 0;
    std::vector<double> normal;  // nodes x n_features
    std::vector<double> offset;
    std::vector<std::int64_t> left, right, size;
    std::vector<std::int64_t> roots;
};

/// Builds n_trees trees from the n x d row-major matrix X, each on a sample of
/// sample_size rows drawn without replacement, depth limited to ceil(log2(sample_size)).
/// `interrupt` is checked once per tree (a forest of many trees can be stopped).
Forest build(const double* X, std::size_t n, std::size_t d, std::size_t n_trees, std::size_t sample_size,
             std::size_t extension_level, std::uint64_t seed, kernels::Interrupt& interrupt);
inline Forest build(const double* X, std::size_t n, std::size_t d, std::size_t n_trees, std::size_t sample_size,
                    std::size_t extension_level, std::uint64_t seed) {
    kernels::Interrupt never;
    return build(X, n, d, n_trees, sample_size, extension_level, seed, never);
}

/// Average path length of an unsuccessful search in a binary tree of n points.
double c_factor(double n);

/// Anomaly scores of the m x d rows of X.
void score(const Forest& f, const double* X, std::size_t m, double* out);

}  // namespace velora::isoforest
