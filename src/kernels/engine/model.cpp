#include "kernels/engine/model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "kernels/engine/arima.hpp"
#include "kernels/engine/auto.hpp"
#include "kernels/engine/bats.hpp"
#include "kernels/engine/holt_winters.hpp"
#include "kernels/engine/numeric.hpp"
#include "kernels/engine/season.hpp"
#include "kernels/engine/theta.hpp"

namespace velora::engine {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();

// Per-phase means of the detrended series (centred moving average over `span`) for each
// candidate season; returns the candidate with the smallest AIC of that fit, 0 for none.
int best_phase_model(const std::vector<double>& y, const std::vector<int>& cands) {
    if (cands.empty()) return 0;
    if (cands.size() == 1) return cands.front();
    const int span = *std::max_element(cands.begin(), cands.end());
    const std::size_t n = y.size();
    if (n < std::size_t(2 * span) + 1) return cands.front();
    const Detrended det = detrend(y, span);
    const double N = double(det.value.size());
    int best = cands.front();
    double best_aic = kInf;
    for (int m : cands) {
        const std::vector<double> mean = phase_means(det, m);
        double rss = 0;
        for (std::size_t i = 0; i < det.value.size(); ++i) {
            const double r = det.value[i] - mean[det.at[i] % m];
            rss += r * r;
        }
        const double aic = N * std::log(std::max(rss, 1e-300) / N) + 2.0 * m;
        if (aic < best_aic) {
            best_aic = aic;
            best = m;
        }
    }
    return best;
}
}  // namespace

std::vector<int> detect_seasons(const std::vector<double>& y, int max_num, int max_season) {
    return season_lengths(y.data(), y.size(), max_num, 0.0, max_season);
}

int detect_season(const std::vector<double>& y, int max_season, int cycles) {
    std::vector<int> cands;
    for (int m : detect_seasons(y, 3, max_season))
        if (m >= 2 && y.size() >= std::size_t(cycles) * std::size_t(m)) cands.push_back(m);
    return best_phase_model(y, cands);
}

// A season found in the differences must be clear: their autocorrelation at the seasonal lag at
// least 0.3 and above the one at lag 1 (a persistent series without a season has its largest
// autocorrelations at the shortest lags).
int detect_season_or_in_differences(const std::vector<double>& y, int max_season, int cycles) {
    const int m = detect_season(y, max_season, cycles);
    if (m >= 2 || y.size() < 3) return m;
    const std::vector<double> dy = difference(y, 1);
    const int md = detect_season(dy, max_season, cycles);
    if (md < 2) return 0;
    const auto r = autocorrelation(dy.data(), dy.size(), std::size_t(md));
    return r[std::size_t(md)] >= 0.3 && r[std::size_t(md)] > r[1] ? md : 0;
}

std::vector<double> running_sums(const std::vector<double>& y) {
    std::vector<double> c(y.size() + 1, 0.0);
    for (std::size_t i = 0; i < y.size(); ++i) c[i + 1] = c[i] + y[i];
    return c;
}

Detrended detrend(const std::vector<double>& y, int m) {
    const std::size_t n = y.size(), half = std::size_t(m / 2);
    const std::vector<double> c = running_sums(y);
    Detrended d;
    for (std::size_t t = half; t + half < n; ++t) {
        d.value.push_back(y[t] - centred_average(c, t, m));
        d.at.push_back(t);
    }
    return d;
}

std::vector<double> phase_means(const Detrended& d, int m) {
    std::vector<double> sum(m, 0.0), cnt(m, 0.0);
    for (std::size_t i = 0; i < d.value.size(); ++i) {
        sum[d.at[i] % m] += d.value[i];
        cnt[d.at[i] % m] += 1;
    }
    for (int k = 0; k < m; ++k) sum[k] /= cnt[k];
    return sum;
}

bool all_finite(const std::vector<double>& y) {
    for (double v : y)
        if (!std::isfinite(v)) return false;
    return true;
}
bool all_positive(const std::vector<double>& y) {
    for (double v : y)
        if (!(v > 0)) return false;
    return true;
}

// A warm refit: the model's structure kept, its weights re-estimated on y starting from the
// current ones. On failure nothing changes.
bool refit_weights(LinearSSM& model, std::vector<double>& x, double& last_pred, const std::vector<double>& y) {
    LinearFit f;
    if (!linear_fit(model.cfg(), y.data(), y.size(), f, &model.params())) return false;
    adopt(f, model, x, last_pred);
    return true;
}
bool refit_weights(EtsModel& model, std::vector<double>& x, double& last_pred, const std::vector<double>& y) {
    EtsFit f;
    if (!ets_fit(model.cfg(), y.data(), y.size(), f, &model.params())) return false;
    adopt(f, model, x, last_pred);
    return true;
}

// ---------------------------------------------------------------------------------------
// OnlineModel: time bookkeeping, buffering and (re)fitting.

void OnlineModel::set_training(long n, std::size_t auto_min) {
    training_ = n;
    auto_min_ = std::max<std::size_t>(auto_min, 2);
    next_fit_ = automatic() ? auto_min_ : std::size_t(n);
}

void OnlineModel::update(double t, double y) {
    if (!std::isfinite(t)) throw std::invalid_argument("update time must be a finite number");
    if (count_ == 0) first_t_ = t;
    last_t_ = t;
    ++count_;
    forget_path();
    const bool missing = !std::isfinite(y);
    if (initialized_) {
        // A missing value is replaced by the model's own prediction.
        last_pred_ = absorb(missing ? predict(1) : y);
    }
    // The first fit waits for the training size; later the model is refitted as the data grows
    // (each time it doubles, or grows by a quarter once there are a few hundred values; up to
    // kRefitCap values), so weights chosen on a short start are revised as the series grows.
    const bool keep = !initialized_ || (refits_ && next_fit_ <= kRefitCap);
    if (keep && !missing) buffer_.push_back(y);
    if (!buffer_.empty() && buffer_.size() >= next_fit_) try_fit();
    if (initialized_ && (next_fit_ > kRefitCap || !refits_)) {
        buffer_.clear();
        buffer_.shrink_to_fit();
    }
}

void OnlineModel::try_fit() {
    // A failed refit keeps the running model; a failed first fit leaves it uninitialised. Between
    // doublings of the data a refit keeps the structure and re-estimates the weights.
    const bool warm = initialized_ && buffer_.size() < 2 * full_at_;
    forget_path();
    if (fit(buffer_, warm)) {
        initialized_ = true;
        last_pred_ = last_fit_pred_;
        if (!warm) full_at_ = buffer_.size();
    }
    const std::size_t size = buffer_.size();
    next_fit_ = std::max<std::size_t>(size < 256 ? size * 2 : size + size / 4, next_fit_ + 1);
}

bool OnlineModel::refit_on(const std::vector<double>& y, bool warm) {
    forget_path();
    if (!fit(y, warm && initialized_)) return false;
    initialized_ = true;
    last_pred_ = last_fit_pred_;
    return true;
}

double OnlineModel::average_interval() const {
    if (count_ < 2) return 1.0;
    return (last_t_ - first_t_) / double(count_ - 1);
}

std::string horizon_limit_message(const std::string& what, const std::string& steps) {
    return what + " of " + steps + " steps is beyond the limit of " + std::to_string(kMaxHorizon) + " steps";
}

long checked_horizon(double steps) {
    if (std::isnan(steps)) throw std::invalid_argument("forecast horizon is not a number");
    const double h = std::round(steps);
    if (h <= 0) return 0;
    if (h > double(kMaxHorizon)) {
        std::ostringstream msg;
        msg.precision(15);
        msg << h;
        throw std::invalid_argument(horizon_limit_message("forecast horizon", msg.str()));
    }
    return long(h);
}

void OnlineModel::forget_path() const {
    std::lock_guard<std::mutex> lock(path_mu_);
    path_.clear();
    path_.shrink_to_fit();
}

double OnlineModel::forecast_steps(long h) const {
    if (!initialized_) throw NotInitialized("the model is not initialized");
    if (h <= 0) return last_pred_;
    const std::size_t k = std::size_t(checked_horizon(double(h)));
    std::lock_guard<std::mutex> lock(path_mu_);
    if (k > path_.size()) {
        // The path grows at least by doubling, so stepping through a horizon costs linear time.
        const std::size_t want = std::max<std::size_t>({k, 2 * path_.size(), 16});
        path_ = predict_path(std::min<std::size_t>(want, std::size_t(kMaxHorizon)));
    }
    return path_[k - 1];
}

double OnlineModel::forecast_at(double t) const {
    if (!initialized_) throw NotInitialized("the model is not initialized");
    if (std::isnan(t)) throw std::invalid_argument("forecast time is not a number");
    const double step = average_interval();
    long h;
    if (step > 0)
        h = checked_horizon((t - last_t_) / step);
    else
        h = t > last_t_ ? 1 : 0;
    return forecast_steps(h);
}

void OnlineModel::reset() {
    forget_path();
    initialized_ = false;
    count_ = 0;
    first_t_ = last_t_ = last_pred_ = 0;
    buffer_.clear();
    next_fit_ = automatic() ? auto_min_ : std::size_t(training_);
    full_at_ = 0;
}

std::vector<double> OnlineModel::save() const {
    Writer w;
    w.put(kStateMagic, kStateVersion, double(int(kind())));
    save_config(w);
    w.put(double(training_), double(auto_min_), double(next_fit_), double(count_));
    w.put(first_t_, last_t_, last_pred_, buffer_);
    w.put(initialized_ ? 1.0 : 0.0, refits_ ? 1.0 : 0.0, double(full_at_));
    if (initialized_) save_fit(w);
    return w.out;
}

std::unique_ptr<OnlineModel> OnlineModel::load(const double* data, std::size_t n) {
    Reader r{data, n};
    if (r.get() != kStateMagic) throw std::invalid_argument("not a saved model");
    const double version = r.get();
    if (!known_state_version(version)) throw std::invalid_argument("not a saved model");
    const int v = int(version);
    std::unique_ptr<OnlineModel> m;
    switch (r.int32()) {
        case int(ModelKind::HoltWinters):
            m.reset(new HoltWinters(0, 0, true, 0, false));
            break;
        case int(ModelKind::Arima):
            m.reset(new Arima(0, 0, 0, 0, 0, 0, false));
            break;
        case int(ModelKind::Bats):
            m.reset(new Bats(0, false));
            break;
        case int(ModelKind::Auto):
            m.reset(new AutoModel(0));
            break;
        case int(ModelKind::Theta):
            if (v < 3) throw std::invalid_argument("unknown model kind");
            m.reset(new Theta(0));
            break;
        default:
            throw std::invalid_argument("unknown model kind");
    }
    m->load_config(r, v);
    m->training_ = long(r.integer());
    m->auto_min_ = std::size_t(r.integer(0));
    m->next_fit_ = std::size_t(r.integer(0));
    m->count_ = std::size_t(r.integer(0));
    r.read(m->first_t_, m->last_t_, m->last_pred_);
    m->buffer_ = r.vec();
    m->initialized_ = r.flag();
    m->refits_ = v >= 2 ? r.flag() : true;
    m->full_at_ = v >= 2 ? std::size_t(r.integer(0)) : 0;
    if (m->initialized_) m->load_fit(r, v);
    return m;
}

}  // namespace velora::engine
