// Decision paths of fitted binary decision trees stored as node arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora::trees {

/// The node ids from the root (node 0) to the leaf that sample x reaches, in that order.
/// A node n with left[n] == -1 is a leaf; otherwise x goes left when
/// (float) x[feature[n]] <= threshold[n] (features are compared in single precision, as the
/// trees were grown on single-precision data), right otherwise.
std::vector<std::int64_t> decision_path(const std::int64_t* left, const std::int64_t* right,
                                        const std::int64_t* feature, const double* threshold, const double* x);

}  // namespace velora::trees
