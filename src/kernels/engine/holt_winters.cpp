/*
 * Fits and runs an exponential smoothing model whose shape is picked from the data. A cold fit
 * settles the season, tries the trend forms on the whole series and keeps the candidate with the
 * lowest AICc, while a warm fit re-estimates the weights of the shape already chosen. The result
 * lives in one of three representations, and form_ says which one is live, so the accessors,
 * absorb, predict_path and the save and load code branch on it before touching any model state.
 * Forms 1 and 2 share the state vector x_, which absorb advances and the forecasts start from.
 */
#include "kernels/engine/holt_winters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velora::engine {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

HoltWinters::HoltWinters(long training, int season, bool detect, int max_season, bool multiplicative)
    : training_req_(training),
      season_req_(season),
      detect_(detect),
      max_season_(max_season),
      multiplicative_(multiplicative) {
    // The second argument is 16, or two whole seasons if that is more: a given season of 12 makes
    // it 24, a season of 4 leaves it at 16. With detection on, the given season is ignored here.
    set_training(training, std::max<std::size_t>(16, season > 1 && !detect ? 2 * season : 16));
}

int HoltWinters::season() const {
    if (form_ == 0) return cfg_.season;
    if (form_ == 2) return ets_.cfg().season;
    return lin_.cfg().seasons.empty() ? 0 : lin_.cfg().seasons.front().period;
}

bool HoltWinters::has_trend() const {
    if (form_ == 0) return cfg_.trend;
    return form_ == 2 ? ets_.cfg().trend : lin_.cfg().trend;
}

bool HoltWinters::damped() const {
    if (form_ == 0) return cfg_.damped;
    return form_ == 2 ? ets_.cfg().damped : lin_.cfg().damped;
}

SmoothingParams HoltWinters::params() const {
    if (form_ == 0) return p_;
    SmoothingParams p;
    if (form_ == 2) {
        p.alpha = ets_.params().alpha;
        p.beta = ets_.params().beta;
        p.gamma = ets_.params().gamma;
        p.phi = ets_.params().phi;
    } else {
        p.alpha = lin_.params().alpha;
        p.beta = lin_.params().beta;
        p.gamma = lin_.params().gamma.empty() ? 0.0 : lin_.params().gamma.front();
        p.phi = lin_.params().phi;
    }
    return p;
}

bool HoltWinters::fit(const std::vector<double>& y, bool warm) {
    const std::size_t n = y.size();
    if (!all_finite(y)) return false;
    if (multiplicative_ && !all_positive(y)) return false;
    // A warm fit skips season detection and the AICc search. Form 0 has no warm path and falls
    // through to the full search, which moves the model to form 1 or 2.
    if (warm && form_ == 1) return refit_weights(lin_, x_, last_fit_pred_, y);
    if (warm && form_ == 2) return refit_weights(ets_, x_, last_fit_pred_, y);
    int m = 0;
    bool without = false;  // a model without the season competes
    if (detect_) {
        const int mx = max_season_ > 1 ? max_season_ : int(n / 2);
        m = detect_season(y, mx);
    } else if (season_req_ > 1) {
        m = season_req_;
        without = true;
        // A season of 12 with 20 values drops to 0 here, which also sends a multiplicative request
        // to the linear branch below.
        if (n < std::size_t(2 * m)) m = 0;  // less than two whole seasons to start from
    }
    // Trend forms by AICc: none, linear, damped.
    double best = kInf;
    if (multiplicative_ && m >= 2) {
        // Structures compared on their weights from the decomposition's start; the chosen one then
        // estimated with its initial state.
        EtsFit bestf;
        for (bool mult_error : {false, true})
            for (const auto& tr : kTrendForms) {
                EtsConfig cfg;
                cfg.trend = tr[0];
                cfg.damped = tr[1];
                cfg.season = m;
                cfg.mult_error = mult_error;
                EtsFit f;
                if (ets_fit(cfg, y.data(), n, f, nullptr, false) && f.aicc < best) {
                    best = f.aicc;
                    bestf = std::move(f);
                }
            }
        if (!std::isfinite(best)) return false;
        {
            EtsFit f;
            // The winner's parameters are the starting point. If this second fit fails, the first
            // one is kept.
            if (ets_fit(bestf.cfg, y.data(), n, f, &bestf.par)) bestf = std::move(f);
        }
        form_ = 2;
        adopt(bestf, ets_, x_, last_fit_pred_);
        return true;
    }
    LinearFit bestf;
    const int top = m >= 2 ? 1 : 0, lowest = without ? 0 : top;
    // A requested season of 12 tries the seasonal forms, then the plain ones; a detected season
    // tries only seasonal forms, and no season only plain ones.
    for (int seasonal = top; seasonal >= lowest; --seasonal)
        for (const auto& tr : kTrendForms) {
            LinearConfig cfg;
            cfg.trend = tr[0];
            cfg.damped = tr[1];
            if (seasonal) cfg.seasons = {{m, 0}};
            LinearFit f;
            if (linear_fit(cfg, y.data(), n, f) && f.aicc < best) {
                best = f.aicc;
                bestf = std::move(f);
            }
        }
    // form_ is set only after this check, so a failed search leaves the earlier representation
    // selected.
    if (!std::isfinite(best)) return false;
    form_ = 1;
    adopt(bestf, lin_, x_, last_fit_pred_);
    return true;
}

double HoltWinters::absorb(double y) {
    if (form_ == 0) {
        if (cfg_.multiplicative && y <= 0) y = smoothing_predict(cfg_, p_, st_, 1);
        return smoothing_update(cfg_, p_, st_, y);
    }
    if (form_ == 2) {
        // The multiplicative form needs positive values: others are replaced by the prediction.
        if (!(y > 0)) y = ets_.predict(x_.data());
        std::vector<double> keep = x_;
        const double pred = ets_.step(x_.data(), y);
        // A step that leaves the first state entry non-positive or non-finite is undone, but its
        // prediction is still returned.
        if (!(x_[0] > 0) || !std::isfinite(x_[0])) x_ = keep;
        return pred;
    }
    return lin_.step(x_.data(), y);
}

std::vector<double> HoltWinters::predict_path(std::size_t h) const {
    if (form_ == 2) return ets_.forecast(x_.data(), h);
    if (form_ == 1) return lin_.forecast(x_.data(), h);
    std::vector<double> out(h);
    for (std::size_t k = 1; k <= h; ++k) out[k - 1] = smoothing_predict(cfg_, p_, st_, k);
    return out;
}

void HoltWinters::save_config(Writer& w) const {
    w.put(double(training_req_), season_req_, detect_, max_season_, multiplicative_);
}
void HoltWinters::load_config(Reader& r, int) {
    training_req_ = long(r.integer());
    season_req_ = r.int32();
    detect_ = r.flag();
    max_season_ = r.int32(0);
    multiplicative_ = r.flag();
}
void HoltWinters::save_fit(Writer& w) const {
    w.put(form_);
    if (form_ == 0)
        put_smoothing(w, cfg_, p_, st_);
    else if (form_ == 2)
        put_ets(w, ets_, x_);
    else
        put_linear(w, lin_, x_);
}
void HoltWinters::load_fit(Reader& r, int version) {
    // Version 1 data carries no form number, so nothing may be read for it before the smoothing
    // state.
    form_ = version == 1 ? 0 : r.int32(0, 2);
    if (form_ == 0)
        get_smoothing(r, cfg_, p_, st_);
    else if (form_ == 2)
        get_ets(r, ets_, x_);
    else
        get_linear(r, lin_, x_);
}

}  // namespace velora::engine
