// Holt-Winters exponential smoothing as an online model.
#pragma once
#include <vector>

#include "kernels/engine/ets.hpp"
#include "kernels/engine/model.hpp"
#include "kernels/engine/smoothing.hpp"
#include "kernels/engine/statespace.hpp"

namespace velora::engine {

/// Holt-Winters: level, trend and one season (additive or multiplicative), weights and initial
/// states by maximum likelihood; the trend form (none, linear, damped) and, with a
/// multiplicative season, the error form are chosen by AICc. season > 1 gives the season (an
/// additive model without it competes by AICc, and is used alone on less than two seasons);
/// detect asks the model to find it (up to max_season, or half the training data when
/// max_season <= 1).
class HoltWinters : public OnlineModel {
  public:
    HoltWinters(long training, int season, bool detect, int max_season, bool multiplicative);
    ModelKind kind() const override { return ModelKind::HoltWinters; }
    int season() const;
    bool multiplicative() const { return multiplicative_; }
    /// Weights of the fitted model: alpha, beta, gamma and phi in state-space form.
    SmoothingParams params() const;
    bool damped() const;
    bool has_trend() const;

  protected:
    VELORA_ONLINE_MODEL_OVERRIDES;

  private:
    long training_req_;
    int season_req_;
    bool detect_;
    int max_season_;
    bool multiplicative_;
    int form_ = 1;  // 0: classic smoothing (models saved by earlier versions), 1: linear, 2: multiplicative season
    LinearSSM lin_;
    EtsModel ets_;
    std::vector<double> x_;
    SmoothingConfig cfg_;  // form 0
    SmoothingParams p_;
    SmoothingState st_;
};

}  // namespace velora::engine
