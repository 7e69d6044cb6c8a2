// BATS exponential smoothing as an online model.
#pragma once
#include <vector>

#include "kernels/engine/arma.hpp"
#include "kernels/engine/model.hpp"
#include "kernels/engine/smoothing.hpp"
#include "kernels/engine/statespace.hpp"

namespace velora::engine {

/// BATS: Box-Cox transform, level, (damped) trend, the season given (`season` >= 2; 1: none)
/// or, with `season` 0, the seasons the season selector finds
/// (one state per phase for a single season up to 24; trigonometric terms for longer or
/// several seasons) and ARMA errors, all estimated jointly by maximum likelihood; the
/// structure (transform, trend form, ARMA orders) chosen by AIC.
class Bats : public OnlineModel {
  public:
    Bats(long training, bool box_cox, int season = 0);
    ModelKind kind() const override { return ModelKind::Bats; }
    double lambda() const;
    int season() const;  ///< first season length, 0 without a season
    const LinearConfig& cfg() const { return lin_.cfg(); }
    const LinearParams& params() const { return lin_.params(); }

  protected:
    VELORA_ONLINE_MODEL_OVERRIDES;

  private:
    long training_req_;
    bool box_cox_;
    int season_req_ = 0;   // 0: the selector's seasons, 1: none, >= 2: this one
    bool legacy_ = false;  // fitted by an earlier version: smoothing plus ARMA errors
    LinearSSM lin_;
    std::vector<double> x_;
    double lambda_ = 1.0;  // legacy form
    SmoothingConfig cfg_;
    SmoothingParams p_;
    SmoothingState st_;
    ArmaModel err_;
    ArmaState err_st_;
};

}  // namespace velora::engine
