/*
 * Tests the seasonal ARMA code from polynomial expansion through the exact likelihood to fitting,
 * standard errors and order search. Series are simulated from known coefficients, with seasonal
 * factors first multiplied out by expand_ar and expand_ma. The likelihood is checked against a
 * dense covariance matrix built without the filter, while fits and searches are checked against
 * the coefficients or structure that generated the data.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>
#include <vector>

#include "kernels/engine/sarima.hpp"

using namespace velora::engine;

namespace {

// ARMA simulation with the expanded polynomials, after a burn-in.
std::vector<double> simulate_arma(const std::vector<double>& phi, const std::vector<double>& theta, std::size_t n,
                                  unsigned seed, double sigma = 1.0) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> nd(0.0, sigma);
    // The recursion starts from zeros, so its first 500 values are thrown away to let that start
    // fade before the series is used.
    const std::size_t burn = 500;
    std::vector<double> w(n + burn, 0.0), e(n + burn, 0.0);
    for (std::size_t t = 0; t < n + burn; ++t) {
        e[t] = nd(rng);
        double v = e[t];
        // phi[k] belongs to lag k + 1; the test t > k keeps the index from going below zero. Both
        // sums are added, so moving-average terms carry a plus sign.
        for (std::size_t k = 0; k < phi.size(); ++k)
            if (t > k) v += phi[k] * w[t - k - 1];
        for (std::size_t k = 0; k < theta.size(); ++k)
            if (t > k) v += theta[k] * e[t - k - 1];
        w[t] = v;
    }
    return std::vector<double>(w.begin() + burn, w.end());
}

// Autocovariances (unit innovation variance) from the MA(infinity) weights.
std::vector<double> autocov(const std::vector<double>& phi, const std::vector<double>& theta, std::size_t lags) {
    // The infinite sum is cut here, which needs the weights to have died out: the slowest case, a
    // seasonal factor of 0.9 at lag 12, is down to 0.9^333, about 6e-16.
    const std::size_t J = 4000;
    std::vector<double> psi(J, 0.0);
    psi[0] = 1;
    for (std::size_t j = 1; j < J; ++j) {
        double v = j <= theta.size() ? theta[j - 1] : 0.0;
        // psi_j = theta_j + sum of phi_k * psi_(j-k). With phi = 0.6 and theta = 0.3, psi_1 is 0.3
        // + 0.6 = 0.9.
        for (std::size_t k = 0; k < phi.size() && k < j; ++k) v += phi[k] * psi[j - k - 1];
        psi[j] = v;
    }
    std::vector<double> g(lags, 0.0);
    for (std::size_t h = 0; h < lags; ++h)
        for (std::size_t j = 0; j + h < J; ++j) g[h] += psi[j] * psi[j + h];
    return g;
}

}  // namespace

TEST(Sarima, ExpandsSeasonalPolynomials) {
    auto c = expand_ar({0.5}, {0.3}, 4);  // (1 - .5B)(1 - .3B^4)
    ASSERT_EQ(c.size(), 5u);
    EXPECT_DOUBLE_EQ(c[0], 0.5);
    EXPECT_DOUBLE_EQ(c[3], 0.3);
    // The product is 1 - 0.5B - 0.3B^4 + 0.15B^5. Autoregressive coefficients are stored with the
    // sign turned, so the cross term at lag 5 is -0.15.
    EXPECT_DOUBLE_EQ(c[4], -0.15);
    auto t = expand_ma({-0.4}, {-0.6}, 12);  // (1 - .4B)(1 - .6B^12)
    ASSERT_EQ(t.size(), 13u);
    EXPECT_DOUBLE_EQ(t[0], -0.4);
    EXPECT_DOUBLE_EQ(t[11], -0.6);
    // Moving-average coefficients keep their sign, so the cross term is (-0.4) * (-0.6) = 0.24.
    EXPECT_NEAR(t[12], 0.24, 1e-15);
}

TEST(Sarima, ExactLikelihoodMatchesDirectComputation) {
    // w' Sigma^-1 w and log det Sigma from the autocovariance matrix, against the Kalman filter;
    // the last two have slowly dying responses (a root near the unit circle, a large seasonal
    // state with moving-average roots near it too).
    for (auto [phi, theta] : std::vector<std::pair<std::vector<double>, std::vector<double>>>{
             {{0.6, -0.2}, {0.3}},
             {{}, {-0.5, 0.2}},
             {expand_ar({0.4}, {0.5}, 4), expand_ma({}, {-0.3}, 4)},
             {{0.98}, {0.5}},
             {expand_ar({0.3}, {0.9}, 12), expand_ma({-0.4}, {-0.95, 0.1}, 12)}}) {
        const std::size_t n = 80;
        auto w = simulate_arma(phi, theta, n, 3);
        auto g = autocov(phi, theta, n);
        Eigen::MatrixXd S(n, n);
        // The covariance depends on the distance |i - j| alone; the indices are unsigned, so the
        // larger one has to come first in the subtraction.
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) S(i, j) = g[i > j ? i - j : j - i];
        Eigen::LLT<Eigen::MatrixXd> llt(S);
        Eigen::Map<Eigen::VectorXd> wv(w.data(), n);
        const double quad = wv.dot(llt.solve(wv));
        // Sigma = L L', so its log determinant is twice the sum of the logs of L's diagonal.
        const double logdet = 2 * llt.matrixL().toDenseMatrix().diagonal().array().log().sum();
        double ssq, sumlog;
        ASSERT_TRUE(arma_exact(phi, theta, w.data(), n, ssq, sumlog));
        EXPECT_NEAR(ssq, quad, 1e-6 * quad);
        EXPECT_NEAR(sumlog, logdet, 1e-6);
    }
}

TEST(Sarima, RecoversSeasonalCoefficientsWithinStandardErrors) {
    // (1 - 0.6 B)(1 - 0.5 B^12) w_t = (1 + 0.4 B)(1 + 0.3 B^12) e_t on 600 points, true orders.
    const std::vector<double> ar{0.6}, sar{0.5}, ma{0.4}, sma{0.3};
    auto w = simulate_arma(expand_ar(ar, sar, 12), expand_ma(ma, sma, 12), 600, 7);
    SarimaOrder o{1, 1, 1, 1, 12, false};
    SarimaFit f;
    ASSERT_TRUE(sarima_fit(w.data(), w.size(), o, SarimaMethod::CssMl, f));
    // Needs the fit above; se is filled in the order ar, ma, sar, sma, as the index of each check
    // shows.
    ASSERT_TRUE(sarima_standard_errors(w.data(), w.size(), f));
    EXPECT_LT(std::fabs(f.ar[0] - 0.6), 2 * f.se[0]);
    EXPECT_LT(std::fabs(f.ma[0] - 0.4), 2 * f.se[1]);
    EXPECT_LT(std::fabs(f.sar[0] - 0.5), 2 * f.se[2]);
    EXPECT_LT(std::fabs(f.sma[0] - 0.3), 2 * f.se[3]);
    // Without this bound, very large standard errors would let the checks above pass for poor
    // estimates.
    for (double s : f.se) EXPECT_LT(s, 0.1);
}

TEST(Sarima, SearchFindsTheSeasonalStructure) {
    const std::vector<double> sma{-0.7}, ma{0.5};
    for (std::size_t n : {144u, 600u}) {
        auto w = simulate_arma({}, expand_ma(ma, sma, 12), n, 9);
        for (bool approx : {false, true}) {
            SarimaFit f;
            ASSERT_TRUE(sarima_search(w.data(), w.size(), 12, SarimaBounds{}, approx, f));
            // The series has moving-average terms only, but autoregressive ones can imitate them,
            // so the test asks for a term of either kind, seasonal and non-seasonal, not for exact
            // orders.
            EXPECT_GE(f.order.Q + f.order.P, 1);
            EXPECT_GE(f.order.q + f.order.p, 1);
        }
    }
}
