/*
 * Tests the SRU trainer's gradients, block processing, Adam update, proximal step, regulariser
 * sums and parameter snapshot on tiny random networks. The test network owns the weights, and the
 * trainer works on them through raw pointers, so a test can change a weight directly and the
 * trainer sees it, while trainer updates show up in the test's own vectors. Gradients accumulate
 * over steps, and the recurrent state is passed in explicitly when stepping by hand.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/causal/sru.hpp"

using namespace velora::causal;

namespace {

// Owns all buffers a trainer points into, so it must outlive the trainer, and its vectors must not
// be resized while one is using them.
struct Net {
    SruDims dims;
    std::array<std::vector<double>, kSruParams> store;
    std::vector<double> mask, series;
    std::size_t T = 0;

    Net(std::size_t n, std::size_t F, std::size_t d, std::size_t S, std::size_t fb, std::size_t fo, std::size_t T_,
        unsigned seed)
        : T(T_) {
        // dims has to be filled before the loop below, which asks it for the size of each
        // parameter.
        dims = {n, F, d, S, fb, fo};
        std::mt19937 g(seed);
        std::uniform_real_distribution<double> u(-0.6, 0.6);
        for (std::size_t i = 0; i < kSruParams; ++i) {
            store[i].resize(dims.param_size(i));
            for (double& v : store[i]) v = u(g);
        }
        // Each scale repeats one decay value for its d entries and the values cycle after four
        // scales; S = 3 uses 0.0, 0.3 and 0.9.
        const double A[] = {0.0, 0.3, 0.9, 0.99};
        for (std::size_t k = 0; k < S; ++k)
            for (std::size_t i = 0; i < d; ++i) mask.push_back(A[k % 4]);
        series.resize(T * n);
        for (double& v : series) v = 2 * u(g);
    }
    // The pointers refer to store itself, not to copies, so they are valid only while those
    // vectors keep their allocation.
    std::array<double*, kSruParams> params() {
        std::array<double*, kSruParams> p;
        for (std::size_t i = 0; i < kSruParams; ++i) p[i] = store[i].data();
        return p;
    }
};

}  // namespace

TEST(SruTrainer, StepGradientMatchesFiniteDifferences) {
    Net net(6, 2, 5, 3, 4, 3, 10, 7);
    SruTrainer tr(net.dims, net.params(), net.mask.data(), net.series.data(), net.T);
    std::vector<double> u_prev(net.dims.state());
    std::mt19937 g(3);
    std::normal_distribution<double> nd;
    for (double& v : u_prev) v = nd(g);  // a non-zero state: the feedback path matters
    const double* x = net.series.data() + 2 * net.dims.n;
    const double target[] = {0.3, -1.2};
    const double scale = 1.0 / 19.0;
    tr.zero_grad();
    const double loss = tr.step(x, target, scale, u_prev.data());
    // Both functions must agree on the loss, since the differences below use step_loss while the
    // gradient comes from step.
    EXPECT_NEAR(loss, tr.step_loss(x, target, scale, u_prev.data()), 1e-15);
    // For a central difference this step leaves a truncation error near 1e-12 and a rounding error
    // near 1e-10, both well under the 1e-7 tolerance.
    const double h = 1e-6;
    for (std::size_t i = 0; i < kSruParams; ++i) {
        for (std::size_t j = 0; j < net.store[i].size(); ++j) {
            // Perturbs the weight in the storage the trainer reads, and restores the saved value
            // afterwards so that the next entry is tested at the same point.
            double& w = net.store[i][j];
            const double keep = w;
            w = keep + h;
            const double up = tr.step_loss(x, target, scale, u_prev.data());
            w = keep - h;
            const double down = tr.step_loss(x, target, scale, u_prev.data());
            w = keep;
            const double numeric = (up - down) / (2 * h);
            EXPECT_NEAR(tr.grad(i)[j], numeric, 1e-7 * (1.0 + std::fabs(numeric)))
                << "parameter " << i << " entry " << j;
        }
    }
}

TEST(SruTrainer, BlockSumsStepGradientsWithTheStateHeldFixed) {
    Net net(4, 1, 3, 2, 2, 3, 12, 9);
    SruTrainer block(net.dims, net.params(), net.mask.data(), net.series.data(), net.T);
    SruTrainer steps(net.dims, net.params(), net.mask.data(), net.series.data(), net.T);
    std::vector<double> losses;
    // Covers four steps from row 3 with node 2 as the target and a loss scale of 0.25. The loop
    // below replays them by hand, predicting row t + 1 from row t.
    block.block(3, 4, 2, 0.25, losses);
    ASSERT_EQ(losses.size(), 4u);
    steps.zero_grad();
    // The replay starts from a zero state, which is what the block is expected to do as well.
    std::vector<double> u(net.dims.state(), 0.0);
    for (std::size_t s = 0; s < 4; ++s) {
        const std::size_t t = 3 + s;
        EXPECT_DOUBLE_EQ(losses[s],
                         steps.step(net.series.data() + t * 4, net.series.data() + (t + 1) * 4 + 2, 0.25, u.data()));
        // The new state enters the next step as plain input data, so no gradient flows back across
        // steps and the accumulated sum is made of one-step gradients.
        u = steps.state();
    }
    for (std::size_t i = 0; i < kSruParams; ++i)
        for (std::size_t j = 0; j < net.store[i].size(); ++j) EXPECT_DOUBLE_EQ(block.grad(i)[j], steps.grad(i)[j]);
    EXPECT_EQ(block.state(), steps.state());
}

TEST(SruTrainer, AdamFollowsTorchsFormula) {
    Net net(2, 1, 2, 1, 1, 1, 6, 1);
    // A copy is needed because adam_step overwrites net.store in place.
    auto before = net.store;
    SruTrainer tr(net.dims, net.params(), net.mask.data(), net.series.data(), net.T);
    std::vector<double> losses;
    tr.block(0, 3, 0, 0.5, losses);
    auto g1 = tr.grad(Wp);
    tr.adam_step(0.01);
    for (std::size_t j = 0; j < g1.size(); ++j) {
        // first step: m = 0.1 g, v = 0.001 g^2, p -= lr / 0.1 * m / (sqrt(v) / sqrt(0.001) + eps)
        const double m = 0.1 * g1[j], v = 0.001 * g1[j] * g1[j];
        // On the first step the bias corrections cancel the decay factors, so the move is close to
        // lr whatever the gradient's size: g = 0.2 gives 0.1 * 0.02 / 0.2 = 0.01.
        const double expected = before[Wp][j] - (0.01 / (1 - 0.9)) * m / (std::sqrt(v) / std::sqrt(1 - 0.999) + 1e-8);
        EXPECT_NEAR(net.store[Wp][j], expected, 1e-15);
    }
}

TEST(SruTrainer, ProximalStepsAndRegularisers) {
    Net net(4, 2, 2, 1, 1, 1, 6, 5);
    // input columns 0-1 (node 0) small, 2-3 (node 1) large; feedback column 4
    const double W[] = {0.01, -0.02, 1.0, 2.0, 0.5, 0.02, 0.01, -2.0, 1.0, -0.05};
    std::copy(std::begin(W), std::end(W), net.store[Wp].begin());
    SruTrainer tr(net.dims, net.params(), net.mask.data(), net.series.data(), net.T);
    const double l1_before = tr.l1_sum();
    // From Wp only the feedback entries 0.5 and -0.05 count towards the L1 sum; its input columns
    // are left to the column norms.
    double expected_l1 = 0.5 + 0.05;
    for (std::size_t k = Bp; k < kSruParams; ++k)
        for (double v : net.store[k]) expected_l1 += std::fabs(v);
    EXPECT_NEAR(l1_before, expected_l1, 1e-14);
    EXPECT_NEAR(tr.column_norm_sum(), std::hypot(0.01, 0.02) * 2 + std::hypot(1.0, 2.0) * 2, 1e-14);
    // The arguments are the entrywise threshold, the group threshold and the number of input
    // columns per node. A node's group spans both of its columns and both rows.
    tr.proximal(0.1, 1.0, 2);
    const auto& P = net.store[Wp];
    EXPECT_EQ(P[0], 0.0);  // node 0: group norm 0.0316 <= 1 → zero
    EXPECT_EQ(P[6], 0.0);
    // Node 1 has norm sqrt(10) = 3.162, so a threshold of 1 scales all its entries by about 0.684.
    const double g = std::sqrt(1 + 4 + 4 + 1), f = (g - 1.0) / g;
    EXPECT_NEAR(P[2], 1.0 * f, 1e-15);
    EXPECT_NEAR(P[8], 1.0 * f, 1e-15);
    EXPECT_NEAR(P[4], 0.4, 1e-15);  // feedback entries: entrywise
    // The magnitude 0.05 is below the threshold of 0.1, so the entry becomes zero instead of
    // changing sign.
    EXPECT_EQ(P[9], 0.0);
    tr.proximal(0.0, 0.0, 2);  // zero thresholds: groups with a norm >= 1e-8 unchanged
    EXPECT_NEAR(P[2], 1.0 * f, 1e-15);
    // Leaves node 1 with a group norm of 1e-10. Below 1e-8 the divisor stays at 1e-8, so even a
    // zero threshold shrinks the entry, by a factor of 0.01 to 1e-12.
    net.store[Wp][2] = 1e-10, net.store[Wp][3] = 0, net.store[Wp][7] = 0, net.store[Wp][8] = 0;
    tr.proximal(0.0, 0.0, 2);
    EXPECT_NEAR(net.store[Wp][2], 1e-10 * (1e-10 / 1e-8), 1e-25);
}

TEST(SruTrainer, ParamDeltaMeasuresTheMoveSinceTheSnapshot) {
    Net net(2, 1, 2, 1, 1, 1, 6, 2);
    SruTrainer tr(net.dims, net.params(), net.mask.data(), net.series.data(), net.T);
    tr.snapshot();
    EXPECT_EQ(tr.param_delta(), 0.0);
    net.store[Wy][0] += 0.5;
    net.store[Br][0] -= 0.25;
    // The delta is the sum of squared changes over all parameters, without a square root, so the
    // direction of a move is irrelevant.
    EXPECT_DOUBLE_EQ(tr.param_delta(), 0.25 + 0.0625);
}
