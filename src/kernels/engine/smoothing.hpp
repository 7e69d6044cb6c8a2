// Exponential smoothing with level, (damped) trend and one additive or multiplicative season.
#pragma once
#include <cstddef>
#include <vector>

namespace velora::engine {

/// Smoothing weights: alpha (level), beta (trend), gamma (season), phi (trend damping).
struct SmoothingParams {
  double alpha = 0.3, beta = 0.05, gamma = 0.1, phi = 1.0;
};

/// Structure of a smoothing model.
struct SmoothingSpec {
  int season = 0;            ///< season length, 0 or 1 for none
  bool trend = true;         ///< with a trend component
  bool damped = false;       ///< phi fitted below 1
  bool multiplicative = false;  ///< multiplicative season (data must be positive)
};

/// Running state: level, trend, season values and the season slot of the next observation.
struct SmoothingState {
  double level = 0, trend = 0;
  std::vector<double> season;
  std::size_t slot = 0;
};

/// Initial state from the start of y (the first two seasons when seasonal); false when y is too short
/// or, for a multiplicative season, not positive.
bool smoothing_init(const SmoothingSpec& spec, const double* y, std::size_t n, SmoothingState& st,
                    std::size_t& start);

/// One-step prediction of the next observation.
double smoothing_predict(const SmoothingSpec& spec, const SmoothingParams& p, const SmoothingState& st,
                         std::size_t h = 1);

/// Absorb one observation; returns its one-step prediction.
double smoothing_update(const SmoothingSpec& spec, const SmoothingParams& p, SmoothingState& st, double y);

/// Sum of squared one-step errors over y (from `start`), state left after the last observation.
double smoothing_sse(const SmoothingSpec& spec, const SmoothingParams& p, const double* y, std::size_t n,
                     SmoothingState& st, std::size_t start);

/// Fits the weights by least squares of the one-step errors; the state ends after y.
/// Returns false when the series does not fit the structure.
bool smoothing_fit(const SmoothingSpec& spec, const double* y, std::size_t n, SmoothingParams& p,
                   SmoothingState& st, double* sse_out = nullptr);

/// Number of free weights of a structure (for information criteria).
int smoothing_param_count(const SmoothingSpec& spec);

}  // namespace velora::engine
