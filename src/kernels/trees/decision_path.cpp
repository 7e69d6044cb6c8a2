/*
 * Follows one sample from node 0 through parallel node arrays, collecting each id until a leaf.
 */
#include "kernels/trees/decision_path.hpp"

namespace velora::trees {

std::vector<std::int64_t> decision_path(const std::int64_t* left, const std::int64_t* right,
                                        const std::int64_t* feature, const double* threshold, const double* x) {
    std::vector<std::int64_t> path;
    std::int64_t n = 0;
    path.push_back(n);
    while (left[n] != -1) {
        double v = static_cast<double>(static_cast<float>(x[feature[n]]));
        // NaN compares false with any threshold, so such a value goes right.
        n = v <= threshold[n] ? left[n] : right[n];
        path.push_back(n);
    }
    return path;
}

}  // namespace velora::trees
