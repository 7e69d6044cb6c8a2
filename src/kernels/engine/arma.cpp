/*
 * Advances an ARMA model one value at a time and forecasts by feeding its own predictions back as
 * observations. Lagged deviations from the mean and lagged errors sit newest first in the state,
 * which must hold as many entries as the model has coefficients.
 */
#include "kernels/engine/arma.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>

namespace velora::engine {

bool roots_outside_unit_circle(const std::vector<double>& c) {
    int k = int(c.size());
    while (k > 0 && c[k - 1] == 0.0) --k;
    if (k == 0) return true;
    if (k == 1) return std::fabs(c[0]) < 1.0;
    // Companion matrix of z^k - c_1 z^{k-1} - ... - c_k: its eigenvalues are inverse roots.
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(k, k);
    for (int i = 0; i < k; ++i) C(0, i) = c[i];
    for (int i = 1; i < k; ++i) C(i, i - 1) = 1.0;
    // An eigenvalue of modulus 0.999 or more counts as failure, slightly stricter than the
    // order-one test above.
    Eigen::EigenSolver<Eigen::MatrixXd> es(C, false);
    for (int i = 0; i < k; ++i)
        if (std::abs(es.eigenvalues()[i]) >= 0.999) return false;
    return true;
}

double arma_predict(const ArmaModel& m, const ArmaState& st) {
    double v = m.mu;
    for (std::size_t i = 0; i < m.phi.size(); ++i) v += m.phi[i] * st.w[i];
    for (std::size_t j = 0; j < m.theta.size(); ++j) v += m.theta[j] * st.e[j];
    return v;
}

double arma_update(const ArmaModel& m, ArmaState& st, double w) {
    const double pred = arma_predict(m, st);
    const double e = w - pred;
    if (!st.w.empty()) {
        // Rotating in reverse moves each entry one place older, and the oldest, now in front, is
        // overwritten.
        std::rotate(st.w.rbegin(), st.w.rbegin() + 1, st.w.rend());
        st.w[0] = w - m.mu;
    }
    if (!st.e.empty()) {
        std::rotate(st.e.rbegin(), st.e.rbegin() + 1, st.e.rend());
        st.e[0] = e;
    }
    return pred;
}

std::vector<double> arma_forecast(const ArmaModel& m, const ArmaState& st, std::size_t h) {
    // Forecasting advances a copy, so the caller's state stays at the last observation.
    ArmaState s = st;
    std::vector<double> out(h);
    for (std::size_t i = 0; i < h; ++i) {
        out[i] = arma_predict(m, s);
        // Future innovations are zero: feed the prediction itself.
        arma_update(m, s, out[i]);
    }
    return out;
}

}  // namespace velora::engine
