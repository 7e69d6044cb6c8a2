/*
 * Tests the covariance, partial correlation, p-value and incomplete beta kernels against slower
 * direct computations, closed-form values and exact edge cases. Seeded random tables feed the
 * covariance kernels, and the resulting matrix, not the raw data, goes into the partial
 * correlation. The reference path instead regresses the conditioning columns out of the raw
 * columns and correlates what is left, so the two routes share only the input table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "kernels/causal/parcorr.hpp"

using namespace velora::causal;

namespace {

// Fills a row-major T x N table where each value is normal noise plus 0.4 times the previous row's
// next column, wrapping from the last column to the first. This gives the columns lagged
// dependence, so covariances across lags are not merely noise around zero. Row 0 has no
// predecessor and is pure noise.
std::vector<double> random_table(std::size_t T, std::size_t N, unsigned seed) {
    std::mt19937 g(seed);
    std::normal_distribution<double> d;
    std::vector<double> X(T * N);
    for (std::size_t t = 0; t < T; ++t)
        for (std::size_t v = 0; v < N; ++v) X[t * N + v] = d(g) + (t > 0 ? 0.4 * X[(t - 1) * N + (v + 1) % N] : 0.0);
    return X;
}

// Residual of y on [1, Z] by normal equations solved with Gaussian elimination (a naive reference).
std::vector<double> residual(const std::vector<std::vector<double>>& Z, const std::vector<double>& y) {
    // The extra column is the intercept, which col() supplies as index 0; Z[0] therefore becomes
    // regressor 1.
    const std::size_t n = y.size(), k = Z.size() + 1;
    auto col = [&](std::size_t j, std::size_t r) { return j == 0 ? 1.0 : Z[j - 1][r]; };
    // Each of the k rows holds the Gram matrix entries followed by the right-hand side at index k,
    // hence the stride of k + 1.
    std::vector<double> A(k * (k + 1), 0.0);
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j < k; ++j)
            for (std::size_t r = 0; r < n; ++r) A[i * (k + 1) + j] += col(i, r) * col(j, r);
        for (std::size_t r = 0; r < n; ++r) A[i * (k + 1) + k] += col(i, r) * y[r];
    }
    // Elimination does no pivoting, so it divides by whatever sits on the diagonal. The regressors
    // must be linearly independent and must not include a constant column, which would repeat the
    // intercept.
    for (std::size_t p = 0; p < k; ++p)
        for (std::size_t i = p + 1; i < k; ++i) {
            const double f = A[i * (k + 1) + p] / A[p * (k + 1) + p];
            // Running j up to and including k updates the right-hand side along with the matrix.
            for (std::size_t j = p; j <= k; ++j) A[i * (k + 1) + j] -= f * A[p * (k + 1) + j];
        }
    std::vector<double> beta(k);
    // The decrement inside the condition lets an unsigned index visit k - 1 down to 0 and stop
    // without wrapping inside the body.
    for (std::size_t p = k; p-- > 0;) {
        double s = A[p * (k + 1) + k];
        for (std::size_t j = p + 1; j < k; ++j) s -= A[p * (k + 1) + j] * beta[j];
        beta[p] = s / A[p * (k + 1) + p];
    }
    std::vector<double> res(n);
    for (std::size_t r = 0; r < n; ++r) {
        double fit = 0.0;
        for (std::size_t j = 0; j < k; ++j) fit += beta[j] * col(j, r);
        res[r] = y[r] - fit;
    }
    return res;
}

// Does no centring, so both inputs must already have zero mean. Residuals from a fit with an
// intercept meet this up to rounding; raw columns have to be centred first.
double corr(const std::vector<double>& a, const std::vector<double>& b) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
    return ab / std::sqrt(aa * bb);
}

}  // namespace

TEST(LaggedCovariance, MatchesDirectSums) {
    const std::size_t T = 60, N = 3, L = 2, n = T - L, M = N * (L + 1);
    auto X = random_table(T, N, 1);
    std::vector<double> C(M * M);
    lagged_covariance(X.data(), T, N, L, C.data());
    // Rebuilds variable v at lag s. Starting at row L - s aligns all lags on the same n time
    // points: with L = 2, lag 0 covers rows 2 to 59 and lag 2 covers rows 0 to 57.
    auto column = [&](std::size_t v, std::size_t s) {
        std::vector<double> c(n);
        for (std::size_t r = 0; r < n; ++r) c[r] = X[(L - s + r) * N + v];
        return c;
    };
    for (std::size_t a = 0; a < M; ++a)
        for (std::size_t b = 0; b < M; ++b) {
            // Matrix indices run through all lags of one variable before the next, so with L = 2
            // index 5 means variable 1 at lag 2.
            auto x = column(a / (L + 1), a % (L + 1)), y = column(b / (L + 1), b % (L + 1));
            double mx = 0, my = 0;
            for (std::size_t r = 0; r < n; ++r) mx += x[r] / n, my += y[r] / n;
            double s = 0;
            for (std::size_t r = 0; r < n; ++r) s += (x[r] - mx) * (y[r] - my);
            EXPECT_NEAR(C[a * M + b], s / (n - 1), 1e-12);
            // Symmetry is checked exactly, not within a tolerance.
            EXPECT_EQ(C[a * M + b], C[b * M + a]);
        }
}

TEST(PartialCorrelation, EqualsTheCorrelationOfResiduals) {
    const std::size_t n = 200, k = 5;
    auto X = random_table(n, k, 2);
    std::vector<double> C(k * k);
    column_covariance(X.data(), n, k, C.data());
    std::vector<std::vector<double>> cols(k, std::vector<double>(n));
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t j = 0; j < k; ++j) cols[j][r] = X[r * k + j];
    std::vector<double> work;
    const std::size_t idx[] = {3, 0, 1, 4, 2};  // x = 3, y = 0 given 1, 4, 2
    std::vector<std::vector<double>> Z = {cols[1], cols[4], cols[2]};
    const double expected = corr(residual(Z, cols[3]), residual(Z, cols[0]));
    EXPECT_NEAR(partial_correlation(C.data(), k, idx, 5, work), expected, 1e-12);
    // With two indices there is no conditioning set, so the result must reduce to the plain
    // correlation.
    const std::size_t two[] = {1, 2};
    auto mean = [&](const std::vector<double>& v) {
        double s = 0;
        for (double x : v) s += x;
        return s / v.size();
    };
    std::vector<double> a = cols[1], b = cols[2];
    // The mean comes from the untouched cols, because taking it from the vector being modified
    // would shift it after every subtraction.
    for (auto& v : a) v -= mean(cols[1]);
    for (auto& v : b) v -= mean(cols[2]);
    EXPECT_NEAR(partial_correlation(C.data(), k, two, 2, work), corr(a, b), 1e-12);
}

TEST(PartialCorrelation, DependentColumns) {
    const std::size_t n = 100, k = 4;
    auto X = random_table(n, 3, 3);
    std::vector<double> Y(n * k);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t j = 0; j < 3; ++j) Y[r * k + j] = X[r * 3 + j];
        Y[r * k + 3] = 2.0 * X[r * 3 + 2];  // column 3 duplicates column 2
    }
    std::vector<double> C(k * k), work;
    column_covariance(Y.data(), n, k, C.data());
    // Conditioning on column 2 and its multiple must give the same answer as conditioning on
    // column 2 alone, although the covariance block is singular.
    const std::size_t with_dup[] = {0, 1, 2, 3}, without[] = {0, 1, 2};
    EXPECT_NEAR(partial_correlation(C.data(), k, with_dup, 4, work), partial_correlation(C.data(), k, without, 3, work),
                1e-10);
    // Column 3 is twice column 2, so nothing of x remains after conditioning, and the result must
    // be exactly 0 rather than a ratio of rounding errors.
    const std::size_t determined[] = {3, 1, 2};  // x lies in the span of the conditioning set
    EXPECT_EQ(partial_correlation(C.data(), k, determined, 3, work), 0.0);
    // Entry 0 is the variance of column 0, the x of this query. The NaN must come through instead
    // of being taken for the zero-variance case above.
    C[0] = std::nan("");
    EXPECT_TRUE(std::isnan(partial_correlation(C.data(), k, without, 3, work)));
}

// from_t inverts t = r * sqrt(df / (1 - r^2)), turning a t value into the correlation the kernel
// expects; t = 1 with df = 1 gives r = 0.7071.
TEST(CorrelationPvalue, StudentTails) {
    // two-sided p-values of Student's t: p(t = 2.0, df = 10), p(t = 1.0, df = 1) = 0.5, p(t = 0) = 1
    auto from_t = [](double t, double df) { return t / std::sqrt(df + t * t); };
    EXPECT_NEAR(correlation_pvalue(from_t(2.0, 10), 10), 0.073388034770740, 1e-13);
    EXPECT_NEAR(correlation_pvalue(from_t(1.0, 1), 1), 0.5, 1e-14);
    // A negative correlation exercises the sign, which must not matter in a two-sided test.
    EXPECT_NEAR(correlation_pvalue(from_t(-3.5, 997), 997), 0.0004858369299875204, 1e-15);
    EXPECT_EQ(correlation_pvalue(0.0, 7), 1.0);
    EXPECT_EQ(correlation_pvalue(1.0, 7), 0.0);
    EXPECT_EQ(correlation_pvalue(1.5, 7), 0.0);  // clamped
    EXPECT_TRUE(std::isnan(correlation_pvalue(std::nan(""), 7)));
}

TEST(IncompleteBeta, KnownValuesAndSymmetry) {
    // The last argument is the complement 1 - x, passed separately. Here the value is 1 - 0.6^4 -
    // 4 * 0.4 * 0.6^3 = 1 - 0.1296 - 0.3456 = 0.5248.
    EXPECT_NEAR(incomplete_beta(2.0, 3.0, 0.4, 0.6), 0.5248, 1e-14);  // 1 - sum binomial terms
    EXPECT_NEAR(incomplete_beta(0.5, 0.5, 0.5, 0.5), 0.5, 1e-14);
    // Swapping the shape parameters together with x and 1 - x must give the complementary
    // probability, from near 0 to near 1.
    for (double x : {0.01, 0.3, 0.77, 0.999})
        EXPECT_NEAR(incomplete_beta(4.5, 0.5, x, 1 - x) + incomplete_beta(0.5, 4.5, 1 - x, x), 1.0, 1e-14);
    EXPECT_EQ(incomplete_beta(3.0, 0.5, 0.0, 1.0), 0.0);
    EXPECT_EQ(incomplete_beta(3.0, 0.5, 1.0, 0.0), 1.0);
}
