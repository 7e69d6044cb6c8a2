// Classic Holt-Winters recursions (level, damped trend, one additive or multiplicative season
// updated from the new level). Models saved by earlier versions of the engine run on them.
#pragma once
#include <cstddef>
#include <vector>

namespace velora::engine {

/// Smoothing weights: alpha (level), beta (trend), gamma (season), phi (trend damping).
struct SmoothingParams {
    double alpha = 0.3, beta = 0.05, gamma = 0.1, phi = 1.0;
};

/// Structure of a smoothing model.
struct SmoothingConfig {
    int season = 0;               ///< season length, 0 or 1 for none
    bool trend = true;            ///< with a trend component
    bool damped = false;          ///< phi fitted below 1
    bool multiplicative = false;  ///< multiplicative season (data must be positive)
};

/// Running state: level, trend, season values and the season slot of the next observation.
struct SmoothingState {
    double level = 0, trend = 0;
    std::vector<double> season;
    std::size_t slot = 0;
};

/// One-step prediction of the next observation.
double smoothing_predict(const SmoothingConfig& cfg, const SmoothingParams& p, const SmoothingState& st,
                         std::size_t h = 1);

/// Absorb one observation; returns its one-step prediction.
double smoothing_update(const SmoothingConfig& cfg, const SmoothingParams& p, SmoothingState& st, double y);

}  // namespace velora::engine
