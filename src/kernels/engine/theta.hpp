// The Theta method as an online model.
#pragma once
#include <cstddef>
#include <vector>

#include "kernels/engine/model.hpp"

namespace velora::engine {

/// The Theta method (theta lines 0 and 2): simple exponential smoothing of the seasonally
/// adjusted series plus half its least-squares slope. The season is the one given (`season` >= 2;
/// 1: none) or, with `season` 0, the selector's; it is removed by a classical decomposition
/// (multiplicative for positive data) when the autocorrelation at its lag is significant at 90 %.
class Theta : public OnlineModel {
  public:
    Theta(long training, int season = 0);
    ModelKind kind() const override { return ModelKind::Theta; }
    int season() const { return int(index_.size()); }  ///< 0 when no season is removed
    double alpha() const { return alpha_; }

  protected:
    VELORA_ONLINE_MODEL_OVERRIDES;

  private:
    double index_at(std::size_t ahead) const;  ///< seasonal index `ahead` steps after the last value
    long training_req_;
    int season_req_;
    bool mult_ = false;          // multiplicative seasonal indices
    std::vector<double> index_;  // seasonal indices, phase of the next value first
    std::size_t phase_ = 0;
    double alpha_ = 0.5, level_ = 0, slope_ = 0, count_ = 0;
};

}  // namespace velora::engine
