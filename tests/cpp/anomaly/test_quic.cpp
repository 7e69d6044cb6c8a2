/*
 * Tests a solver for the problem of minimising sum(S * P) - log det P + lambda * sum|P|, from its
 * parts up to the whole. Coordinate descent turns X, its inverse W and S into a direction D; a
 * line search turns X and D into a new matrix, its inverse and its cost; the full solve is judged
 * by its optimality conditions. Expected values come from slow local recomputation and from small
 * problems solved by hand. Output matrices are buffers that the tests size beforehand, while
 * outcomes come back through a status, a result struct and an FpWatch.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernels/anomaly/quic.hpp"
#include "reference.hpp"

using namespace velora::anomaly;
using velora::kernels::Interrupt;

namespace {
Interrupt no_interrupt;  // never stops
}

namespace {

// Soft threshold: moves z towards zero by r and gives zero once |z| <= r, so soft(3, 1) = 2,
// soft(-3, 1) = -2 and soft(0.5, 1) = 0. This exact zero is how the penalty yields entries of X +
// D that vanish instead of being merely small.
double soft(double z, double r) {
    const double m = std::fabs(z) - r;
    return (z > 0 ? 1.0 : (z < 0 ? -1.0 : 0.0)) * (m > 0 ? m : 0.0);
}

// Coordinate descent on the quadratic model, recomputing W D W from scratch
// for every coordinate.
ref::M naive_direction(const ref::M& X, const ref::M& W, const ref::M& S, int n, long sweeps, double lambda,
                       double tol) {
    // D is updated in place, so a later coordinate sees the moves made earlier in the same sweep.
    // The visiting order therefore shapes the result of a finite number of sweeps, and the kernel
    // can match after one sweep only if it follows the same order.
    ref::M D(n * n, 0.0);
    for (long s = 0; s < sweeps; ++s)
        for (int i = 0; i < n; ++i)
            for (int j = i; j < n; ++j) {
                const double g = S[i * n + j] - W[i * n + j];
                // An entry takes part if X is nonzero there or its gradient can beat the penalty.
                // The test reads X and not X + D, so membership is the same in each sweep. At
                // lambda = 0 the bound is -tol, which admits every finite gradient.
                if (!(std::fabs(g) > lambda - tol || X[i * n + j] != 0)) continue;
                const ref::M wdw = ref::matmul(ref::matmul(W, D, n), W, n);
                // Curvature along this coordinate. An off-diagonal move changes (i, j) and (j, i)
                // together, which adds W_ii * W_jj; on the diagonal W_ii squared is the whole of
                // it.
                double a = W[i * n + j] * W[i * n + j];
                if (i != j) a += W[i * n + i] * W[j * n + j];
                const double b = g + wdw[i * n + j];
                const double c = X[i * n + j] + D[i * n + j];
                // Exact minimiser along the coordinate, where b is the slope after the moves so
                // far and c the current value of X + D. With lambda = 0 it is the plain Newton
                // step -b / a; when the threshold gives 0, mu = -c takes the entry to zero.
                const double mu = -c + soft(c - b / a, lambda / a);
                D[i * n + j] += mu;
                if (i != j) D[j * n + i] += mu;
            }
    return D;
}

double objective_ref(const ref::M& S, const ref::M& P, int n, double lambda) {
    // Filled by logdet and then dropped, so the result is the objective just for a positive
    // definite P.
    double sign;
    double c = 0;
    for (int i = 0; i < n * n; ++i) c += P[i] * S[i] + lambda * std::fabs(P[i]);
    return c - ref::logdet(P, n, sign);
}

}  // namespace

TEST(QuicObjective, IdentityExample) {
    const ref::M I = ref::eye(2);
    FpWatch fp;
    EXPECT_DOUBLE_EQ(quic_objective(I.data(), I.data(), 2, nullptr, 1.0, fp), 4.0);
    EXPECT_DOUBLE_EQ(quic_objective(I.data(), I.data(), 2, I.data(), 1.0, fp), 4.0);
    const ref::M P = {2, 0, 0, 3};  // the diagonal pays the penalty too
    EXPECT_NEAR(quic_objective(I.data(), P.data(), 2, nullptr, 0.5, fp), 5 - std::log(6.0) + 2.5, 1e-14);
    const ref::M neg = {0, 1, 1, 0};
    // The determinant is -1, so P is not positive definite. The answer is infinity, which compares
    // as worse than any finite cost.
    EXPECT_EQ(quic_objective(I.data(), neg.data(), 2, nullptr, 0.5, fp), INFINITY);
}

TEST(QuicDirection, MatchesNaiveCoordinateDescent) {
    const int n = 6;
    const ref::M S = ref::random_spd(n, 101);
    ref::M X = ref::random_spd(n, 102, 2.0);
    const ref::M W = ref::inverse(X, n);
    for (double lambda : {0.0, 0.05, 0.3}) {
        for (long sweeps : {1L, 3L}) {
            ref::M D(n * n);
            FpWatch fp;
            ASSERT_EQ(quic_newton_direction(X.data(), W.data(), S.data(), n, sweeps, lambda, 1e-5, D.data(), fp,
                                            no_interrupt),
                      Status::ok);
            const ref::M want = naive_direction(X, W, S, n, sweeps, lambda, 1e-5);
            EXPECT_LT(ref::max_abs_diff(D, want), 1e-10) << lambda << " " << sweeps;
            // Exact equality: both triangles must hold the same bits, not just close values.
            EXPECT_EQ(D, ref::transpose(D, n));
        }
    }
}

TEST(QuicDirection, ZeroSweepsAndFixedEntries) {
    const int n = 3;
    const ref::M S = ref::eye(n);
    const ref::M X = ref::eye(n), W = ref::eye(n);
    // Filled with ones so that the zeros after zero sweeps prove the kernel clears its output
    // instead of continuing from it.
    ref::M D(9, 1.0);
    FpWatch fp;
    ASSERT_EQ(quic_newton_direction(X.data(), W.data(), S.data(), n, 0, 0.1, 1e-5, D.data(), fp, no_interrupt),
              Status::ok);
    EXPECT_EQ(D, ref::M(9, 0.0));
    // G = 0 off the diagonal and X_ij = 0 there: those entries stay exactly zero
    ASSERT_EQ(quic_newton_direction(X.data(), W.data(), S.data(), n, 5, 0.1, 1e-5, D.data(), fp, no_interrupt),
              Status::ok);
    // The diagonal is left out because it does move: X = 1, a = 1 and b = 0 there, so mu = -1 +
    // 0.9 = -0.1.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (i != j) EXPECT_EQ(D[i * n + j], 0.0);
}

TEST(QuicDirection, OneByOneTakesSingleStep) {
    // f(p) = s p - log p + lambda p; from p = 1/s the model step lands on the
    // Newton point of the smooth part shifted by the penalty.
    const double s = 2.0, lambda = 0.5, x = 1.0 / s, w = s;
    ref::M D(1);
    FpWatch fp;
    ASSERT_EQ(quic_newton_direction(&x, &w, &s, 1, 1, lambda, 1e-5, D.data(), fp, no_interrupt), Status::ok);
    // Here a = 4, b = 0 and c = 0.5, so mu = -0.5 + soft(0.5, 0.125) = -0.125. In a second sweep b
    // = -0.5 and c = 0.375; the threshold argument is 0.5 again and mu comes out as 0.
    const double a = w * w, b = s - w, c = x;
    const double mu = -c + soft(c - b / a, lambda / a);
    EXPECT_DOUBLE_EQ(D[0], mu);
    // further sweeps keep it (the one-dimensional model is solved exactly)
    ASSERT_EQ(quic_newton_direction(&x, &w, &s, 1, 4, lambda, 1e-5, D.data(), fp, no_interrupt), Status::ok);
    EXPECT_NEAR(D[0], mu, 1e-15);
}

TEST(QuicDirection, ZeroCurvatureRaisesWhenAsked) {
    // A zero W makes the curvature 0 while S - W is 1 on the diagonal, so b / a divides 1 by 0.
    const ref::M X = {1, 0, 0, 1}, W = {0, 0, 0, 0}, S = {1, 0, 0, 1};
    ref::M D(4);
    // Without a mask the watch records the flag and the call still succeeds; with the mask below,
    // the same flag becomes the returned error.
    FpWatch quiet;
    EXPECT_EQ(quic_newton_direction(X.data(), W.data(), S.data(), 2, 1, 0.1, 1e-5, D.data(), quiet, no_interrupt),
              Status::ok);
    EXPECT_NE(quiet.seen() & fp_divide, 0);
    FpWatch strict(fp_divide | fp_invalid);
    EXPECT_EQ(quic_newton_direction(X.data(), W.data(), S.data(), 2, 1, 0.1, 1e-5, D.data(), strict, no_interrupt),
              Status::float_error);
}

TEST(QuicArmijo, AcceptsFullDescentStep) {
    const int n = 4;
    const ref::M S = ref::random_spd(n, 111);
    const ref::M X = ref::eye(n), W = ref::eye(n);
    ref::M D(n * n);
    FpWatch fp;
    ASSERT_EQ(quic_newton_direction(X.data(), W.data(), S.data(), n, 20, 0.05, 1e-5, D.data(), fp, no_interrupt),
              Status::ok);
    ref::M nX(n * n), nW(n * n), L(n * n);
    ArmijoResult res;
    // The search measures its trials against the cost handed in, so this must be the objective of
    // X under the same S and lambda.
    const double cost = quic_objective(S.data(), X.data(), n, nullptr, 0.05, fp);
    ASSERT_EQ(quic_armijo(S.data(), X.data(), W.data(), D.data(), n, cost, 0.05, 0.5, 0.499, nullptr, nX.data(),
                          nW.data(), L.data(), res, fp),
              Status::ok);
    EXPECT_FALSE(res.capped);
    EXPECT_LT(res.cost, cost);
    // Cost, matrix and inverse must all describe the same accepted trial.
    EXPECT_NEAR(res.cost, objective_ref(S, nX, n, 0.05), 1e-10);
    EXPECT_LT(ref::max_abs_diff(nW, ref::inverse(nX, n)), 1e-10);
    EXPECT_EQ(nW, ref::transpose(nW, n));
}

TEST(QuicArmijo, NonFiniteDirectionIsCapped) {
    const int n = 2;
    const ref::M S = ref::eye(n), X = ref::eye(n), W = ref::eye(n);
    // A NaN in D stays NaN under any step length, so none of the trials can give a positive
    // definite matrix.
    const ref::M D = {NAN, 0, 0, 1};
    ref::M nX(4), nW(4), L(4);
    ArmijoResult res;
    std::vector<std::string> lines;
    FpWatch fp;
    ASSERT_EQ(quic_armijo(
                  S.data(), X.data(), W.data(), D.data(), n, 2.0, 0.1, 0.5, 0.5,
                  [&](const std::string& s) { lines.push_back(s); }, nX.data(), nW.data(), L.data(), res, fp),
              Status::ok);
    EXPECT_TRUE(res.capped);
    // The search falls back to its inputs. The objective of X would be 2.2 at lambda 0.1, so 2.0
    // shows that the cost is the one passed in and not a recomputed one. The status stays ok;
    // capped is what tells the caller that no step was taken.
    EXPECT_EQ(res.cost, 2.0);
    EXPECT_EQ(nX, X);
    EXPECT_EQ(nW, W);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kArmijoMaxTrials));
    EXPECT_EQ(lines[0], "error: Matrix is not positive definite");
}

TEST(QuicSolve, OneByOneReachesTheMinimiser) {
    const double s = 2.0;
    for (double lambda : {0.1, 0.5, 3.0}) {
        QuicSettings cfg;
        cfg.lambda = lambda;
        double P = 0, C = 0;
        QuicResult res;
        FpWatch fp;
        ASSERT_EQ(quic_solve(&s, nullptr, 1, cfg, nullptr, nullptr, &P, &C, res, fp, no_interrupt), Status::ok);
        // The derivative s + lambda - 1 / p vanishes at p = 1 / (s + lambda), so lambda 0.5 gives
        // P = 0.4 and C = 2.5. Inverting magnifies an error in P by (s + lambda) squared, 25 at
        // lambda 3, hence the looser bound on C.
        EXPECT_NEAR(P, 1.0 / (s + lambda), 1e-8);
        EXPECT_NEAR(C, s + lambda, 1e-6);
    }
}

TEST(QuicSolve, SatisfiesOptimalityConditions) {
    const int n = 10;
    const ref::M S = ref::random_spd(n, 121, 0.3);
    const double lambda = 0.08;
    QuicSettings cfg;
    cfg.lambda = lambda;
    cfg.tol = 1e-12;
    cfg.max_iter = 100;
    ref::M P(n * n), C(n * n);
    QuicResult res;
    FpWatch fp;
    ASSERT_EQ(quic_solve(S.data(), nullptr, n, cfg, nullptr, nullptr, P.data(), C.data(), res, fp, no_interrupt),
              Status::ok);
    // n_iter is the zero-based index of the last iteration, so costs holds the starting cost and
    // n_iter + 1 further ones.
    EXPECT_EQ(res.costs.size(), static_cast<size_t>(res.n_iter + 2));
    const ref::M Pinv = ref::inverse(P, n);
    int zeros = 0;
    for (int k = 0; k < n * n; ++k) {
        // Gradient of the smooth part. At the minimum it equals -lambda * sign(P) where P is
        // nonzero and lies within [-lambda, lambda] where P is zero.
        const double g = S[k] - Pinv[k];
        if (P[k] != 0) {
            EXPECT_NEAR(g + lambda * (P[k] > 0 ? 1 : -1), 0.0, 1e-3) << k << " " << P[k];
        } else {
            ++zeros;
            EXPECT_LE(std::fabs(g), lambda + 1e-3) << k;
        }
    }
    // Without a zero in P the second condition would have gone untested.
    EXPECT_GT(zeros, 0);
    for (size_t k = 1; k < res.costs.size(); ++k) EXPECT_LE(res.costs[k], res.costs[k - 1] + 1e-12);
    EXPECT_NEAR(res.costs.back(), objective_ref(S, P, n, lambda), 1e-9);
}

TEST(QuicSolve, StartingPointAndIterationCount) {
    const int n = 3;
    const ref::M S = {2, 0, 0, 0, 3, 0, 0, 0, 4};
    QuicSettings cfg;
    cfg.lambda = 0.1;
    cfg.tol = 0;  // never stops early
    cfg.max_iter = 4;
    ref::M P(9), C(9);
    QuicResult res;
    FpWatch fp;
    ASSERT_EQ(quic_solve(S.data(), nullptr, n, cfg, nullptr, nullptr, P.data(), C.data(), res, fp, no_interrupt),
              Status::ok);
    EXPECT_EQ(res.n_iter, 3);
    EXPECT_EQ(res.costs.size(), 5u);
    // a diagonal covariance starts from itself: cost of inv(S)
    ref::M P0 = {0.5, 0, 0, 0, 1.0 / 3, 0, 0, 0, 0.25};
    EXPECT_NEAR(res.costs[0], objective_ref(S, P0, n, 0.1), 1e-14);
    cfg.max_iter = 0;
    ASSERT_EQ(quic_solve(S.data(), nullptr, n, cfg, nullptr, nullptr, P.data(), C.data(), res, fp, no_interrupt),
              Status::ok);
    // With no iteration run, the index of the last one is -1.
    EXPECT_EQ(res.n_iter, -1);
}

TEST(QuicSolve, VerboseLines) {
    // The iteration is padded to three characters and the cost to nine, so 1.25e+01 gains a blank
    // and -3.00e+00 does not; the difference is not padded.
    EXPECT_EQ(quic_progress_line(0, 12.5, -0.25), "[graph_quic] Iteration   0, cost  1.25e+01, difference -2.500e-01");
    EXPECT_EQ(quic_progress_line(12, -3.0, 0.0), "[graph_quic] Iteration  12, cost -3.00e+00, difference 0.000e+00");
    const ref::M S = ref::random_spd(3, 131);
    QuicSettings cfg;
    cfg.verbose = true;
    cfg.max_iter = 3;
    cfg.tol = 0;
    std::vector<std::string> lines;
    ref::M P(9), C(9);
    QuicResult res;
    FpWatch fp;
    ASSERT_EQ(quic_solve(
                  S.data(), nullptr, 3, cfg, [&](const std::string& s) { lines.push_back(s); }, nullptr, P.data(),
                  C.data(), res, fp, no_interrupt),
              Status::ok);
    EXPECT_EQ(lines.size(), 3u);
}

TEST(QuicDirection, StopsOnceTheSweepsConverge) {
    // Many sweeps end at the fixed point: the result equals the direction of a
    // long run to rounding level, and the sweeps after convergence are not run.
    const int n = 8;
    const ref::M S = ref::random_spd(n, 141);
    const ref::M X = ref::random_spd(n, 142, 2.0);
    const ref::M W = ref::inverse(X, n);
    ref::M D100(n * n), Dhuge(n * n);
    FpWatch fp;
    ASSERT_EQ(quic_newton_direction(X.data(), W.data(), S.data(), n, 100, 0.05, 1e-5, D100.data(), fp, no_interrupt),
              Status::ok);
    long asked = 0;
    // The callback counts how often the kernel asks and returns false to let it go on. A count
    // below 100 out of 2^40 requested sweeps shows that the loop ended by itself.
    Interrupt count([](void* c) { return ++*static_cast<long*>(c), false; }, &asked, std::chrono::microseconds(0), 1);
    ASSERT_EQ(quic_newton_direction(X.data(), W.data(), S.data(), n, 1L << 40, 0.05, 1e-5, Dhuge.data(), fp, count),
              Status::ok);
    EXPECT_LT(asked, 100);
    EXPECT_LT(ref::max_abs_diff(D100, Dhuge), 1e-13);
    EXPECT_LT(ref::max_abs_diff(D100, naive_direction(X, W, S, n, 100, 0.05, 1e-5)), 1e-12);
}

TEST(QuicDirection, InterruptStopsTheSweeps) {
    const int n = 4;
    const ref::M S = ref::random_spd(n, 151), X = ref::eye(n), W = ref::eye(n);
    ref::M D(n * n);
    FpWatch fp;
    // Requests a stop at the first call. In the solve below, tol = 0 and the huge max_iter leave
    // the interrupt as the practical way out.
    Interrupt now([](void*) { return true; }, nullptr, std::chrono::microseconds(0), 1);
    EXPECT_THROW(quic_newton_direction(X.data(), W.data(), S.data(), n, 1000, 0.0, 1e-5, D.data(), fp, now),
                 velora::kernels::Interrupted);
    QuicSettings cfg;
    cfg.max_iter = 1L << 40;
    cfg.tol = 0;
    ref::M P(n * n), C(n * n);
    QuicResult res;
    EXPECT_THROW(quic_solve(S.data(), nullptr, n, cfg, nullptr, nullptr, P.data(), C.data(), res, fp, now),
                 velora::kernels::Interrupted);
}

TEST(QuicDirection, SkippedZeroEntriesChangeNothing) {
    // A dense X under a large penalty: most entries are driven to zero in the first
    // sweep and skipped in later ones; every sweep count must still give the plain
    // coordinate descent's direction.
    const int n = 12;
    const ref::M S = ref::random_spd(n, 161);
    const ref::M X = ref::random_spd(n, 162, 1.0);
    const ref::M W = ref::inverse(X, n);
    for (long sweeps : {2L, 5L, 12L, 40L}) {
        ref::M D(n * n);
        FpWatch fp;
        ASSERT_EQ(quic_newton_direction(X.data(), W.data(), S.data(), n, sweeps, 0.2, 1e-5, D.data(), fp, no_interrupt),
                  Status::ok);
        const ref::M want = naive_direction(X, W, S, n, sweeps, 0.2, 1e-5);
        EXPECT_LT(ref::max_abs_diff(D, want), 1e-12) << sweeps;
        int zeros = 0;
        // In the first sweep c is X itself, so a clipped entry gets D = -X and the sum is exactly
        // 0. More than 48 of the 144 entries must end so, or the skipping would hardly be
        // exercised.
        for (int k = 0; k < n * n; ++k) zeros += (X[k] + D[k] == 0.0);
        EXPECT_GT(zeros, n * n / 3) << sweeps;
    }
}
