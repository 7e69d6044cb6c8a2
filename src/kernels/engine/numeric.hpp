// Small numeric building blocks shared by the forecasting models.
#pragma once
#include <cmath>
#include <cstddef>
#include <functional>
#include <vector>

#include "kernels/engine/optimize.hpp"

namespace velora::engine {

/// Least squares: coefficients b minimising |A b - y|^2, A row-major n x k. Empty on failure.
std::vector<double> least_squares(const std::vector<double>& A, const std::vector<double>& y, std::size_t n,
                                  std::size_t k, double ridge = 0.0);

/// Least squares with per-row weights.
std::vector<double> weighted_least_squares(const std::vector<double>& A, const std::vector<double>& y,
                                           const std::vector<double>& w, std::size_t n, std::size_t k);

/// Biased autocorrelation r(0..max_lag) of x (mean removed), through a zero-padded FFT.
std::vector<double> autocorrelation(const double* x, std::size_t n, std::size_t max_lag);

/// KPSS level-stationarity statistic (Newey-West long-run variance, short truncation lag).
double kpss_statistic(const double* x, std::size_t n);

/// Number of differences (0..max_d) after which the KPSS test no longer rejects at 5 %.
int choose_differences(const double* x, std::size_t n, int max_d = 2);

/// d-th order differences of x.
std::vector<double> difference(const std::vector<double>& x, int d);

/// Box-Cox transform and its inverse (lambda 0 is the logarithm).
double box_cox(double y, double lambda);
double inv_box_cox(double z, double lambda);

/// Guerrero's choice of the Box-Cox parameter in [0, 1] for positive data (season m >= 2).
double guerrero_lambda(const std::vector<double>& y, int m);

/// Seasonal indices of y from a classical decomposition over its first min(n, 4 m) values:
/// y less (ratio: over) its centred moving average of length m (2 x m for even m), averaged per
/// phase t mod m. Additive indices sum to zero, ratios average to one; a phase without values
/// gets 0 (ratio: 1). One pass: cost linear in n whatever m (m >= 2).
std::vector<double> seasonal_indices(const double* y, std::size_t n, int m, bool ratio);

inline double logistic(double u) {
    return 1.0 / (1.0 + std::exp(-u));
}
inline double logit(double p) {
    return std::log(p / (1.0 - p));
}

}  // namespace velora::engine
