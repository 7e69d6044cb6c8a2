/*
 * Runs the Holt-Winters recursions on a state the caller owns. smoothing_update takes its
 * prediction before it changes anything, then moves level, season, slot and trend in that order,
 * so the next prediction starts from the following slot.
 */
#include "kernels/engine/smoothing.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velora::engine {

namespace {
bool seasonal(const SmoothingConfig& s) {
    return s.season >= 2;
}
}  // namespace

double smoothing_predict(const SmoothingConfig& cfg, const SmoothingParams& p, const SmoothingState& st,
                         std::size_t h) {
    double damp = 0;
    if (cfg.trend) {
        if (cfg.damped) {
            double f = 1;
            // Sums phi + phi^2 + ... + phi^h: with phi = 0.9 and h = 3 the trend counts 0.9 + 0.81
            // + 0.729 = 2.439 times.
            for (std::size_t i = 0; i < h; ++i) {
                f *= p.phi;
                damp += f;
            }
        } else {
            damp = double(h);
        }
    }
    double base = st.level + damp * st.trend;
    if (!seasonal(cfg)) return base;
    // The slot belongs to step 1, hence h - 1: slot 10 of 12 with h = 4 gives 13 % 12 = 1.
    double s = st.season[(st.slot + h - 1) % st.season.size()];
    return cfg.multiplicative ? base * s : base + s;
}

double smoothing_update(const SmoothingConfig& cfg, const SmoothingParams& p, SmoothingState& st, double y) {
    const double phi = cfg.damped ? p.phi : 1.0;
    const double pred = smoothing_predict(cfg, p, st, 1);
    // The trend update needs the level from before this observation.
    const double prev_level = st.level;
    const double carried = st.level + (cfg.trend ? phi * st.trend : 0.0);
    if (seasonal(cfg)) {
        double& s = st.season[st.slot];
        if (cfg.multiplicative) {
            st.level = p.alpha * (y / s) + (1 - p.alpha) * carried;
            s = p.gamma * (y / st.level) + (1 - p.gamma) * s;
        } else {
            st.level = p.alpha * (y - s) + (1 - p.alpha) * carried;
            s = p.gamma * (y - st.level) + (1 - p.gamma) * s;
        }
        st.slot = (st.slot + 1) % st.season.size();
    } else {
        st.level = p.alpha * y + (1 - p.alpha) * carried;
    }
    if (cfg.trend) st.trend = p.beta * (st.level - prev_level) + (1 - p.beta) * phi * st.trend;
    return pred;
}

}  // namespace velora::engine
