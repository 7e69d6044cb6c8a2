// Seasonal ARIMA as an online model.
#pragma once
#include <vector>

#include "kernels/engine/arma.hpp"
#include "kernels/engine/model.hpp"
#include "kernels/engine/sarima.hpp"

namespace velora::engine {

/// Seasonal ARIMA (p, d, q)(P, D, Q)_m. The season m is the one given (`season` >= 2; 1: none)
/// or, with `season` 0, the one the season selector finds;
/// D = 1 when the season is strong (seasonal strength above 0.64), d (when not given) by KPSS
/// tests; orders by AICc in a stepwise search within [p_min, p_max] x [q_min, q_max] (P, Q <= 2),
/// estimated by conditional sums of squares, the winner by exact likelihood. `plain` leaves
/// the seasonal part out (ARMA); `force_model` fits (p_max, d, q_max) without a search.
class Arima : public OnlineModel {
  public:
    Arima(long min_training, int p_min, int p_max, int d, int q_min, int q_max, bool force_model, bool plain = false,
          int season = 0);
    ModelKind kind() const override { return ModelKind::Arima; }
    int p() const { return order_.p; }
    int q() const { return order_.q; }
    int P() const { return order_.P; }
    int Q() const { return order_.Q; }
    int d() const { return d_fit_; }
    int D() const { return D_; }
    int seasonal_period() const { return season_; }  ///< 0 without seasonal terms or difference
    const ArmaModel& arma() const { return m_; }
    const SarimaOrder& order() const { return order_; }

  protected:
    VELORA_ONLINE_MODEL_OVERRIDES;

  private:
    long min_training_;
    int p_min_, p_max_, d_req_, q_min_, q_max_;
    bool force_, plain_;
    int season_req_ = 0;  // 0: the selector's season, 1: none, >= 2: this one
    int d_fit_ = 0, season_ = 0, D_ = 0;
    SarimaOrder order_;
    std::vector<double> poly_{1.0};  // (1 - B)^d (1 - B^m)^D, constant term first
    std::vector<double> hist_;       // the last poly_.size() - 1 observations, oldest first
    ArmaModel m_;                    // expanded polynomials
    ArmaState st_;
};

}  // namespace velora::engine
