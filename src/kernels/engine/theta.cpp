#include "kernels/engine/theta.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kernels/engine/numeric.hpp"

namespace velora::engine {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

Theta::Theta(long training, int season) : training_req_(training), season_req_(std::max(season, 0)) {
    set_training(training, 8);
}

namespace {
// Simple exponential smoothing of x with weight a: the sum of squared one-step errors, the
// initial level chosen by least squares (the errors are linear in it). Returns the level after
// the last value in `level`.
double ses_sse(const std::vector<double>& x, double a, double* level = nullptr) {
    // one-step prediction p_t = c_t + g_t l0 with g_t = (1 - a)^t
    double c = 0, g = 1, sgg = 0, sgr = 0;
    const std::size_t n = x.size();
    std::vector<double> cs(n), gs(n);
    for (std::size_t t = 0; t < n; ++t) {
        cs[t] = c;
        gs[t] = g;
        sgg += g * g;
        sgr += g * (x[t] - c);
        c = a * x[t] + (1 - a) * c;
        g *= 1 - a;
    }
    const double l0 = sgg > 0 ? sgr / sgg : x.front();
    double sse = 0;
    for (std::size_t t = 0; t < n; ++t) {
        const double e = x[t] - cs[t] - gs[t] * l0;
        sse += e * e;
    }
    if (level) *level = c + g * l0;
    return sse;
}
}  // namespace

bool Theta::fit(const std::vector<double>& y, bool) {
    const std::size_t n = y.size();
    if (n < 4 || !all_finite(y)) return false;
    int m = season_req_;
    if (m == 0) m = detect_season(y, int(n / 3), 3);
    index_.clear();
    mult_ = false;
    std::vector<double> x = y;
    if (m >= 2 && n >= std::size_t(2 * m)) {
        // Is the season there? The autocorrelation at its lag against its 90 % bound.
        const auto r = autocorrelation(y.data(), n, std::size_t(m));
        double s2 = 0;
        for (int k = 1; k < m; ++k) s2 += r[std::size_t(k)] * r[std::size_t(k)];
        if (std::fabs(r[std::size_t(m)]) > 1.645 * std::sqrt((1 + 2 * s2) / double(n))) {
            // Classical decomposition: centred moving average as the trend, per-phase means of the
            // ratios (differences for data that are not all positive), normalised.
            mult_ = all_positive(y);
            const std::size_t half = std::size_t(m / 2);
            const std::vector<double> c = running_sums(y);
            std::vector<double> sum(m, 0.0), cnt(m, 0.0);
            for (std::size_t t = half; t + half < n; ++t) {
                const double tr = centred_average(c, t, m);
                sum[t % m] += mult_ ? y[t] / tr : y[t] - tr;
                cnt[t % m] += 1;
            }
            std::vector<double> idx(m);
            double mean = 0;
            for (int k = 0; k < m; ++k) {
                idx[k] = cnt[k] > 0 ? sum[k] / cnt[k] : (mult_ ? 1.0 : 0.0);
                mean += idx[k] / m;
            }
            bool ok = !mult_ || mean > 0;
            for (int k = 0; k < m && ok; ++k) {
                idx[k] = mult_ ? idx[k] / mean : idx[k] - mean;
                if (!std::isfinite(idx[k]) || (mult_ && !(idx[k] > 0))) ok = false;
            }
            if (ok) {
                for (std::size_t t = 0; t < n; ++t) x[t] = mult_ ? y[t] / idx[t % m] : y[t] - idx[t % m];
                // indices from the phase of the next value on
                index_.resize(m);
                for (int k = 0; k < m; ++k) index_[k] = idx[(n + std::size_t(k)) % std::size_t(m)];
            }
        }
    }
    phase_ = 0;
    // Half the least-squares slope of the adjusted series: the theta-2 line's drift.
    double st = 0, sx = 0, stt = 0, stx = 0;
    for (std::size_t t = 0; t < n; ++t) {
        st += double(t);
        sx += x[t];
        stt += double(t) * double(t);
        stx += double(t) * x[t];
    }
    const double den = double(n) * stt - st * st;
    slope_ = den > 0 ? 0.5 * (double(n) * stx - st * sx) / den : 0.0;
    // The smoothing weight: a grid, then a golden-section search around its best point.
    double best_a = 0.5, best = kInf;
    for (int k = 1; k <= 20; ++k) {
        const double a = 0.05 * k - 0.01;
        const double v = ses_sse(x, a);
        if (v < best) {
            best = v;
            best_a = a;
        }
    }
    double lo = std::max(0.01, best_a - 0.05), hi = std::min(0.99, best_a + 0.05);
    const double gr = 0.5 * (std::sqrt(5.0) - 1);
    double a1 = hi - gr * (hi - lo), a2 = lo + gr * (hi - lo);
    double f1 = ses_sse(x, a1), f2 = ses_sse(x, a2);
    for (int it = 0; it < 30; ++it) {
        if (f1 < f2) {
            hi = a2;
            a2 = a1;
            f2 = f1;
            a1 = hi - gr * (hi - lo);
            f1 = ses_sse(x, a1);
        } else {
            lo = a1;
            a1 = a2;
            f1 = f2;
            a2 = lo + gr * (hi - lo);
            f2 = ses_sse(x, a2);
        }
    }
    const double a = f1 < f2 ? a1 : a2;
    alpha_ = std::min(f1, f2) < best ? a : best_a;
    if (!std::isfinite(ses_sse(x, alpha_, &level_))) return false;
    count_ = double(n);
    // one-step prediction of the last value: the level before it
    const double prev = (level_ - alpha_ * x[n - 1]) / (1 - alpha_);
    const double drift = slope_ * (1 - std::pow(1 - alpha_, count_ - 1)) / alpha_;
    const double seas = index_.empty() ? (mult_ ? 1.0 : 0.0) : index_[index_.size() - 1];
    last_fit_pred_ = index_.empty() ? prev + drift : mult_ ? (prev + drift) * seas : prev + drift + seas;
    return std::isfinite(last_fit_pred_);
}

double Theta::index_at(std::size_t ahead) const {
    if (index_.empty()) return mult_ ? 1.0 : 0.0;
    return index_[(phase_ + ahead) % index_.size()];
}

double Theta::absorb(double y) {
    const double pred = predict_path(1).front();
    const double s = index_at(0);
    const double x = index_.empty() ? y : mult_ ? y / s : y - s;
    if (std::isfinite(x)) level_ = alpha_ * x + (1 - alpha_) * level_;
    count_ += 1;
    if (!index_.empty()) phase_ = (phase_ + 1) % index_.size();
    return pred;
}

std::vector<double> Theta::predict_path(std::size_t h) const {
    std::vector<double> out(h);
    const double tail = (1 - std::pow(1 - alpha_, count_)) / alpha_;
    for (std::size_t k = 0; k < h; ++k) {
        const double v = level_ + slope_ * (double(k) + tail);
        out[k] = index_.empty() ? v : mult_ ? v * index_at(k) : v + index_at(k);
    }
    return out;
}

void Theta::save_config(Writer& w) const {
    w.put(double(training_req_), season_req_);
}
void Theta::load_config(Reader& r, int) {
    training_req_ = long(r.integer());
    season_req_ = r.int32(0, 1e7);
}
void Theta::save_fit(Writer& w) const {
    w.put(mult_, index_, double(phase_), alpha_, level_, slope_, count_);
}
void Theta::load_fit(Reader& r, int) {
    mult_ = r.flag();
    index_ = r.vec();
    phase_ = std::size_t(r.integer(0, index_.empty() ? 0 : double(index_.size() - 1)));
    r.read(alpha_, level_, slope_, count_);
    check_state(alpha_ > 0 && alpha_ < 1 && index_.size() != 1);
}

}  // namespace velora::engine
