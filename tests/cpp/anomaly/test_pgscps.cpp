/*
 * Tests the kernels that fit a sparse inverse covariance under a budget of nonzero entries, from
 * the single steps up to the full solvers. The projection, objective, conjugate gradient and line
 * search are checked first, against hand-worked cases or the dense reference naive_cg; pg_homotopy
 * and pg_orthant are then run as a whole. Matrices are flat and row-major, so a support lists
 * positions i * n + j: in a 3 x 3 matrix, 5 is row 1, column 2. Gradient and inverse from
 * pg_objective_g have the form that the later steps take as input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "kernels/anomaly/pgscps.hpp"
#include "reference.hpp"

using namespace velora::anomaly;

namespace {

// The conjugate-gradient iteration written out over full n^2 vectors with
// dense products, as a reference for the support-restricted kernel.
void naive_cg(const std::vector<int64_t>& support, const ref::M& W, const ref::M& G, int n, double reg, long K,
              double eps_r, ref::M& D, double& q) {
    const int N = n * n;
    // A mask over all positions, so the order of the support does not matter.
    std::vector<char> in(N, 0);
    for (auto p : support) in[p] = 1;
    // Takes its argument by value and zeroes what lies outside the support; the caller's matrix is
    // unchanged.
    auto P = [&](ref::M v) {
        for (int i = 0; i < N; ++i)
            if (!in[i]) v[i] = 0;
        return v;
    };
    // Applies the quadratic model's matrix to v, as W v W masked to the support plus reg * v. The
    // directions passed in are already zero outside the support, so the result is too.
    auto H = [&](const ref::M& v) {
        ref::M y = P(ref::matmul(W, ref::matmul(v, W, n), n));
        for (int i = 0; i < N; ++i) y[i] += reg * v[i];
        return y;
    };
    auto dot = [&](const ref::M& a, const ref::M& b) {
        double s = 0;
        for (int i = 0; i < N; ++i) s += a[i] * b[i];
        return s;
    };
    ref::M g = P(G), x(N, 0.0), r(N), p;
    // The start is x = 0, where the residual is just the negative masked gradient.
    for (int i = 0; i < N; ++i) r[i] = -g[i];
    p = r;
    long k = 0;
    // Two details must match pg_cg. The bound is inclusive, so K = 0 still allows one pass and K =
    // 10 allows eleven. The test takes the largest signed entry, not the largest magnitude, so a
    // residual without an entry above eps_r ends the loop however negative it is.
    while (k <= std::min<long>(N, K) && *std::max_element(r.begin(), r.end()) > eps_r) {
        ref::M y = H(p);
        // The division by rtr further down is sound because the loop runs only while some residual
        // entry exceeds eps_r, which is not negative in these tests.
        const double rtr = dot(r, r), alpha = rtr / dot(p, y);
        ref::M rn(N);
        for (int i = 0; i < N; ++i) {
            x[i] += alpha * p[i];
            rn[i] = r[i] - alpha * y[i];
        }
        const double beta = dot(rn, rn) / rtr;
        for (int i = 0; i < N; ++i) p[i] = rn[i] + beta * p[i];
        r = rn;
        ++k;
    }
    D = x;
    // The product is masked before the trace, so D at (i, j) counts only if its mirror (j, i) is
    // in the support as well. A support without mirror pairs therefore has no quadratic part from
    // W here.
    ref::M m = P(ref::matmul(ref::matmul(W, D, n), W, n));
    double tr = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) tr += D[i * n + j] * m[j * n + i];
    q = dot(g, x) + 0.5 * tr + 0.5 * reg * dot(D, D);
}

// Compares with exact zero, which fits because the projection writes real zeros for dropped
// entries.
int offdiag_nnz(const ref::M& X, int n) {
    int c = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            if (i != j && X[i * n + j] != 0.0) ++c;
    return c;
}

}  // namespace

// The off-diagonal values are 3, 3, 2, 2, -1, -1, and a budget of 4 drops both -1 entries. The
// diagonal is kept without being listed in sup. The support runs from smaller to larger kept
// values, so the 2s at positions 5 and 7 precede the 3s at 1 and 3; sets are compared because ties
// may come in either order.
TEST(L0Projection, WorkedExampleBudgetFour) {
    const ref::M X = {5, 3, -1, 3, 4, 2, -1, 2, 6};
    ref::M A(9);
    std::vector<int64_t> sup;
    l0_projection(X.data(), 3, 4, A.data(), sup);
    EXPECT_EQ(A, (ref::M{5, 3, 0, 3, 4, 2, 0, 2, 6}));
    ASSERT_EQ(sup.size(), 4u);
    EXPECT_EQ(std::set<int64_t>(sup.begin(), sup.begin() + 2), (std::set<int64_t>{5, 7}));
    EXPECT_EQ(std::set<int64_t>(sup.begin() + 2, sup.end()), (std::set<int64_t>{1, 3}));
}

// Three places hold both 3s and just one of the 2s, so the result is no longer symmetric. Of the
// tied positions 5 and 7, the higher one is kept and, being the smallest value kept, stands first
// in sup.
TEST(L0Projection, OddBudgetBreaksSymmetry) {
    const ref::M X = {5, 3, -1, 3, 4, 2, -1, 2, 6};
    ref::M A(9);
    std::vector<int64_t> sup;
    l0_projection(X.data(), 3, 3, A.data(), sup);
    EXPECT_EQ(A[1], 3);
    EXPECT_EQ(A[3], 3);
    EXPECT_EQ((A[5] != 0) + (A[7] != 0), 1);
    // a stable order keeps the higher position first among ties
    EXPECT_EQ(sup.front(), 7);
}

TEST(L0Projection, BudgetBounds) {
    const ref::M X = {1, -2, 3, 4};
    ref::M A(4);
    std::vector<int64_t> sup;
    // A zero or negative budget leaves the diagonal alone.
    for (double s : {0.0, -3.0}) {
        l0_projection(X.data(), 2, s, A.data(), sup);
        EXPECT_TRUE(sup.empty());
        EXPECT_EQ(A, (ref::M{1, 0, 0, 4}));
    }
    // From n * n = 4 upwards everything is kept, and sup then lists the diagonal too: four
    // entries, although only two are off the diagonal.
    for (double s : {4.0, 5.0, 100.0}) {
        l0_projection(X.data(), 2, s, A.data(), sup);
        EXPECT_EQ(sup.size(), 4u);
        EXPECT_EQ(A, X);
    }
    const ref::M Y = ref::random_matrix(4, 9);
    ref::M B(16);
    // A fractional budget is rounded up, so 2.5 keeps three entries.
    l0_projection(Y.data(), 4, 2.5, B.data(), sup);
    EXPECT_EQ(sup.size(), 3u);
    EXPECT_EQ(offdiag_nnz(B, 4), 3);
}

// At the identity the log-determinant is 0 and tr(S X) is the trace of S. The ridge term is half
// of reg times the sum of squares, here 0.5 * 0.4 * 3 = 0.6.
TEST(Objective, IdentityAndRidge) {
    const int n = 3;
    const ref::M S = ref::random_spd(n, 2);
    const ref::M I = ref::eye(n);
    const double trS = S[0] + S[4] + S[8];
    FpWatch fp;
    EXPECT_NEAR(pg_objective(S.data(), I.data(), n, 0, fp), trS, 1e-14);
    EXPECT_NEAR(pg_objective(S.data(), I.data(), n, 0.4, fp), trS + 0.5 * 0.4 * n, 1e-14);
    // The determinant is -1, so the logarithm is undefined and the objective is reported as plus
    // infinity.
    const ref::M neg = {-1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(pg_objective(S.data(), neg.data(), n, 0, fp), std::numeric_limits<double>::infinity());
}

TEST(Objective, GradientUsesSymmetrisedInverse) {
    const int n = 3;
    const ref::M S = ref::random_spd(n, 4);
    ref::M X = ref::random_spd(n, 5);
    // Makes the inverse differ from its transpose; with a symmetric X the test could not tell
    // whether the two are averaged.
    X[1] += 0.3;  // not symmetric
    ref::M grad(n * n), W(n * n);
    FpWatch fp;
    ASSERT_EQ(pg_objective_g(S.data(), X.data(), n, 0.2, grad.data(), W.data(), fp), Status::ok);
    const ref::M inv = ref::inverse(X, n), invT = ref::transpose(inv, n);
    for (int p = 0; p < n * n; ++p) {
        const double w = 0.5 * (inv[p] + invT[p]);
        EXPECT_NEAR(W[p], w, 1e-12);
        EXPECT_NEAR(grad[p], S[p] - w + 0.2 * X[p], 1e-12);
    }
    // The identity is its own inverse, so the expected gradient needs no numerical inverse and the
    // tolerance can be tight.
    const ref::M I = ref::eye(n);
    ASSERT_EQ(pg_objective_g(S.data(), I.data(), n, 0.5, grad.data(), W.data(), fp), Status::ok);
    for (int p = 0; p < n * n; ++p) EXPECT_NEAR(grad[p], S[p] - I[p] + 0.5 * I[p], 1e-15);
    const ref::M sing(n * n, 1.0);
    EXPECT_EQ(pg_objective_g(S.data(), sing.data(), n, 0, grad.data(), W.data(), fp), Status::singular);
}

TEST(ConjugateGradient, MatchesDenseReference) {
    const int n = 7;
    const ref::M W = ref::random_spd(n, 21);
    const ref::M G = ref::random_matrix(n, 22);
    std::mt19937 gen(23);
    for (int trial = 0; trial < 5; ++trial) {
        std::vector<int64_t> sup;
        // Picks about a third of the positions, the diagonal included and mirrors not paired, so
        // unsymmetric supports are covered.
        for (int p = 0; p < n * n; ++p)
            if (gen() % 3 == 0) sup.push_back(p);
        for (double reg : {0.0, 0.3}) {
            ref::M D(n * n), Dref;
            double q = 0, qref = 0;
            FpWatch fp;
            // Both sides get the same pass limit and tolerance, because the iterates are compared
            // where they stop, which need not be the exact minimiser.
            ASSERT_EQ(pg_cg(sup, W.data(), G.data(), n, reg, 10, 1e-4, D.data(), q, fp), Status::ok);
            naive_cg(sup, W, G, n, reg, 10, 1e-4, Dref, qref);
            EXPECT_LT(ref::max_abs_diff(D, Dref), 1e-8);
            EXPECT_NEAR(q, qref, 1e-8 * (1 + std::fabs(qref)));
            for (int p = 0; p < n * n; ++p)
                if (std::find(sup.begin(), sup.end(), p) == sup.end()) EXPECT_EQ(D[p], 0.0);
        }
    }
}

TEST(ConjugateGradient, NoPassCases) {
    const int n = 3;
    const ref::M W = ref::eye(n);
    ref::M G(9, 5.0);  // large but positive: -g never exceeds eps_r
    ref::M D(9);
    // Starts at 1 so that the zero expected below shows that q is written even when no pass is
    // made.
    double q = 1;
    FpWatch fp;
    ASSERT_EQ(pg_cg({}, W.data(), G.data(), n, 0, 10, 1e-4, D.data(), q, fp), Status::ok);
    EXPECT_EQ(q, 0.0);
    EXPECT_EQ(D, ref::M(9, 0.0));
    // The residual on the support is -5 throughout, below the tolerance of 1e-4, so the signed
    // stopping test ends the iteration before the first pass.
    ASSERT_EQ(pg_cg({0, 1, 5}, W.data(), G.data(), n, 0, 10, 1e-4, D.data(), q, fp), Status::ok);
    EXPECT_EQ(q, 0.0);
    EXPECT_EQ(D, ref::M(9, 0.0));
}

// With W the identity and reg 0 the model's matrix is the identity on the support, so one pass
// reaches the solution -G.
TEST(ConjugateGradient, MirrorPairAndSinglePosition) {
    const int n = 3;
    const ref::M W = ref::eye(n);
    ref::M G(9, 0.0);
    const double gamma = -0.7;
    G[1] = G[3] = gamma;
    ref::M D(9);
    double q = 0;
    FpWatch fp;
    ASSERT_EQ(pg_cg({1, 3}, W.data(), G.data(), n, 0, 10, 1e-4, D.data(), q, fp), Status::ok);
    EXPECT_NEAR(D[1], -gamma, 1e-15);
    EXPECT_NEAR(D[3], -gamma, 1e-15);
    // The linear part is 2 * (-0.7 * 0.7) = -0.98 and the quadratic part 0.5 * 0.98 = 0.49, which
    // gives -0.49.
    EXPECT_NEAR(q, -gamma * gamma, 1e-15);
    ASSERT_EQ(pg_cg({1}, W.data(), G.data(), n, 0, 10, 1e-4, D.data(), q, fp), Status::ok);
    EXPECT_NEAR(D[1], -gamma, 1e-15);
    EXPECT_EQ(D[3], 0.0);
    // Without the mirror position the masked trace is 0, so the linear part -0.49 is the whole
    // value.
    EXPECT_NEAR(q, -gamma * gamma, 1e-15);
}

// The pass limit is inclusive, so a limit of 0 still gives one step. The full support makes the
// mask drop nothing.
TEST(ConjugateGradient, ZeroBoundMakesOnePass) {
    const int n = 4;
    const ref::M W = ref::random_spd(n, 31);
    const ref::M G = ref::random_matrix(n, 32);
    std::vector<int64_t> sup;
    for (int p = 0; p < n * n; ++p) sup.push_back(p);
    ref::M D(n * n), Dref;
    double q, qref;
    FpWatch fp;
    ASSERT_EQ(pg_cg(sup, W.data(), G.data(), n, 0, 0, 1e-4, D.data(), q, fp), Status::ok);
    naive_cg(sup, W, G, n, 0, 0, 1e-4, Dref, qref);
    EXPECT_LT(ref::max_abs_diff(D, Dref), 1e-10);
}

TEST(LineSearch, AcceptsFullStepAndProjects) {
    const int n = 4;
    const ref::M S = ref::random_spd(n, 41);
    const ref::M X = ref::eye(n);
    ref::M grad(16), W(16), D(16), Xnew(16);
    FpWatch fp;
    ASSERT_EQ(pg_objective_g(S.data(), X.data(), n, 0, grad.data(), W.data(), fp), Status::ok);
    // A short step against the gradient, so the first trial at step 1 can already lower the
    // objective and no shrinking is needed.
    for (int p = 0; p < 16; ++p) D[p] = -0.1 * grad[p];
    LineSearchResult res;
    const double f = pg_objective(S.data(), X.data(), n, 0, fp);
    ASSERT_EQ(pg_line_search(S.data(), X.data(), D.data(), 0.0, f, n, 2, 0, 0.0, 1e-8, 0.5, Xnew.data(), res, fp),
              Status::ok);
    EXPECT_EQ(res.alpha, 1.0);
    EXPECT_FALSE(res.shrunk);
    EXPECT_LE(offdiag_nnz(Xnew, n), 2);
    EXPECT_LT(res.fnew, f);
    // The reported value must belong to the projected matrix that is returned, not to the point
    // before projection.
    EXPECT_NEAR(res.fnew, pg_objective(S.data(), Xnew.data(), n, 0, fp), 1e-14);
}

TEST(LineSearch, ZeroDirectionNeverAccepts) {
    const int n = 3;
    const ref::M S = ref::random_spd(n, 51);
    const ref::M X = ref::eye(n), D(9, 0.0);
    ref::M Xnew(9);
    LineSearchResult res;
    FpWatch fp;
    const double f = pg_objective(S.data(), X.data(), n, 0, fp);
    ASSERT_EQ(pg_line_search(S.data(), X.data(), D.data(), 0.0, f, n, 4, 0, 0.1, 1e-8, 0.5, Xnew.data(), res, fp),
              Status::ok);
    // The trial point equals X, so nothing improves and the step is halved until it is no longer
    // above the minimum: 2^-26 is about 1.5e-8 and 2^-27 about 7.5e-9, the first at or below 1e-8.
    // The status is still ok.
    EXPECT_EQ(res.alpha, std::ldexp(1.0, -27));
    ASSERT_EQ(pg_line_search(S.data(), X.data(), D.data(), 0.0, f, n, 4, 0, 0.1, 1e-4, 0.5, Xnew.data(), res, fp),
              Status::ok);
    // In the same way 2^-13 is about 1.2e-4 and 2^-14 about 6.1e-5, the first at or below 1e-4.
    EXPECT_EQ(res.alpha, std::ldexp(1.0, -14));
    // With a minimum of 1 the initial step is not above it, so no trial is made and there is no
    // result to return; the status says so.
    EXPECT_EQ(pg_line_search(S.data(), X.data(), D.data(), 0.0, f, n, 4, 0, 0.1, 1.0, 0.5, Xnew.data(), res, fp),
              Status::unbound);
}

TEST(LineSearch, StepThatStopsShrinkingEndsTheSearch) {
    const int n = 3;
    const ref::M S = ref::random_spd(n, 51);
    const ref::M X = ref::eye(n), D(9, 0.0);
    ref::M Xnew(9);
    FpWatch fp;
    const double f = pg_objective(S.data(), X.data(), n, 0, fp);
    // gamma 1 never shrinks; 0.9 sticks at the smallest subnormal step; a negative alpha_min is
    // never reached by a step that underflows to 0
    const double cases[][2] = {{1e-4, 1.0}, {0.0, 0.9}, {-1.0, 0.5}};
    for (const auto& c : cases) {
        LineSearchResult res;
        ASSERT_EQ(pg_line_search(S.data(), X.data(), D.data(), 0.0, f, n, 4, 0, 0.1, c[0], c[1], Xnew.data(), res, fp),
                  Status::ok);
        // Holds even where multiplying by gamma never gets there: 1 times 1.0 stays 1, yet the
        // reported step must be at most 1e-4.
        EXPECT_LE(res.alpha, c[0]);
        EXPECT_TRUE(res.shrunk);
    }
}

// The levels run evenly from n to s in r steps. From 3 to 10 in five steps of 1.4 they are 3, 4.4,
// 5.8, 7.2, 8.6 and 10, rounded up to 3, 5, 6, 8, 9, 10. If s is below n they fall, r = 0 leaves
// only the start and a negative r gives none. Rounding up would turn a last level slightly above
// 10 into 11, so the end must not overshoot.
TEST(Homotopy, Levels) {
    auto lv = [](int n, double s, long r) {
        std::vector<double> v = homotopy_levels(n, s, r);
        for (auto& x : v) x = std::ceil(x);
        return v;
    };
    EXPECT_EQ(lv(5, 10, 5), (std::vector<double>{5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(lv(3, 10, 5), (std::vector<double>{3, 5, 6, 8, 9, 10}));
    EXPECT_EQ(lv(20, 100, 5), (std::vector<double>{20, 36, 52, 68, 84, 100}));
    EXPECT_EQ(lv(20, 10, 5), (std::vector<double>{20, 18, 16, 14, 12, 10}));
    EXPECT_EQ(lv(4, 10, 0), (std::vector<double>{4}));
    EXPECT_TRUE(lv(4, 10, -1).empty());
}

namespace {

// Precision of a chain graph and the covariance of samples drawn from it.
ref::M chain_covariance(int n, int rows, unsigned seed) {
    // Each row has 1 on the diagonal and at most two entries of -0.4 beside it. Their magnitudes
    // sum to 0.8 at most, so the matrix is positive definite and the square roots in the
    // factorisation below are real.
    ref::M P = ref::eye(n);
    for (int i = 0; i + 1 < n; ++i) P[i * n + i + 1] = P[(i + 1) * n + i] = -0.4;
    const ref::M C = ref::inverse(P, n);
    // Cholesky of C by hand for sampling
    ref::M L(n * n, 0.0);
    for (int j = 0; j < n; ++j) {
        double s = C[j * n + j];
        for (int k = 0; k < j; ++k) s -= L[j * n + k] * L[j * n + k];
        L[j * n + j] = std::sqrt(s);
        for (int i = j + 1; i < n; ++i) {
            double t = C[i * n + j];
            for (int k = 0; k < j; ++k) t -= L[i * n + k] * L[j * n + k];
            L[i * n + j] = t / L[j * n + j];
        }
    }
    std::mt19937 gen(seed);
    std::normal_distribution<double> nd;
    // The cast comes before the product, so the size is computed in size_t rather than int.
    std::vector<double> data(static_cast<size_t>(rows) * n), z(n);
    for (int r = 0; r < rows; ++r) {
        for (auto& v : z) v = nd(gen);
        for (int i = 0; i < n; ++i) {
            double s = 0;
            // Multiplying independent standard normals by L gives samples with covariance L L^T =
            // C. The sum stops at i because L is lower triangular.
            for (int k = 0; k <= i; ++k) s += L[i * n + k] * z[k];
            data[r * n + i] = s;
        }
    }
    ref::M S(n * n, 0.0);
    std::vector<double> mean(n, 0.0);
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < n; ++i) mean[i] += data[r * n + i] / rows;
    // Needs the finished means, hence a second pass over the rows. The divisor is rows, not rows -
    // 1.
    for (int r = 0; r < rows; ++r)
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                S[i * n + j] += (data[r * n + i] - mean[i]) * (data[r * n + j] - mean[j]) / rows;
    return S;
}

}  // namespace

TEST(Homotopy, SparseSymmetricPositiveDefinite) {
    const int n = 8;
    const ref::M S = chain_covariance(n, 400, 7);
    for (double sparsity : {10.0, 22.0, 30.0}) {
        ref::M X(n * n);
        double f = 0;
        int printed = 0;
        FpWatch fp;
        ASSERT_EQ(pg_homotopy(
                      S.data(), n, sparsity, 0, 5, 1e-4, 1e-4, [&](const std::string&) { ++printed; }, X.data(), f, fp),
                  Status::ok);
        // Exact equality, so the two halves must agree to the last bit.
        EXPECT_EQ(X, ref::transpose(X, n));
        double sign;
        ref::logdet(X, n, sign);
        EXPECT_GT(sign, 0);
        // For n = 8 the sparsities 10, 22 and 30 give 10, 14 and 22. The middle one equals the
        // number of off-diagonal nonzeros of the chain, 2 * 7.
        const double budget = std::max(n + 2.0, sparsity - n);
        EXPECT_LE(offdiag_nnz(X, n), std::ceil(budget));
        const ref::M I = ref::eye(n);
        // The identity has no off-diagonal entries and fits any budget, so a useful solution has
        // to beat it.
        EXPECT_LT(f, pg_objective(S.data(), I.data(), n, 0, fp));
        EXPECT_NEAR(f, pg_objective(S.data(), X.data(), n, 0, fp), 1e-9);
    }
}

TEST(Orthant, SingleIterationTakesNewtonPoint) {
    const int n = 4;
    const ref::M S = ref::random_spd(n, 61);
    const ref::M I = ref::eye(n);
    OrthantSettings cfg;
    // Limits the solver to one outer iteration; the result of that single step must already be
    // symmetric.
    cfg.outer_maxiter = 1;
    ref::M X(n * n);
    double f;
    FpWatch fp;
    ASSERT_EQ(pg_orthant(I.data(), S.data(), n, 10, cfg, nullptr, X.data(), f, fp), Status::ok);
    EXPECT_EQ(X, ref::transpose(X, n));
}

TEST(Orthant, CorrectsSpectrumOnce) {
    const int n = 3;
    const ref::M S = ref::random_spd(n, 71);
    ref::M X0 = ref::eye(n);
    // Gives the diagonal start matrix the eigenvalue -2, so it is not positive definite and the
    // solver has to correct it.
    X0[0] = -2;
    std::vector<std::string> lines;
    OrthantSettings cfg;
    cfg.outer_maxiter = 3;
    ref::M X(n * n);
    double f;
    FpWatch fp;
    ASSERT_EQ(pg_orthant(
                  X0.data(), S.data(), n, 10, cfg, [&](const std::string& s) { lines.push_back(s); }, X.data(), f, fp),
              Status::ok);
    // Up to three outer iterations are allowed, so a single line shows that the correction is not
    // repeated in later ones.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "Correcting spectrum.");
    EXPECT_TRUE(std::isfinite(f));
}
