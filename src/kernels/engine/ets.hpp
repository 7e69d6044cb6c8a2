// Exponential smoothing with a multiplicative season (multiplicative Holt-Winters) in its
// state-space form, with additive or multiplicative errors:
//   mu_t = (l_{t-1} + phi b_{t-1}) s_{t-m}
//   additive errors       e_t = y_t - mu_t
//     l_t = l_{t-1} + phi b_{t-1} + alpha e_t / s_{t-m}
//     b_t = phi b_{t-1} + beta e_t / s_{t-m}
//     s_t = s_{t-m} + gamma e_t / (l_{t-1} + phi b_{t-1})
//   multiplicative errors e_t = (y_t - mu_t) / mu_t
//     l_t = (l_{t-1} + phi b_{t-1}) (1 + alpha e_t)
//     b_t = phi b_{t-1} + beta (l_{t-1} + phi b_{t-1}) e_t
//     s_t = s_{t-m} (1 + gamma e_t)
// Weights and initial states are estimated jointly by maximum likelihood.
#pragma once
#include <cstddef>
#include <vector>

namespace velora::engine {

struct EtsConfig {
    bool trend = true;
    bool damped = false;
    int season = 12;  ///< >= 2
    bool mult_error = false;
};

struct EtsParams {
    double alpha = 0.2, beta = 0.0, gamma = 0.0, phi = 1.0;
};

/// State layout: [level, trend (with trend only), s_{t-1}, ..., s_{t-m}].
class EtsModel {
  public:
    EtsModel() = default;
    EtsModel(const EtsConfig& cfg, const EtsParams& par);
    const EtsConfig& cfg() const { return cfg_; }
    const EtsParams& params() const { return par_; }
    std::size_t size() const { return std::size_t(cfg_.season) + (cfg_.trend ? 2 : 1); }
    double predict(const double* x) const;
    /// Absorbs y; returns its one-step prediction (NaN when the state stops being usable).
    double step(double* x, double y) const;
    std::vector<double> forecast(const double* x, std::size_t h) const;
    /// step with the season kept as a ring, `t` steps since x had the usual layout (a step
    /// costs the same whatever the season's length); unrotate(x, t) gives the usual layout back.
    double step_at(double* x, double y, std::size_t t) const;
    void unrotate(double* x, std::size_t t) const;
    int n_params() const { return 2 + (cfg_.trend ? 1 : 0) + (cfg_.damped ? 1 : 0); }
    int n_states() const { return cfg_.season + (cfg_.trend ? 1 : 0); }

  private:
    EtsConfig cfg_;
    EtsParams par_;
};

struct EtsFit {
    EtsConfig cfg;
    EtsParams par;
    std::vector<double> x0, x_end;
    double m2loglik = 0, aic = 0, aicc = 0, last_pred = 0;
    std::size_t n = 0;
};

/// -2 log-likelihood (constants dropped) of the model from state x0 over y; infinity when the
/// state leaves the positive range.
double ets_m2loglik(const EtsModel& model, const std::vector<double>& x0, const double* y, std::size_t n,
                    std::vector<double>* x_end = nullptr, double* last_pred = nullptr);

/// Initial state by a classical decomposition of the first seasons (positive data, n >= 2m).
bool ets_initial_state(const EtsConfig& cfg, const double* y, std::size_t n, std::vector<double>& x0);

/// Maximum-likelihood fit of weights and initial state (the weights' search from `start` when
/// given). `joint` false stops after the weights, the initial state left at the decomposition's
/// (a cheaper first look for comparing structures). False when y is not positive or too short.
bool ets_fit(const EtsConfig& cfg, const double* y, std::size_t n, EtsFit& out, const EtsParams* start = nullptr,
             bool joint = true);

}  // namespace velora::engine
