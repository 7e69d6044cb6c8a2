/*
 * Builds an extended isolation forest and scores points with it. build draws a row sample for each
 * tree and hands it to Builder::node, which cuts it recursively with random hyperplanes and
 * appends nodes to the flat arrays of one shared Forest. score walks each point down from every
 * root with the same side test as the builder and turns the mean path length into a score. One
 * generator serves the whole build, so the order of the draws fixes the forest that a seed gives.
 */
#include "kernels/isoforest/eif.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace velora::isoforest {

// Uses ln(n - 1) plus Euler's constant for the harmonic number, which is poor for tiny n: at n = 2
// the formula would give about 0.15, hence the exact 1. For n = 256 it gives about 10.24.
double c_factor(double n) {
    if (n <= 1.0) return 0.0;
    if (n == 2.0) return 1.0;
    constexpr double euler = 0.5772156649015329;
    return 2.0 * (std::log(n - 1.0) + euler) - 2.0 * (n - 1.0) / n;
}

namespace {

struct Builder {
    const double* X;
    std::size_t d, extension, limit;
    std::mt19937_64& rng;
    Forest& f;

    // Appends one entry to every per-node array, with d zeros for the normal, so node i keeps its
    // normal at i * d. Inner nodes start out this way too and are then overwritten.
    std::int64_t leaf(std::size_t count) {
        const std::int64_t id = std::int64_t(f.offset.size());
        f.normal.insert(f.normal.end(), d, 0.0);
        f.offset.push_back(0.0);
        f.left.push_back(-1);
        f.right.push_back(-1);
        f.size.push_back(std::int64_t(count));
        return id;
    }

    /// rows[lo, hi) of the sample, at depth `depth`.
    std::int64_t node(std::vector<std::size_t>& rows, std::size_t lo, std::size_t hi, std::size_t depth) {
        const std::size_t count = hi - lo;
        // The depth limit also ends the recursion for duplicate rows, which no cut can separate.
        if (count <= 1 || depth >= limit) return leaf(count);
        std::vector<double> mn(d, INFINITY), mx(d, -INFINITY);
        for (std::size_t i = lo; i < hi; ++i)
            for (std::size_t j = 0; j < d; ++j) {
                const double v = X[rows[i] * d + j];
                mn[j] = std::min(mn[j], v);
                mx[j] = std::max(mx[j], v);
            }
        std::normal_distribution<double> gauss(0.0, 1.0);
        std::vector<double> w(d), p(d);
        for (std::size_t j = 0; j < d; ++j) w[j] = gauss(rng);
        // keep extension + 1 coordinates of the normal, zero the others
        if (extension + 1 < d) {
            // With d = 5 and extension 1, the shuffled positions idx[2] to idx[4] are zeroed and
            // two random coordinates keep their weight.
            std::vector<std::size_t> idx(d);
            std::iota(idx.begin(), idx.end(), 0);
            std::shuffle(idx.begin(), idx.end(), rng);
            for (std::size_t k = extension + 1; k < d; ++k) w[idx[k]] = 0.0;
        }
        for (std::size_t j = 0; j < d; ++j) {
            std::uniform_real_distribution<double> u(0.0, 1.0);
            p[j] = mn[j] + (mx[j] - mn[j]) * u(rng);
        }
        double off = 0.0;
        for (std::size_t j = 0; j < d; ++j) off += w[j] * p[j];
        auto goes_left = [&](std::size_t r) {
            double s = 0.0;
            for (std::size_t j = 0; j < d; ++j) s += w[j] * X[r * d + j];
            return s <= off;
        };
        // Reorders rows in place so that each child owns a contiguous range. One side may come out
        // empty and becomes a leaf of size 0, which adds nothing to a path length.
        const std::size_t mid =
            std::size_t(std::partition(rows.begin() + long(lo), rows.begin() + long(hi), goes_left) - rows.begin());
        // The id is taken before the children are built, so a parent precedes its subtree. The
        // recursion grows the vectors and may move their storage, so the links are stored by index
        // afterwards, not through a kept reference.
        const std::int64_t id = leaf(count);
        std::copy(w.begin(), w.end(), f.normal.begin() + long(std::size_t(id) * d));
        f.offset[std::size_t(id)] = off;
        const std::int64_t l = node(rows, lo, mid, depth + 1);
        const std::int64_t r = node(rows, mid, hi, depth + 1);
        f.left[std::size_t(id)] = l;
        f.right[std::size_t(id)] = r;
        return id;
    }
};

}  // namespace

Forest build(const double* X, std::size_t n, std::size_t d, std::size_t n_trees, std::size_t sample_size,
             std::size_t extension_level, std::uint64_t seed, kernels::Interrupt& interrupt) {
    Forest f;
    f.n_features = d;
    f.sample_size = std::min(sample_size, n);
    std::mt19937_64 rng(seed);
    // A sample of 256 gives a limit of 8 and one of 100 gives 7. The floor of 2 keeps log2 away
    // from 0 for empty samples.
    const std::size_t limit = std::size_t(std::ceil(std::log2(double(std::max<std::size_t>(f.sample_size, 2)))));
    Builder b{X, d, std::min(extension_level, d > 0 ? d - 1 : 0), limit, rng, f};
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), 0);
    for (std::size_t t = 0; t < n_trees; ++t) {
        interrupt.check();
        // a sample without replacement: the first sample_size of a partial shuffle
        for (std::size_t i = 0; i < f.sample_size; ++i) {
            // Each swap picks from the positions not yet fixed. `all` stays a permutation of the
            // row numbers, so it need not be reset between trees.
            std::uniform_int_distribution<std::size_t> pick(i, n - 1);
            std::swap(all[i], all[pick(rng)]);
        }
        std::vector<std::size_t> rows(all.begin(), all.begin() + long(f.sample_size));
        f.roots.push_back(b.node(rows, 0, rows.size(), 0));
    }
    return f;
}

void score(const Forest& f, const double* X, std::size_t m, double* out) {
    const std::size_t d = f.n_features;
    const double norm = c_factor(double(f.sample_size));
    for (std::size_t i = 0; i < m; ++i) {
        const double* x = X + i * d;
        double total = 0.0;
        for (std::int64_t root : f.roots) {
            std::size_t node = std::size_t(root), depth = 0;
            while (f.left[node] >= 0) {
                const double* w = f.normal.data() + node * d;
                double s = 0.0;
                for (std::size_t j = 0; j < d; ++j) s += w[j] * x[j];
                node = std::size_t(s <= f.offset[node] ? f.left[node] : f.right[node]);
                ++depth;
            }
            // The leaf's c_factor stands for the depth its remaining points would have needed, had
            // the limit not stopped the tree.
            total += double(depth) + c_factor(double(f.size[node]));
        }
        const double mean = f.roots.empty() ? 0.0 : total / double(f.roots.size());
        // A mean path equal to norm scores 0.5 and shorter paths score higher. Samples of at most
        // one row have norm 0 and get 0.5 instead of a division by zero.
        out[i] = norm > 0.0 ? std::pow(2.0, -mean / norm) : 0.5;
    }
}

}  // namespace velora::isoforest
