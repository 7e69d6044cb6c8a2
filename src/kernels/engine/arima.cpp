/*
 * Turns a level series into a differenced one through a single lag polynomial, fits an ARMA model
 * to it, then follows new observations without refitting. fit settles season, differences and
 * orders and leaves behind the polynomial, the last observations and the ARMA state. absorb and
 * predict_path use the same weighted sum of past levels to pass between the two scales, so the
 * history must match the polynomial's length and advance together with the ARMA state.
 */
#include "kernels/engine/arima.hpp"

#include <algorithm>
#include <cmath>

#include "kernels/engine/numeric.hpp"

namespace velora::engine {

namespace {
constexpr int kMaxOrder = 5;

// Strength of the season m in y (classical decomposition): 1 - var(remainder) / var(detrended).
double seasonal_strength(const std::vector<double>& y, int m) {
    const std::size_t n = y.size();
    if (m < 2 || n < std::size_t(3 * m)) return 0.0;
    const Detrended det = detrend(y, m);
    if (det.value.size() < std::size_t(2 * m)) return 0.0;
    const std::vector<double> mean = phase_means(det, m);
    double mean_d = 0, var_d = 0, var_r = 0;
    for (double v : det.value) mean_d += v;
    mean_d /= det.value.size();
    for (std::size_t i = 0; i < det.value.size(); ++i) {
        double r = det.value[i] - mean[det.at[i] % m];
        var_d += (det.value[i] - mean_d) * (det.value[i] - mean_d);
        var_r += r * r;
    }
    // The negated test also catches NaN, and a constant detrended series gives 0 instead of a
    // division by zero. With var_r = 2 and var_d = 10 the strength is 0.8.
    if (!(var_d > 0)) return 0.0;
    return std::max(0.0, 1.0 - var_r / var_d);
}

// Coefficients of (1 - B)^d (1 - B^m)^D, constant term first.
std::vector<double> difference_polynomial(int d, int m, int D) {
    // Each call of times multiplies by (1 - B^lag). For d = 1, m = 4, D = 1 the list grows from 1
    // to 1, 0, 0, 0, -1 and then to 1, -1, 0, 0, -1, 1, so its length is d + m * D + 1.
    std::vector<double> p{1.0};
    auto times = [&](int lag) {
        std::vector<double> q(p.size() + lag, 0.0);
        for (std::size_t i = 0; i < p.size(); ++i) {
            q[i] += p[i];
            q[i + lag] -= p[i];
        }
        p = q;
    };
    for (int i = 0; i < D; ++i) times(m);
    for (int i = 0; i < d; ++i) times(1);
    return p;
}

}  // namespace

Arima::Arima(long min_training, int p_min, int p_max, int d, int q_min, int q_max, bool force_model, bool plain,
             int season)
    : min_training_(min_training),
      p_min_(std::max(p_min, 0)),
      p_max_(p_max < 0 ? kMaxOrder : std::min(p_max, kMaxOrder)),
      d_req_(std::min(d, 2)),
      q_min_(std::max(q_min, 0)),
      q_max_(q_max < 0 ? kMaxOrder : std::min(q_max, kMaxOrder)),
      force_(force_model),
      plain_(plain),
      season_req_(std::max(season, 0)) {
    if (p_min_ > p_max_) p_min_ = p_max_;
    if (q_min_ > q_max_) q_min_ = q_max_;
    const int dd = d_req_ < 0 ? 2 : d_req_;
    // with the engine's choice of size, a season given waits for three of its seasons
    const long seasons = season_req_ >= 2 ? 3L * season_req_ : 0L;
    // An open d counts as 2 here. With p_max = q_max = 5 that gives 3 * 12 + 10 = 46 observations,
    // and a given season of 24 raises it to 72.
    set_training(min_training, std::size_t(std::max<long>(std::max(30, 3 * (p_max_ + q_max_ + dd) + 10), seasons)));
}

// A warm fit keeps the season, differences and orders of the previous one and re-estimates the
// coefficients. Members are assigned after the last check that can return false, so a failed refit
// leaves the running model as it was.
bool Arima::fit(const std::vector<double>& y, bool warm) {
    if (!all_finite(y)) return false;
    const std::size_t n = y.size();
    int m = 0, D = 0, d = 0;
    std::vector<double> poly;
    if (warm) {
        m = season_;
        D = D_;
        d = d_fit_;
        poly = poly_;
    } else {
        // The season given, or the selector's; a seasonal difference when the season is strong.
        if (!force_ && !plain_ && (season_req_ >= 2 || (season_req_ == 0 && n >= 24))) {
            // The selector's seasons want ten seasons of data.
            const int s = season_req_ >= 2 ? season_req_ : detect_season_or_in_differences(y, int(n / 3), 10);
            if (s >= 2 && n >= std::size_t(3 * s)) {
                m = s;
                // A requested d of 2 rules out the seasonal difference, which keeps d + D within
                // 2.
                if (d_req_ < 2) D = seasonal_strength(y, s) > 0.64 ? 1 : 0;
            }
        }
        std::vector<double> ys = y;
        if (D) {
            std::vector<double> t(n - m);
            for (std::size_t i = m; i < n; ++i) t[i - m] = y[i] - y[i - m];
            ys = t;
        }
        d = d_req_ >= 0 ? std::min(d_req_, 2 - D) : choose_differences(ys.data(), ys.size(), D ? 1 : 2);
        poly = difference_polynomial(d, m, D);
    }
    const std::size_t L = poly.size() - 1;
    if (n <= L + 4) return false;
    std::vector<double> w(n - L);
    for (std::size_t t = L; t < n; ++t) {
        double v = 0;
        for (std::size_t k = 0; k <= L; ++k) v += poly[k] * y[t - k];
        w[t - L] = v;
    }
    // Orders and coefficients come from the most recent stretch; the state then follows it.
    constexpr std::size_t kFitWindow = 10000;
    const std::size_t off = w.size() > kFitWindow ? w.size() - kFitWindow : 0;
    const double* wf = w.data() + off;
    const std::size_t nf = w.size() - off;
    // A mean after two differences would imply a quadratic trend in the levels, so it is allowed
    // up to one difference.
    const bool with_mean = d + D <= 1;
    SarimaFit fit;
    bool ok;
    if (warm) {
        ok = sarima_fit(wf, nf, order_, sarima_final_method(order_, nf), fit);
    } else if (force_) {
        SarimaOrder o{p_max_, q_max_, 0, 0, 0, with_mean};
        ok = sarima_fit(wf, nf, o, sarima_final_method(o, nf), fit);
    } else {
        SarimaBounds b;
        b.p_min = p_min_;
        b.p_max = p_max_;
        b.q_min = q_min_;
        b.q_max = q_max_;
        b.allow_mean = with_mean;
        b.max_order = std::max(5, p_min_ + q_min_);
        // Seasonal terms need two seasons and four values in the window, 28 for m = 12. Below
        // that, only a seasonal difference already taken remains.
        const int ms = m >= 2 && nf >= std::size_t(2 * m + 4) ? m : 0;
        // Short series without seasonal terms are searched by exact likelihood, others by
        // conditional sums of squares (the best refitted exactly): the exact filter of a seasonal
        // model carries a state of more than a season.
        const bool approximate = nf > 150 || ms >= 2;
        ok = sarima_search(wf, nf, ms, b, approximate, fit);
    }
    if (!ok) return false;
    ArmaModel am = fit.arma;
    ArmaState st;
    const std::size_t p = am.phi.size(), q = am.theta.size();
    st.w.assign(p, 0.0);
    st.e.assign(q, 0.0);
    // Lags are stored newest first, to line up with phi[i] and theta[j] in arma_predict; missing
    // ones stay zero.
    for (std::size_t i = 0; i < p && i < nf; ++i) st.w[i] = wf[nf - 1 - i] - am.mu;
    for (std::size_t j = 0; j < q && j < fit.resid.size(); ++j) st.e[j] = fit.resid[fit.resid.size() - 1 - j];
    for (double v : st.w)
        if (!std::isfinite(v)) return false;
    for (double v : st.e)
        if (!std::isfinite(v)) return false;
    // Observed minus residual is the prediction of the last differenced value, and subtracting
    // base brings it back to the level. With d = 1, levels 10 and 13 and residual 0.5: 3 - 0.5 =
    // 2.5, base = -10, prediction 12.5.
    const double pred_w = wf[nf - 1] - fit.resid.back();
    double base = 0;  // sum of c_k y_{t-k}, k >= 1, for the last observation
    for (std::size_t k = 1; k <= L; ++k) base += poly[k] * y[n - 1 - k];
    last_fit_pred_ = pred_w - base;
    d_fit_ = d;
    season_ = fit.order.m >= 2 || D ? (m ? m : fit.order.m) : 0;
    D_ = D;
    order_ = fit.order;
    poly_ = poly;
    hist_.assign(y.end() - L, y.end());
    m_ = am;
    st_ = st;
    return true;
}

double Arima::absorb(double y) {
    const std::size_t L = poly_.size() - 1;
    double base = 0;
    // hist_ runs oldest first, so hist_[L - k] is the value k steps back. The sum must be taken
    // before the rotation below drops the oldest.
    for (std::size_t k = 1; k <= L; ++k) base += poly_[k] * hist_[L - k];
    const double pred = arma_update(m_, st_, y + base) - base;
    if (L) {
        std::rotate(hist_.begin(), hist_.begin() + 1, hist_.end());
        hist_[L - 1] = y;
    }
    return pred;
}

std::vector<double> Arima::predict_path(std::size_t h) const {
    auto f = arma_forecast(m_, st_, h);
    const std::size_t L = poly_.size() - 1;
    // Each forecast is appended to a copy of the history, so later steps build on earlier
    // forecasts. With d = 1, last level 10 and differenced forecasts 2 and 3, the path is 12, 15.
    std::vector<double> path(hist_);
    path.reserve(L + h);
    for (std::size_t s = 0; s < h; ++s) {
        const std::size_t t = path.size();  // index of the new value
        double base = 0;
        for (std::size_t k = 1; k <= L; ++k) base += poly_[k] * path[t - k];
        path.push_back(f[s] - base);
    }
    return std::vector<double>(path.begin() + std::ptrdiff_t(L), path.end());
}

void Arima::save_config(Writer& w) const {
    w.put(double(min_training_), p_min_, p_max_, d_req_, q_min_, q_max_, force_, plain_, season_req_);
}
void Arima::load_config(Reader& r, int version) {
    min_training_ = long(r.integer());
    p_min_ = r.int32();
    p_max_ = r.int32();
    d_req_ = r.int32();
    q_min_ = r.int32();
    q_max_ = r.int32();
    force_ = r.flag();
    // Earlier versions had no seasonal terms; a model with d = 0 then was an ARMA.
    plain_ = version >= 2 ? r.flag() : false;
    // A field absent from an older state must not be read, or every later value would shift. The 0
    // leaves the season to the selector.
    season_req_ = version >= 3 ? r.int32(0, 1e7) : 0;
}
void Arima::save_fit(Writer& w) const {
    w.put(d_fit_, season_, D_, poly_, hist_);
    put_arma(w, m_, st_);
    w.put(order_.p, order_.q, order_.P, order_.Q, order_.m, order_.mean);
}
void Arima::load_fit(Reader& r, int version) {
    d_fit_ = r.int32(0);
    season_ = r.int32(0);
    D_ = r.int32(0);
    poly_ = r.vec();
    hist_ = r.vec();
    // absorb and predict_path index hist_ by the polynomial's length, so a mismatch must not get
    // through.
    check_state(!poly_.empty() && hist_.size() + 1 == poly_.size());
    get_arma(r, m_, st_);
    order_ = SarimaOrder{};
    if (version >= 2) {
        order_.p = r.int32(0, 1e6);
        order_.q = r.int32(0, 1e6);
        order_.P = r.int32(0, 1e6);
        order_.Q = r.int32(0, 1e6);
        order_.m = r.int32(0, 1e7);
        order_.mean = r.flag();
    } else {
        order_.p = int(m_.phi.size());
        order_.q = int(m_.theta.size());
        order_.mean = m_.mu != 0.0;
    }
}

}  // namespace velora::engine
