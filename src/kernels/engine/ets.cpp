/*
 * Runs and fits exponential smoothing with a multiplicative season. ets_fit takes a starting state
 * from ets_initial_state, then searches a bounded coordinate vector that Coding turns into weights
 * and, in the second stage, an initial state. Each trial is scored by ets_m2loglik, which replays
 * the series through EtsModel::step_at. During a replay the seasonal slots form a ring, so
 * unrotate must be called with the number of steps done before predict, step or forecast may read
 * the state.
 */
#include "kernels/engine/ets.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/engine/numeric.hpp"
#include "kernels/engine/optimize.hpp"
#include "kernels/engine/statespace.hpp"

namespace velora::engine {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

// Neutral values for unused weights spare the recursions a case: phi = 1 makes base the plain
// level plus trend. The trend test comes first because it may clear the damped flag that decides
// phi.
EtsModel::EtsModel(const EtsConfig& cfg, const EtsParams& par) : cfg_(cfg), par_(par) {
    if (!cfg_.trend) cfg_.damped = false;
    if (!cfg_.damped) par_.phi = 1.0;
    if (!cfg_.trend) par_.beta = 0.0;
}

double EtsModel::predict(const double* x) const {
    const double base = x[0] + (cfg_.trend ? par_.phi * x[1] : 0.0);
    return base * x[size() - 1];
}

double EtsModel::step(double* x, double y) const {
    const double mu = step_at(x, y, 0);
    unrotate(x, 1);
    return mu;
}

void EtsModel::unrotate(double* x, std::size_t t) const {
    // After t steps the newest value sits at slot m - r and older ones follow it, wrapping round
    // to slot 0. With m = 4 and t = 6, r is 2 and slot 2 moves to the front.
    const std::size_t m = std::size_t(cfg_.season), r = t % m;
    double* s = x + (cfg_.trend ? 2 : 1);
    if (r != 0) std::rotate(s, s + (m - r), s + m);
}

double EtsModel::step_at(double* x, double y, std::size_t t) const {
    const std::size_t m = std::size_t(cfg_.season), o = cfg_.trend ? 2 : 1;
    const double b = cfg_.trend ? x[1] : 0.0;
    const double base = x[0] + par_.phi * b;
    // The ring: the oldest season value, updated, becomes the newest where it is.
    double& oldest = x[o + m - 1 - t % m];
    const double s = oldest;
    const double mu = base * s;
    double l, bn, sn;
    // Both forms move the state alike and differ in the error they score. With base 100, s 1.25, y
    // 130 and alpha 0.2, mu is 125: the relative error 0.04 gives level 100 * 1.008 = 100.8, the
    // additive error 5 gives 100 + 0.2 * 5 / 1.25 = 100.8.
    if (cfg_.mult_error) {
        const double e = (y - mu) / mu;
        l = base * (1 + par_.alpha * e);
        bn = par_.phi * b + par_.beta * base * e;
        sn = s * (1 + par_.gamma * e);
    } else {
        const double e = y - mu;
        l = base + par_.alpha * e / s;
        bn = par_.phi * b + par_.beta * e / s;
        sn = s + par_.gamma * e / base;
    }
    x[0] = l;
    if (cfg_.trend) x[1] = bn;
    oldest = sn;
    return mu;
}

std::vector<double> EtsModel::forecast(const double* x0, std::size_t h) const {
    const std::size_t m = std::size_t(cfg_.season), o = cfg_.trend ? 2 : 1;
    std::vector<double> out(h);
    const double l = x0[0], b = cfg_.trend ? x0[1] : 0.0;
    double damp = 0, f = 1;
    for (std::size_t i = 0; i < h; ++i) {
        // damp sums the powers of phi: at 0.9 the trend counts 0.9, 1.71, 2.439 times. Undamped,
        // phi is 1 and it counts 1, 2, 3 times.
        f *= par_.phi;
        damp += cfg_.trend ? f : 0.0;
        // s_{t+i+1-m}: the states hold s_{t-1..t-m}; step i uses s_{t-m+i mod m}.
        const std::size_t j = m - 1 - (i % m);
        out[i] = (l + damp * b) * x0[o + j];
    }
    return out;
}

double ets_m2loglik(const EtsModel& model, const std::vector<double>& x0, const double* y, std::size_t n,
                    std::vector<double>* x_end, double* last_pred) {
    std::vector<double> x = x0;
    const bool mult = model.cfg().mult_error;
    double sse = 0, logs = 0, mu = 0;
    for (std::size_t t = 0; t < n; ++t) {
        mu = model.step_at(x.data(), y[t], t);
        // Written as !(mu > 0) so that NaN is caught too; the log needs a positive mu. Infinity
        // marks the trial as unusable, and x_end and last_pred stay unwritten.
        if (!(mu > 0) || !std::isfinite(x[0])) return kInf;
        const double e = mult ? (y[t] - mu) / mu : y[t] - mu;
        sse += e * e;
        if (mult) logs += std::log(mu);
    }
    if (!std::isfinite(sse)) return kInf;
    sse = std::max(sse, 1e-300);
    if (x_end) {
        model.unrotate(x.data(), n);
        *x_end = x;
    }
    if (last_pred) *last_pred = mu;
    // The error variance is replaced by its estimate sse / n. Relative errors need the sum of log
    // mu to bring the likelihood back to the scale of y, so that both error forms can be compared.
    return double(n) * std::log(sse / double(n)) + 2.0 * logs;
}

namespace {

// Seasonal ratios of a season whose indices are searched: each centred moving average summed
// afresh over the first (up to four) seasons.
void short_season_ratios(const double* y, std::size_t n, std::size_t m, std::vector<double>& idx) {
    const std::size_t len = std::min(n, 4 * m);
    const std::size_t half = m / 2;
    std::vector<double> sum(m, 0.0), cnt(m, 0.0);
    // With two seasons or more this covers at least m points in a row, so each phase gets a ratio.
    // For m = 4 the average at t takes y[t-2] and y[t+2] at half weight and the three between in
    // full.
    for (std::size_t t = half; t + half < len; ++t) {
        double tr;
        if (m % 2) {
            tr = 0;
            for (std::size_t k = t - half; k <= t + half; ++k) tr += y[k];
            tr /= double(m);
        } else {
            tr = 0.5 * (y[t - half] + y[t + half]);
            for (std::size_t k = t - half + 1; k < t + half; ++k) tr += y[k];
            tr /= double(m);
        }
        sum[t % m] += y[t] / tr;
        cnt[t % m] += 1;
    }
    double mean = 0;
    for (std::size_t j = 0; j < m; ++j) {
        idx[j] = cnt[j] > 0 ? sum[j] / cnt[j] : 1.0;
        mean += idx[j] / double(m);
    }
    for (double& v : idx) v /= mean;
}

}  // namespace

bool ets_initial_state(const EtsConfig& cfg, const double* y, std::size_t n, std::vector<double>& x0) {
    const std::size_t m = std::size_t(cfg.season);
    if (m < 2 || n < 2 * m) return false;
    for (std::size_t t = 0; t < n; ++t)
        if (!(y[t] > 0) || !std::isfinite(y[t])) return false;
    // Ratios to a centred moving average over the first (up to four) seasons; a long season's
    // from running sums (the sums taken afresh at every point cost m^2).
    std::vector<double> idx(m, 1.0);
    if (estimated_season(cfg.season, n))
        idx = seasonal_indices(y, n, cfg.season, true);
    else
        short_season_ratios(y, n, m, idx);
    // Level and trend: line through the seasonally adjusted start.
    const std::size_t k = std::min(n, std::max<std::size_t>(2 * m, 10));
    double st = 0, sy = 0, stt = 0, sty = 0;
    for (std::size_t t = 0; t < k; ++t) {
        const double a = y[t] / idx[t % m];
        st += double(t);
        sy += a;
        stt += double(t) * t;
        sty += double(t) * a;
    }
    const double den = double(k) * stt - st * st;
    double slope = cfg.trend && den > 0 ? (double(k) * sty - st * sy) / den : 0.0;
    double icpt = (sy - slope * st) / double(k);
    // State before the first observation: l_0 = line(-1) + slope (so that l_0 + b_0 = line(0)).
    const std::size_t o = cfg.trend ? 2 : 1;
    // The seasonal slots run backwards in time: for m = 4 they get phases 3, 2, 1, 0, and the last
    // slot, read by the first step, belongs to y[0].
    x0.assign(o + m, 0.0);
    x0[0] = cfg.trend ? icpt - slope : icpt;
    if (cfg.trend) x0[1] = slope;
    // A steep line can start at or below zero, as icpt 5 and slope 7 give -2. The mean of the
    // adjusted values without a trend then replaces it.
    if (!(x0[0] > 0)) {
        x0[0] = sy / double(k);
        if (cfg.trend) x0[1] = 0.0;
    }
    // s_{-1-j} has phase m - 1 - j.
    for (std::size_t j = 0; j < m; ++j) x0[o + j] = idx[m - 1 - j];
    return std::isfinite(x0[0]);
}

namespace {

// Search coordinates: alpha, beta/alpha, phi, gamma/(1 - alpha), level/scale, trend/scale,
// m - 1 seasonal indices (the last makes their mean 1). An estimated season (a long one on
// much data) keeps the decomposition's indices: searching them one by one would cost m
// evaluations per gradient.
struct Coding {
    EtsConfig cfg;
    double scale;
    bool with_state;
    std::vector<double> x0_fixed;
    std::size_t n;

    bool free_seasons() const { return !estimated_season(cfg.season, n); }

    std::size_t npar() const { return 2 + (cfg.trend ? 1 : 0) + (cfg.damped ? 1 : 0); }

    // The order of coordinates here must match that in params, state and encode.
    void bounds(std::vector<double>& lo, std::vector<double>& hi) const {
        lo.clear();
        hi.clear();
        auto add = [&](double a, double b) {
            lo.push_back(a);
            hi.push_back(b);
        };
        add(1e-4, 0.9999);
        if (cfg.trend) add(0.0, 0.9999);
        if (cfg.damped) add(0.8, 0.98);
        add(0.0, 0.9999);
        if (!with_state) return;
        add(1e-4, 1e4);
        if (cfg.trend) add(-10.0, 10.0);
        if (free_seasons())
            for (int j = 0; j + 1 < cfg.season; ++j) add(0.01, 10.0);
    }

    // The fractions turn the limits beta < alpha and gamma < 1 - alpha into plain boxes: alpha 0.4
    // and a last fraction of 0.5 give gamma 0.3.
    EtsParams params(const std::vector<double>& u) const {
        EtsParams p;
        std::size_t k = 0;
        p.alpha = u[k++];
        if (cfg.trend) p.beta = p.alpha * u[k++];
        if (cfg.damped) p.phi = u[k++];
        p.gamma = (1 - p.alpha) * u[k++];
        return p;
    }

    bool state(const std::vector<double>& u, std::vector<double>& x0) const {
        if (!with_state) {
            x0 = x0_fixed;
            return true;
        }
        std::size_t k = npar();
        const std::size_t o = cfg.trend ? 2 : 1, m = std::size_t(cfg.season);
        x0.assign(o + m, 0.0);
        x0[0] = u[k++] * scale;
        if (cfg.trend) x0[1] = u[k++] * scale;
        if (!free_seasons()) {
            std::copy(x0_fixed.begin() + std::ptrdiff_t(o), x0_fixed.end(), x0.begin() + std::ptrdiff_t(o));
            return true;
        }
        // The last index is what the others leave of the sum m. With m = 4, indices 1.2, 0.9 and
        // 1.1 give 0.8, while 1.5, 1.4 and 1.3 give -0.2, which is refused and scored as infinity.
        double s = 0;
        for (std::size_t j = 0; j + 1 < m; ++j) s += (x0[o + j] = u[k++]);
        x0[o + m - 1] = double(m) - s;
        return x0[o + m - 1] > 0;
    }

    std::vector<double> encode(const EtsParams& p, const std::vector<double>& x0) const {
        std::vector<double> u{p.alpha};
        if (cfg.trend) u.push_back(p.alpha > 0 ? p.beta / p.alpha : 0.0);
        if (cfg.damped) u.push_back(p.phi);
        u.push_back(p.gamma / std::max(1 - p.alpha, 1e-12));
        if (with_state) {
            const std::size_t o = cfg.trend ? 2 : 1, m = std::size_t(cfg.season);
            u.push_back(x0[0] / scale);
            if (cfg.trend) u.push_back(x0[1] / scale);
            double mean = 0;
            for (std::size_t j = 0; j < m; ++j) mean += x0[o + j] / double(m);
            for (std::size_t j = 0; j + 1 < m && free_seasons(); ++j) u.push_back(x0[o + j] / mean);
        }
        std::vector<double> lo, hi;
        bounds(lo, hi);
        // A given start may lie outside the box: a phi of 1 passed for a damped model becomes
        // 0.98.
        for (std::size_t i = 0; i < u.size(); ++i) u[i] = std::min(std::max(u[i], lo[i]), hi[i]);
        return u;
    }
};

}  // namespace

bool ets_fit(const EtsConfig& cfg_in, const double* y, std::size_t n, EtsFit& out, const EtsParams* start, bool joint) {
    EtsConfig cfg = cfg_in;
    if (!cfg.trend) cfg.damped = false;
    std::vector<double> x0;
    if (!ets_initial_state(cfg, y, n, x0)) return false;
    const EtsModel probe(cfg, EtsParams{});
    // Counts weights, states and the error variance. Only m - 1 indices are free because their
    // mean is fixed. A damped trend with m = 4 makes 4 + 5 + 1 = 10, so 12 values are needed
    // although two seasons are only 8.
    const int k_all = probe.n_params() + probe.n_states() + 1;
    if (n < std::size_t(k_all + 2)) return false;
    Coding code{cfg, std::max(std::fabs(x0[0]), 1e-8), false, x0, n};
    auto objective = [&](const std::vector<double>& u) {
        std::vector<double> xs;
        if (!code.state(u, xs)) return kInf;
        return ets_m2loglik(EtsModel(cfg, code.params(u)), xs, y, n);
    };
    std::vector<double> lo, hi;
    // Weights first, from the decomposition's state and the best of a few level weights...
    code.bounds(lo, hi);
    std::vector<double> u;
    double best0 = kInf;
    if (start) u = code.encode(*start, x0);
    for (double a0 : {0.05, 0.2, 0.5, 0.8}) {
        if (start) break;
        EtsParams p;
        p.alpha = a0;
        p.beta = 0.05 * a0;
        p.gamma = 0.05 * (1 - a0);
        p.phi = 0.95;
        auto v = code.encode(p, x0);
        const double f0 = objective(v);
        // The test for an empty u takes the first start even when it scores infinity, so the
        // search has a point to begin from.
        if (f0 < best0 || u.empty()) {
            best0 = f0;
            u = v;
        }
    }
    LbfgsOptions opt;
    opt.max_iter = 60;
    opt.ftol_abs = 1e-3;
    opt.forward_diff = true;
    opt.fd_step = 1e-6;
    auto r = lbfgs_box(objective, u, lo, hi, opt);
    if (joint) {
        // ...then weights and initial state together.
        const EtsParams p1 = code.params(u);
        // objective holds code by reference, so this flag makes it read the state from u as well.
        // bounds and u are rebuilt because the vector grows: season 12 with an undamped trend goes
        // from 3 to 16 coordinates when its indices are searched.
        code.with_state = true;
        code.bounds(lo, hi);
        u = code.encode(p1, x0);
        opt.max_iter = 150;
        r = lbfgs_box(objective, u, lo, hi, opt);
    }
    if (!std::isfinite(r.f)) return false;
    EtsFit f;
    f.cfg = cfg;
    f.par = code.params(u);
    if (!code.state(u, f.x0)) return false;
    EtsModel model(cfg, f.par);
    f.m2loglik = ets_m2loglik(model, f.x0, y, n, &f.x_end, &f.last_pred);
    if (!std::isfinite(f.m2loglik)) return false;
    f.n = n;
    const double k = double(k_all);
    f.aic = f.m2loglik + 2 * k;
    // With k = 10 and n = 24 the correction is 2 * 10 * 11 / 13, about 16.9. k is the same whether
    // or not joint is set.
    f.aicc = double(n) > k + 1 ? f.aic + 2 * k * (k + 1) / (double(n) - k - 1) : kInf;
    out = std::move(f);
    return true;
}

}  // namespace velora::engine
