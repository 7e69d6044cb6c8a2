// Seasonal ARMA on a differenced series: estimation by conditional sum of squares and by the
// exact Gaussian likelihood (Kalman filter), and the order search by AICc.
//
//   (1 - sum phi_i B^i)(1 - sum Phi_j B^{m j}) (w_t - mu) = (1 + sum theta_i B^i)(1 + sum Theta_j B^{m j}) e_t
#pragma once
#include <cstddef>
#include <vector>

#include "kernels/engine/arma.hpp"

namespace velora::engine {

struct SarimaOrder {
    int p = 0, q = 0, P = 0, Q = 0, m = 0;
    bool mean = false;  ///< estimate mu (otherwise mu = 0)
    int n_coef() const { return p + q + P + Q + (mean ? 1 : 0); }
    bool operator==(const SarimaOrder& o) const {
        return p == o.p && q == o.q && P == o.P && Q == o.Q && m == o.m && mean == o.mean;
    }
};

enum class SarimaMethod { Css, Ml, CssMl };

struct SarimaFit {
    SarimaOrder order;
    std::vector<double> ar, ma, sar, sma;  ///< factor coefficients
    double mu = 0;
    ArmaModel arma;  ///< expanded polynomials (phi, theta), mu and sigma2
    double m2loglik = 0, aic = 0, aicc = 0, bic = 0;
    std::size_t nobs = 0;
    std::vector<double> resid;  ///< one-step prediction errors over the series
    std::vector<double> se;     ///< standard errors of ar, ma, sar, sma, mu (in that order)
};

/// Expanded AR polynomial of the product (1 - sum a_i B^i)(1 - sum A_j B^{mj}): coefficients c
/// of w_t = sum c_k w_{t-k} + ...; likewise for the MA side with plus signs.
std::vector<double> expand_ar(const std::vector<double>& a, const std::vector<double>& A, int m);
std::vector<double> expand_ma(const std::vector<double>& b, const std::vector<double>& B, int m);

/// Conditional sum of squares (errors before max AR lag set to zero); n_used receives the count.
double sarma_css(const std::vector<double>& phi, const std::vector<double>& theta, const double* w, std::size_t n,
                 std::size_t& n_used, std::vector<double>* resid = nullptr);

/// Exact likelihood pieces of a stationary ARMA (mean already removed): the sum of squared
/// standardised innovations and the sum of log variances. False when the model is not
/// stationary. Innovations are returned when asked.
bool arma_exact(const std::vector<double>& phi, const std::vector<double>& theta, const double* w, std::size_t n,
                double& ssq, double& sumlog, std::vector<double>* innovations = nullptr);

/// Fits one order; false when it cannot be fitted (too short, no convergence). `quick` stops
/// the search at a coarser tolerance (for comparing orders).
bool sarima_fit(const double* w, std::size_t n, const SarimaOrder& order, SarimaMethod method, SarimaFit& out,
                bool quick = false);

/// Method of a final fit: conditional sums of squares then exact likelihood, or conditional
/// sums of squares alone where the exact filter's state (n times r^2) would be costly.
SarimaMethod sarima_final_method(const SarimaOrder& order, std::size_t n);

/// Standard errors of the coefficients of an exact-likelihood fit (inverse of the observed
/// information, by numerical second differences); fills `fit.se`.
bool sarima_standard_errors(const double* w, std::size_t n, SarimaFit& fit);

struct SarimaBounds {
    int p_min = 0, p_max = 5, q_min = 0, q_max = 5, P_max = 2, Q_max = 2, max_order = 5;
    bool allow_mean = true;
};

/// Stepwise search over orders (seasonal terms when m >= 2) by AICc. `approximate` scores the
/// orders by conditional sums of squares (on the whole length) and refits the best two, the
/// smaller AICc winning; otherwise orders are scored by their exact-likelihood fits. Final fits
/// use sarima_final_method.
bool sarima_search(const double* w, std::size_t n, int m, const SarimaBounds& b, bool approximate, SarimaFit& out);

}  // namespace velora::engine
