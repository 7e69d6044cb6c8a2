// Running form of a fitted ARMA(p, q) on a (differenced) series: one-step updates and forecasts.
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

/// One-step prediction of the next value.
double arma_predict(const ArmaModel& m, const ArmaState& st);

/// Absorbs one value; returns its one-step prediction.
double arma_update(const ArmaModel& m, ArmaState& st, double w);

/// Predictions 1..h steps ahead.
std::vector<double> arma_forecast(const ArmaModel& m, const ArmaState& st, std::size_t h);

/// True when all roots of 1 - c_1 z - ... - c_k z^k lie outside the unit circle.
bool roots_outside_unit_circle(const std::vector<double>& c);

}  // namespace velora::engine
