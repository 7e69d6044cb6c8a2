// The automatic model: the median of several models fitted to the same data.
#pragma once
#include <cstddef>
#include <memory>
#include <vector>

#include "kernels/engine/model.hpp"

namespace velora::engine {

/// Fits exponential smoothing (Holt-Winters additive: with and without the season, trend forms
/// by AICc), ARIMA and the Theta method to the same data and forecasts the median of their
/// forecasts. The season is the one given (`season` >= 2; 1: none) or, with `season` 0, the
/// one each member finds. A member that cannot be fitted is left out.
class AutoModel : public OnlineModel {
  public:
    AutoModel(long min_training, int season = 0);
    ModelKind kind() const override { return ModelKind::Auto; }
    /// Number of fitted members (0 before the fit).
    int members() const { return int(members_.size()); }
    /// Kind of member i.
    ModelKind member_kind(int i) const { return members_.at(std::size_t(i))->kind(); }

  protected:
    VELORA_ONLINE_MODEL_OVERRIDES;

  private:
    double combine(long h) const;  ///< median of the members' forecasts h steps ahead
    long min_training_;
    int season_req_ = 0;
    std::vector<std::unique_ptr<OnlineModel>> members_;
};

}  // namespace velora::engine
