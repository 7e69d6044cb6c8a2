// ARMA(p, q) on a (differenced) series, fitted by conditional least squares.
#pragma once
#include <cstddef>
#include <vector>

namespace velora::engine {

/// (w_t - mu) = sum phi_i (w_{t-i} - mu) + e_t + sum theta_j e_{t-j}
struct ArmaModel {
  double mu = 0;
  std::vector<double> phi, theta;
  double sigma2 = 0, aic = 0;
};

/// Running state: the last p centred values and the last q innovations (newest first).
struct ArmaState {
  std::vector<double> w, e;
};

/// Conditional sum of squares of the model over w; fills the state after the last value.
double arma_css(const ArmaModel& m, const double* w, std::size_t n, ArmaState* st = nullptr);

/// Fits ARMA(p, q): Hannan-Rissanen start, then a simplex refinement of the conditional
/// sum of squares over the stationary and invertible region. `with_mean` false fixes mu = 0.
bool arma_fit(const double* w, std::size_t n, int p, int q, bool with_mean, ArmaModel& m,
              bool refine = true);

/// Order search over p in [p_min, p_max], q in [q_min, q_max] by AIC (Hannan-Rissanen
/// estimates), the winner refined. False when no order could be fitted.
bool arma_select(const double* w, std::size_t n, int p_min, int p_max, int q_min, int q_max,
                 bool with_mean, ArmaModel& m);

/// One-step prediction of the next value.
double arma_predict(const ArmaModel& m, const ArmaState& st);

/// Absorbs one value; returns its one-step prediction.
double arma_update(const ArmaModel& m, ArmaState& st, double w);

/// Predictions 1..h steps ahead.
std::vector<double> arma_forecast(const ArmaModel& m, const ArmaState& st, std::size_t h);

/// True when all roots of 1 - c_1 z - ... - c_k z^k lie outside the unit circle.
bool roots_outside_unit_circle(const std::vector<double>& c);

}  // namespace velora::engine
