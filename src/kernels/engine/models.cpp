#include "kernels/engine/models.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <sstream>
#include <system_error>
#include <thread>

#include "kernels/engine/numeric.hpp"
#include "kernels/engine/season.hpp"

namespace velora::engine {

namespace {
constexpr double kMagic = 7104.0;  // first value of every saved model
// Layout version of saved models: 1 wrote classic smoothing states and two-stage BATS;
// 2 writes the state-space forms; 3 adds the season given to ARIMA, BATS and the automatic model
// and the Theta member. Earlier states still load and run as they were fitted.
constexpr double kVersion = 3.0;
constexpr double kInf = std::numeric_limits<double>::infinity();

void put_arma(Writer& w, const ArmaModel& m, const ArmaState& s) {
  w.put(m.mu);
  w.put(m.phi);
  w.put(m.theta);
  w.put(m.sigma2);
  w.put(m.aic);
  w.put(s.w);
  w.put(s.e);
}
void get_arma(Reader& r, ArmaModel& m, ArmaState& s) {
  m.mu = r.get();
  m.phi = r.vec();
  m.theta = r.vec();
  m.sigma2 = r.get();
  m.aic = r.get();
  s.w = r.vec();
  s.e = r.vec();
  if (s.w.size() != m.phi.size() || s.e.size() != m.theta.size())
    throw std::invalid_argument("corrupt model state");
}
void put_smoothing(Writer& w, const SmoothingConfig& sp, const SmoothingParams& p, const SmoothingState& s) {
  w.put(sp.season);
  w.put(sp.trend);
  w.put(sp.damped);
  w.put(sp.multiplicative);
  w.put(p.alpha);
  w.put(p.beta);
  w.put(p.gamma);
  w.put(p.phi);
  w.put(s.level);
  w.put(s.trend);
  w.put(s.season);
  w.put(double(s.slot));
}
void get_smoothing(Reader& r, SmoothingConfig& sp, SmoothingParams& p, SmoothingState& s) {
  sp.season = r.int32(0);
  sp.trend = r.get() != 0;
  sp.damped = r.get() != 0;
  sp.multiplicative = r.get() != 0;
  p.alpha = r.get();
  p.beta = r.get();
  p.gamma = r.get();
  p.phi = r.get();
  s.level = r.get();
  s.trend = r.get();
  s.season = r.vec();
  s.slot = std::size_t(r.integer(0));
  if (sp.season >= 2 && (s.season.size() != std::size_t(sp.season) || s.slot >= s.season.size()))
    throw std::invalid_argument("corrupt model state");
}
void put_linear(Writer& w, const LinearSSM& m, const std::vector<double>& x) {
  const LinearConfig& s = m.cfg();
  const LinearParams& p = m.params();
  w.put(s.trend);
  w.put(s.damped);
  w.put(double(s.seasons.size()));
  for (const auto& b : s.seasons) {
    w.put(b.period);
    w.put(b.harmonics);
  }
  w.put(s.p);
  w.put(s.q);
  w.put(s.box_cox);
  w.put(p.lambda);
  w.put(p.alpha);
  w.put(p.beta);
  w.put(p.phi);
  w.put(p.gamma);
  w.put(p.ar);
  w.put(p.ma);
  w.put(x);
}
void get_linear(Reader& r, LinearSSM& m, std::vector<double>& x) {
  LinearConfig s;
  LinearParams p;
  s.trend = r.get() != 0;
  s.damped = r.get() != 0;
  const int k = r.int32(0, 16);
  for (int i = 0; i < k; ++i) {
    SeasonBlock b;
    b.period = r.int32(2, 1e7);
    b.harmonics = r.int32(0, 1e6);
    if (b.harmonics == 0 && b.period > 100000) throw std::invalid_argument("corrupt model state");
    s.seasons.push_back(b);
  }
  s.p = r.int32(0, 1000);
  s.q = r.int32(0, 1000);
  s.box_cox = r.get() != 0;
  p.lambda = r.get();
  p.alpha = r.get();
  p.beta = r.get();
  p.phi = r.get();
  p.gamma = r.vec();
  p.ar = r.vec();
  p.ma = r.vec();
  x = r.vec();
  std::size_t ng = 0;
  for (const auto& b : s.seasons) ng += b.harmonics > 0 ? 2 : 1;
  if (p.gamma.size() != ng || p.ar.size() != std::size_t(s.p) || p.ma.size() != std::size_t(s.q))
    throw std::invalid_argument("corrupt model state");
  m = LinearSSM(s, p);
  if (x.size() != m.size()) throw std::invalid_argument("corrupt model state");
}
void put_ets(Writer& w, const EtsModel& m, const std::vector<double>& x) {
  const EtsConfig& s = m.cfg();
  const EtsParams& p = m.params();
  w.put(s.trend);
  w.put(s.damped);
  w.put(s.season);
  w.put(s.mult_error);
  w.put(p.alpha);
  w.put(p.beta);
  w.put(p.gamma);
  w.put(p.phi);
  w.put(x);
}
void get_ets(Reader& r, EtsModel& m, std::vector<double>& x) {
  EtsConfig s;
  EtsParams p;
  s.trend = r.get() != 0;
  s.damped = r.get() != 0;
  s.season = r.int32(2, 100000);
  s.mult_error = r.get() != 0;
  p.alpha = r.get();
  p.beta = r.get();
  p.gamma = r.get();
  p.phi = r.get();
  x = r.vec();
  m = EtsModel(s, p);
  if (x.size() != m.size()) throw std::invalid_argument("corrupt model state");
}

std::vector<int> detect_seasons(const std::vector<double>& y, int max_num, int max_season) {
  return season_lengths(y.data(), y.size(), max_num, 0.0, max_season);
}
// Per-phase means of the detrended series (centred moving average over `span`) for each
// candidate season; returns the candidate with the smallest AIC of that fit, 0 for none.
int best_phase_model(const std::vector<double>& y, const std::vector<int>& cands) {
  if (cands.empty()) return 0;
  if (cands.size() == 1) return cands.front();
  const int span = *std::max_element(cands.begin(), cands.end());
  const std::size_t n = y.size(), half = std::size_t(span / 2);
  if (n < std::size_t(2 * span) + 1) return cands.front();
  std::vector<double> c(n + 1, 0.0), det;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < n; ++i) c[i + 1] = c[i] + y[i];
  for (std::size_t t = half; t + half < n; ++t) {
    const double tr = span % 2 ? (c[t + half + 1] - c[t - half]) / span
                               : ((c[t + half] - c[t - half]) + (c[t + half + 1] - c[t - half + 1])) / (2.0 * span);
    det.push_back(y[t] - tr);
    at.push_back(t);
  }
  const double N = double(det.size());
  int best = cands.front();
  double best_aic = kInf;
  for (int m : cands) {
    std::vector<double> sum(m, 0.0), cnt(m, 0.0);
    for (std::size_t i = 0; i < det.size(); ++i) { sum[at[i] % m] += det[i]; cnt[at[i] % m] += 1; }
    double rss = 0;
    for (std::size_t i = 0; i < det.size(); ++i) {
      const double r = det[i] - sum[at[i] % m] / cnt[at[i] % m];
      rss += r * r;
    }
    const double aic = N * std::log(std::max(rss, 1e-300) / N) + 2.0 * m;
    if (aic < best_aic) { best_aic = aic; best = m; }
  }
  return best;
}

// The main season of y: among the season selector's candidates (a shorter season that divides
// a longer one is offered first), the one whose per-phase means describe y best. Candidates
// need `cycles` whole seasons in y.
int detect_season(const std::vector<double>& y, int max_season, int cycles = 2) {
  std::vector<int> cands;
  for (int m : detect_seasons(y, 3, max_season))
    if (m >= 2 && y.size() >= std::size_t(cycles) * std::size_t(m)) cands.push_back(m);
  return best_phase_model(y, cands);
}

// As detect_season, and when y shows no season, on its first differences: a wandering level can
// hide a season from the autocorrelations. A season found there must be clear: the differences'
// autocorrelation at the seasonal lag at least 0.3 and above the one at lag 1 (a persistent
// series without a season has its largest autocorrelations at the shortest lags).
int detect_season_or_in_differences(const std::vector<double>& y, int max_season, int cycles) {
  const int m = detect_season(y, max_season, cycles);
  if (m >= 2 || y.size() < 3) return m;
  const std::vector<double> dy = difference(y, 1);
  const int md = detect_season(dy, max_season, cycles);
  if (md < 2) return 0;
  const auto r = autocorrelation(dy.data(), dy.size(), std::size_t(md));
  return r[std::size_t(md)] >= 0.3 && r[std::size_t(md)] > r[1] ? md : 0;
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

// Takes a fit on: the model of its structure and weights, the state at the end of the data and
// the one-step prediction of the last training value.
template <class Model, class Fit>
void adopt(const Fit& f, Model& model, std::vector<double>& x, double& last_pred) {
  model = Model(f.cfg, f.par);
  x = f.x_end;
  last_pred = f.last_pred;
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
}  // namespace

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

long checked_horizon(double steps) {
  if (std::isnan(steps)) throw std::invalid_argument("forecast horizon is not a number");
  const double h = std::round(steps);
  if (h <= 0) return 0;
  if (h > double(kMaxHorizon)) {
    std::ostringstream msg;
    msg.precision(15);
    msg << "forecast horizon of " << h << " steps is beyond the limit of " << kMaxHorizon << " steps";
    throw std::invalid_argument(msg.str());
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
  w.put(kMagic);
  w.put(kVersion);
  w.put(double(int(kind())));
  save_config(w);
  w.put(double(training_));
  w.put(double(auto_min_));
  w.put(double(next_fit_));
  w.put(double(count_));
  w.put(first_t_);
  w.put(last_t_);
  w.put(last_pred_);
  w.put(buffer_);
  w.put(initialized_ ? 1.0 : 0.0);
  w.put(refits_ ? 1.0 : 0.0);
  w.put(double(full_at_));
  if (initialized_) save_fit(w);
  return w.out;
}

std::unique_ptr<OnlineModel> OnlineModel::load(const double* data, std::size_t n) {
  Reader r{data, n};
  if (r.get() != kMagic) throw std::invalid_argument("not a saved model");
  const double version = r.get();
  if (version != 1.0 && version != 2.0 && version != 3.0) throw std::invalid_argument("not a saved model");
  const int v = int(version);
  std::unique_ptr<OnlineModel> m;
  switch (r.int32()) {
    case int(ModelKind::HoltWinters): m.reset(new HoltWinters(0, 0, true, 0, false)); break;
    case int(ModelKind::Arima): m.reset(new Arima(0, 0, 0, 0, 0, 0, false)); break;
    case int(ModelKind::Bats): m.reset(new Bats(0, false)); break;
    case int(ModelKind::Auto): m.reset(new AutoModel(0)); break;
    case int(ModelKind::Theta):
      if (v < 3) throw std::invalid_argument("unknown model kind");
      m.reset(new Theta(0));
      break;
    default: throw std::invalid_argument("unknown model kind");
  }
  m->load_config(r, v);
  m->training_ = long(r.integer());
  m->auto_min_ = std::size_t(r.integer(0));
  m->next_fit_ = std::size_t(r.integer(0));
  m->count_ = std::size_t(r.integer(0));
  m->first_t_ = r.get();
  m->last_t_ = r.get();
  m->last_pred_ = r.get();
  m->buffer_ = r.vec();
  m->initialized_ = r.get() != 0;
  m->refits_ = v >= 2 ? r.get() != 0 : true;
  m->full_at_ = v >= 2 ? std::size_t(r.integer(0)) : 0;
  if (m->initialized_) m->load_fit(r, v);
  return m;
}

// ---------------------------------------------------------------------------------------
// Holt-Winters

HoltWinters::HoltWinters(long training, int season, bool detect, int max_season, bool multiplicative)
    : training_req_(training), season_req_(season), detect_(detect), max_season_(max_season),
      multiplicative_(multiplicative) {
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
    if (n < std::size_t(2 * m)) m = 0;  // less than two whole seasons to start from
  }
  // Trend forms by AICc: none, linear, damped.
  const bool trends[3][2] = {{false, false}, {true, false}, {true, true}};
  double best = kInf;
  if (multiplicative_ && m >= 2) {
    // Structures compared on their weights from the decomposition's start; the chosen one then
    // estimated with its initial state.
    EtsFit bestf;
    for (bool mult_error : {false, true})
      for (const auto& tr : trends) {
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
      if (ets_fit(bestf.cfg, y.data(), n, f, &bestf.par)) bestf = std::move(f);
    }
    form_ = 2;
    adopt(bestf, ets_, x_, last_fit_pred_);
    return true;
  }
  LinearFit bestf;
  const int top = m >= 2 ? 1 : 0, lowest = without ? 0 : top;
  for (int seasonal = top; seasonal >= lowest; --seasonal)
    for (const auto& tr : trends) {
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
  w.put(double(training_req_));
  w.put(season_req_);
  w.put(detect_);
  w.put(max_season_);
  w.put(multiplicative_);
}
void HoltWinters::load_config(Reader& r, int) {
  training_req_ = long(r.integer());
  season_req_ = r.int32();
  detect_ = r.get() != 0;
  max_season_ = r.int32(0);
  multiplicative_ = r.get() != 0;
}
void HoltWinters::save_fit(Writer& w) const {
  w.put(form_);
  if (form_ == 0) put_smoothing(w, cfg_, p_, st_);
  else if (form_ == 2) put_ets(w, ets_, x_);
  else put_linear(w, lin_, x_);
}
void HoltWinters::load_fit(Reader& r, int version) {
  form_ = version == 1 ? 0 : r.int32(0, 2);
  if (form_ == 0) get_smoothing(r, cfg_, p_, st_);
  else if (form_ == 2) get_ets(r, ets_, x_);
  else get_linear(r, lin_, x_);
}

// ---------------------------------------------------------------------------------------
// ARIMA

namespace {
constexpr int kMaxOrder = 5;

// Strength of the season m in y (classical decomposition): 1 - var(remainder) / var(detrended).
double seasonal_strength(const std::vector<double>& y, int m) {
  const std::size_t n = y.size();
  if (m < 2 || n < std::size_t(3 * m)) return 0.0;
  // centred moving average of length m (2 x m for even m) as the trend
  const std::size_t half = std::size_t(m / 2);
  std::vector<double> det;
  std::vector<std::size_t> at;
  std::vector<double> c(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) c[i + 1] = c[i] + y[i];
  for (std::size_t t = half; t + half < n; ++t) {
    double tr;
    if (m % 2)
      tr = (c[t + half + 1] - c[t - half]) / m;
    else  // 2 x m average: half weight on both end points
      tr = ((c[t + half] - c[t - half]) + (c[t + half + 1] - c[t - half + 1])) / (2.0 * m);
    det.push_back(y[t] - tr);
    at.push_back(t);
  }
  if (det.size() < std::size_t(2 * m)) return 0.0;
  std::vector<double> s(m, 0.0), k(m, 0.0);
  for (std::size_t i = 0; i < det.size(); ++i) { s[at[i] % m] += det[i]; k[at[i] % m] += 1; }
  double mean_d = 0, var_d = 0, var_r = 0;
  for (double v : det) mean_d += v;
  mean_d /= det.size();
  for (std::size_t i = 0; i < det.size(); ++i) {
    double r = det[i] - s[at[i] % m] / k[at[i] % m];
    var_d += (det[i] - mean_d) * (det[i] - mean_d);
    var_r += r * r;
  }
  if (!(var_d > 0)) return 0.0;
  return std::max(0.0, 1.0 - var_r / var_d);
}

// Coefficients of (1 - B)^d (1 - B^m)^D, constant term first.
std::vector<double> difference_polynomial(int d, int m, int D) {
  std::vector<double> p{1.0};
  auto times = [&](int lag) {
    std::vector<double> q(p.size() + lag, 0.0);
    for (std::size_t i = 0; i < p.size(); ++i) { q[i] += p[i]; q[i + lag] -= p[i]; }
    p = q;
  };
  for (int i = 0; i < D; ++i) times(m);
  for (int i = 0; i < d; ++i) times(1);
  return p;
}

}  // namespace

Arima::Arima(long min_training, int p_min, int p_max, int d, int q_min, int q_max, bool force_model, bool plain,
             int season)
    : min_training_(min_training), p_min_(std::max(p_min, 0)), p_max_(p_max < 0 ? kMaxOrder : std::min(p_max, kMaxOrder)),
      d_req_(std::min(d, 2)), q_min_(std::max(q_min, 0)), q_max_(q_max < 0 ? kMaxOrder : std::min(q_max, kMaxOrder)),
      force_(force_model), plain_(plain), season_req_(std::max(season, 0)) {
  if (p_min_ > p_max_) p_min_ = p_max_;
  if (q_min_ > q_max_) q_min_ = q_max_;
  const int dd = d_req_ < 0 ? 2 : d_req_;
  // with the engine's choice of size, a season given waits for three of its seasons
  const long seasons = season_req_ >= 2 ? 3L * season_req_ : 0L;
  set_training(min_training, std::size_t(std::max<long>(std::max(30, 3 * (p_max_ + q_max_ + dd) + 10), seasons)));
}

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
  for (std::size_t i = 0; i < p && i < nf; ++i) st.w[i] = wf[nf - 1 - i] - am.mu;
  for (std::size_t j = 0; j < q && j < fit.resid.size(); ++j) st.e[j] = fit.resid[fit.resid.size() - 1 - j];
  for (double v : st.w) if (!std::isfinite(v)) return false;
  for (double v : st.e) if (!std::isfinite(v)) return false;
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
  w.put(double(min_training_));
  w.put(p_min_); w.put(p_max_); w.put(d_req_); w.put(q_min_); w.put(q_max_);
  w.put(force_);
  w.put(plain_);
  w.put(season_req_);
}
void Arima::load_config(Reader& r, int version) {
  min_training_ = long(r.integer());
  p_min_ = r.int32(); p_max_ = r.int32(); d_req_ = r.int32();
  q_min_ = r.int32(); q_max_ = r.int32();
  force_ = r.get() != 0;
  // Earlier versions had no seasonal terms; a model with d = 0 then was an ARMA.
  plain_ = version >= 2 ? r.get() != 0 : false;
  season_req_ = version >= 3 ? r.int32(0, 1e7) : 0;
}
void Arima::save_fit(Writer& w) const {
  w.put(d_fit_);
  w.put(season_);
  w.put(D_);
  w.put(poly_);
  w.put(hist_);
  put_arma(w, m_, st_);
  w.put(order_.p); w.put(order_.q); w.put(order_.P); w.put(order_.Q); w.put(order_.m); w.put(order_.mean);
}
void Arima::load_fit(Reader& r, int version) {
  d_fit_ = r.int32(0);
  season_ = r.int32(0);
  D_ = r.int32(0);
  poly_ = r.vec();
  hist_ = r.vec();
  if (poly_.empty() || hist_.size() + 1 != poly_.size()) throw std::invalid_argument("corrupt model state");
  get_arma(r, m_, st_);
  order_ = SarimaOrder{};
  if (version >= 2) {
    order_.p = r.int32(0, 1e6); order_.q = r.int32(0, 1e6);
    order_.P = r.int32(0, 1e6); order_.Q = r.int32(0, 1e6);
    order_.m = r.int32(0, 1e7); order_.mean = r.get() != 0;
  } else {
    order_.p = int(m_.phi.size());
    order_.q = int(m_.theta.size());
    order_.mean = m_.mu != 0.0;
  }
}

// ---------------------------------------------------------------------------------------
// BATS

Bats::Bats(long training, bool box_cox, int season)
    : training_req_(training), box_cox_(box_cox), season_req_(std::max(season, 0)) {
  set_training(training, 16);
}

double Bats::lambda() const { return legacy_ ? lambda_ : lin_.params().lambda; }

int Bats::season() const {
  if (legacy_) return cfg_.season;
  return lin_.cfg().seasons.empty() ? 0 : lin_.cfg().seasons.front().period;
}

namespace {

// Harmonic numbers per season for the trigonometric form: each season's count chosen in turn
// by the AIC of a least-squares fit of a line plus the Fourier terms to y. Harmonics of a
// longer season that repeat one of a shorter season's frequencies are not used. A season whose
// terms remove less than a tenth of what is left of the variance gets 0 (it is dropped).
std::vector<int> choose_harmonics(const std::vector<double>& y, const std::vector<int>& seasons) {
  const std::size_t n = y.size();
  std::vector<int> k(seasons.size(), 0);
  auto usable = [&](std::size_t i, int j) {
    for (std::size_t o = 0; o < seasons.size(); ++o)
      if (seasons[o] < seasons[i] && (long(j) * seasons[o]) % seasons[i] == 0) return false;  // j/m_i = j'/m_o
    return true;
  };
  auto rss_of = [&](const std::vector<int>& kk, std::size_t& C) {
    std::vector<std::pair<int, int>> cols;  // (season, harmonic)
    for (std::size_t i = 0; i < seasons.size(); ++i)
      for (int j = 1, c = 0; c < kk[i] && 2 * j < seasons[i]; ++j)
        if (usable(i, j)) { cols.emplace_back(int(i), j); ++c; }
    C = 2 + 2 * cols.size();
    if (n <= C + 2) return kInf;
    Eigen::MatrixXd A(n, C);
    for (std::size_t t = 0; t < n; ++t) {
      A(t, 0) = 1.0;
      A(t, 1) = double(t) / double(n);
      for (std::size_t c = 0; c < cols.size(); ++c) {
        const double a = 2 * 3.14159265358979323846 * cols[c].second * double(t) / seasons[cols[c].first];
        A(t, 2 + 2 * c) = std::cos(a);
        A(t, 3 + 2 * c) = std::sin(a);
      }
    }
    Eigen::Map<const Eigen::VectorXd> v(y.data(), n);
    Eigen::VectorXd b = A.colPivHouseholderQr().solve(v);
    return std::max((A * b - v).squaredNorm(), 1e-300);
  };
  auto aic = [&](const std::vector<int>& kk, double* rss = nullptr) {
    std::size_t C;
    const double r = rss_of(kk, C);
    if (rss) *rss = r;
    return double(n) * std::log(r / double(n)) + 2.0 * double(C);
  };
  for (std::size_t i = 0; i < seasons.size(); ++i) {
    const int kmax = std::max(1, std::min((seasons[i] - 1) / 2, 12));
    k[i] = 0;
    double rss0;
    double best = aic(k, &rss0), best_rss = rss0;
    int bestk = 0;
    for (int kk = 1; kk <= kmax; ++kk) {
      k[i] = kk;
      double r;
      const double a = aic(k, &r);
      if (a < best) { best = a; bestk = kk; best_rss = r; }
    }
    k[i] = best_rss < 0.9 * rss0 ? bestk : 0;
  }
  return k;
}

}  // namespace

bool Bats::fit(const std::vector<double>& y, bool warm) {
  const std::size_t n = y.size();
  if (n < 8 || !all_finite(y)) return false;
  if (warm && !legacy_) return refit_weights(lin_, x_, last_fit_pred_, y);
  const bool positive = all_positive(y);
  std::vector<int> seasons;
  if (season_req_ >= 2) {
    if (std::size_t(2 * season_req_) <= n) seasons.push_back(season_req_);
  } else if (season_req_ == 0) {
    for (int s : detect_seasons(y, 2, int(n / 2)))
      if (s >= 2 && std::size_t(2 * s) <= n) seasons.push_back(s);
  }
  std::sort(seasons.begin(), seasons.end());
  seasons.erase(std::unique(seasons.begin(), seasons.end()), seasons.end());
  std::vector<SeasonBlock> blocks;
  if (!seasons.empty()) {
    // Seasons whose trigonometric terms carry too little are dropped; a season that divides
    // a kept season of up to 24 is part of that one's per-phase form.
    const auto k = choose_harmonics(y, seasons);
    std::vector<int> kept;
    for (std::size_t i = 0; i < seasons.size(); ++i)
      if (k[i] > 0) kept.push_back(int(i));
    std::vector<int> final_idx;
    for (int i : kept) {
      bool inside = false;
      for (int j : kept)
        if (seasons[j] > seasons[i] && seasons[j] <= 24 && seasons[j] % seasons[i] == 0) inside = true;
      if (!inside) final_idx.push_back(i);
    }
    if (final_idx.size() == 1 && seasons[final_idx[0]] <= 24)
      blocks.push_back({seasons[final_idx[0]], 0});
    else
      for (int i : final_idx) blocks.push_back({seasons[i], k[i]});
  }
  // Structure by AIC: Box-Cox or not, no / linear / damped trend; then ARMA errors.
  const bool trends[3][2] = {{false, false}, {true, false}, {true, true}};
  double best = kInf;
  LinearFit bestf;
  // A season given by the caller competes with a model without it.
  const int plain_too = season_req_ >= 2 && !blocks.empty() ? 1 : 0;
  for (int bc = 0; bc < ((box_cox_ && positive) ? 2 : 1); ++bc)
    for (int plain = 0; plain <= plain_too; ++plain)
    for (const auto& tr : trends) {
      LinearConfig cfg;
      cfg.trend = tr[0];
      cfg.damped = tr[1];
      if (!plain) cfg.seasons = blocks;
      cfg.box_cox = bc == 1;
      LinearFit f;
      if (linear_fit(cfg, y.data(), n, f) && f.aic < best) {
        best = f.aic;
        bestf = std::move(f);
      }
    }
  if (!std::isfinite(best)) return false;
  {
    // ARMA orders from the one-step errors of the chosen structure, then a joint refit.
    LinearSSM model(bestf.cfg, bestf.par);
    std::vector<double> x = bestf.x0, e(n);
    for (std::size_t t = 0; t < n; ++t) {
      const double z = bestf.cfg.box_cox ? box_cox(y[t], bestf.par.lambda) : y[t];
      e[t] = z - model.step(x.data(), z);
    }
    SarimaBounds b;
    b.p_max = b.q_max = 3;
    b.max_order = 4;
    b.allow_mean = false;
    SarimaFit ef;
    if (sarima_search(e.data(), n, 0, b, true, ef) && ef.order.p + ef.order.q > 0) {
      LinearConfig cfg = bestf.cfg;
      cfg.p = ef.order.p;
      cfg.q = ef.order.q;
      LinearParams start = bestf.par;
      start.ar = ef.ar;
      start.ma = ef.ma;
      LinearFit f;
      if (linear_fit(cfg, y.data(), n, f, &start) && f.aic < best) {
        best = f.aic;
        bestf = std::move(f);
      }
    }
  }
  legacy_ = false;
  adopt(bestf, lin_, x_, last_fit_pred_);
  return true;
}

double Bats::absorb(double y) {
  if (legacy_) {
    double z;
    if (lambda_ != 1.0 && y <= 0) {
      z = smoothing_predict(cfg_, p_, st_, 1) + arma_predict(err_, err_st_);
    } else {
      z = box_cox(y, lambda_);
    }
    const double sp = smoothing_update(cfg_, p_, st_, z);
    const double ep = arma_update(err_, err_st_, z - sp);
    return inv_box_cox(sp + ep, lambda_);
  }
  const bool bc = lin_.cfg().box_cox;
  const double lam = lin_.params().lambda;
  // With the transform, values it cannot take are replaced by the prediction.
  const double z = bc ? (y > 0 ? box_cox(y, lam) : lin_.predict(x_.data())) : y;
  const double pred = lin_.step(x_.data(), z);
  return bc ? inv_box_cox(pred, lam) : pred;
}

std::vector<double> Bats::predict_path(std::size_t h) const {
  if (legacy_) {
    std::vector<double> e = arma_forecast(err_, err_st_, h);
    for (std::size_t k = 1; k <= h; ++k)
      e[k - 1] = inv_box_cox(smoothing_predict(cfg_, p_, st_, k) + e[k - 1], lambda_);
    return e;
  }
  std::vector<double> z = lin_.forecast(x_.data(), h);
  if (lin_.cfg().box_cox)
    for (double& v : z) v = inv_box_cox(v, lin_.params().lambda);
  return z;
}

void Bats::save_config(Writer& w) const {
  w.put(double(training_req_));
  w.put(box_cox_);
  w.put(season_req_);
}
void Bats::load_config(Reader& r, int version) {
  training_req_ = long(r.integer());
  box_cox_ = r.get() != 0;
  season_req_ = version >= 3 ? r.int32(0, 1e7) : 0;
}
void Bats::save_fit(Writer& w) const {
  w.put(legacy_);
  if (legacy_) {
    w.put(lambda_);
    put_smoothing(w, cfg_, p_, st_);
    put_arma(w, err_, err_st_);
  } else {
    put_linear(w, lin_, x_);
  }
}
void Bats::load_fit(Reader& r, int version) {
  legacy_ = version == 1 ? true : r.get() != 0;
  if (legacy_) {
    lambda_ = r.get();
    get_smoothing(r, cfg_, p_, st_);
    get_arma(r, err_, err_st_);
  } else {
    get_linear(r, lin_, x_);
  }
}

// ---------------------------------------------------------------------------------------
// Theta method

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
      std::vector<double> c(n + 1, 0.0), sum(m, 0.0), cnt(m, 0.0);
      for (std::size_t t = 0; t < n; ++t) c[t + 1] = c[t] + y[t];
      for (std::size_t t = half; t + half < n; ++t) {
        const double tr = m % 2 ? (c[t + half + 1] - c[t - half]) / m
                                : ((c[t + half] - c[t - half]) + (c[t + half + 1] - c[t - half + 1])) / (2.0 * m);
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
    if (v < best) { best = v; best_a = a; }
  }
  double lo = std::max(0.01, best_a - 0.05), hi = std::min(0.99, best_a + 0.05);
  const double gr = 0.5 * (std::sqrt(5.0) - 1);
  double a1 = hi - gr * (hi - lo), a2 = lo + gr * (hi - lo);
  double f1 = ses_sse(x, a1), f2 = ses_sse(x, a2);
  for (int it = 0; it < 30; ++it) {
    if (f1 < f2) { hi = a2; a2 = a1; f2 = f1; a1 = hi - gr * (hi - lo); f1 = ses_sse(x, a1); }
    else { lo = a1; a1 = a2; f1 = f2; a2 = lo + gr * (hi - lo); f2 = ses_sse(x, a2); }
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
  w.put(double(training_req_));
  w.put(season_req_);
}
void Theta::load_config(Reader& r, int) {
  training_req_ = long(r.integer());
  season_req_ = r.int32(0, 1e7);
}
void Theta::save_fit(Writer& w) const {
  w.put(mult_);
  w.put(index_);
  w.put(double(phase_));
  w.put(alpha_);
  w.put(level_);
  w.put(slope_);
  w.put(count_);
}
void Theta::load_fit(Reader& r, int) {
  mult_ = r.get() != 0;
  index_ = r.vec();
  phase_ = std::size_t(r.integer(0, index_.empty() ? 0 : double(index_.size() - 1)));
  alpha_ = r.get();
  level_ = r.get();
  slope_ = r.get();
  count_ = r.get();
  if (!(alpha_ > 0 && alpha_ < 1) || index_.size() == 1) throw std::invalid_argument("corrupt model state");
}

// ---------------------------------------------------------------------------------------
// Automatic choice

AutoModel::AutoModel(long min_training, int season) : min_training_(min_training), season_req_(std::max(season, 0)) {
  // with the engine's choice of size, a season given waits for three of its seasons
  set_training(min_training > 0 ? std::max<long>(min_training, 8) : min_training,
               std::size_t(std::max<long>(32, season_req_ >= 2 ? 3L * season_req_ : 0L)));
}

namespace {
std::unique_ptr<OnlineModel> make_member(int which, long n, int season) {
  // Without a season given, Holt-Winters looks for seasons up to 52 (one state per phase).
  switch (which) {
    case 0:
      if (season >= 2) return std::unique_ptr<OnlineModel>(new HoltWinters(n, season, false, season, false));
      return std::unique_ptr<OnlineModel>(new HoltWinters(n, 0, season == 0, 52, false));
    case 1: return std::unique_ptr<OnlineModel>(new Arima(n, 0, 3, -1, 0, 3, false, false, season));
    default: return std::unique_ptr<OnlineModel>(new Theta(n, season));
  }
}
// Runs work(0) .. work(k - 1): at once, work(0) on the calling thread and the others on threads
// of their own (on the calling thread too when no thread can be started), or one after the
// other on the calling thread when `threads` is false.
template <class Work>
void run_tasks(int k, bool threads, Work&& work) {
  std::vector<std::thread> pool;
  std::vector<std::exception_ptr> err(static_cast<std::size_t>(k));
  auto guarded = [&](int c) {
    try {
      work(c);
    } catch (...) {
      err[std::size_t(c)] = std::current_exception();
    }
  };
  for (int c = 1; c < k; ++c) {
    if (!threads) {
      guarded(c);
      continue;
    }
    try {
      pool.emplace_back(guarded, c);
    } catch (const std::system_error&) {
      guarded(c);  // no thread to be had: run it here
    }
  }
  guarded(0);
  for (auto& t : pool) t.join();
  for (auto& e : err)
    if (e) std::rethrow_exception(e);
}

// Series shorter than this fit their members one after the other: their fits take a few
// milliseconds, and on a loaded machine threads made them slower (a third of M1's and the tourism
// competition's series of 16 to 99 values: 4-6 s one after the other, 7-10 s on threads).
constexpr std::size_t kThreadedFrom = 100;
}  // namespace

bool AutoModel::fit(const std::vector<double>& y, bool warm) {
  const std::size_t n = y.size();
  if (n < 8) return false;
  const bool threads = n >= kThreadedFrom;
  if (warm) {
    const int k = int(members_.size());
    std::vector<char> ok(std::size_t(std::max(k, 1)), 0);
    run_tasks(k, threads, [&](int c) { ok[std::size_t(c)] = members_[std::size_t(c)]->refit_on(y, true); });
    if (std::find(ok.begin(), ok.end(), char(1)) == ok.end()) return false;
    last_fit_pred_ = combine(0);
    return true;
  }
  std::unique_ptr<OnlineModel> fitted[3];
  run_tasks(3, threads, [&](int c) {
    auto m = make_member(c, long(n), season_req_);
    m->set_refits(false);  // the automatic model refits them together
    for (std::size_t i = 0; i < n; ++i) m->update(double(i), y[i]);
    fitted[c] = std::move(m);
  });
  std::vector<std::unique_ptr<OnlineModel>> members;
  for (auto& m : fitted)
    if (m && m->initialized()) members.push_back(std::move(m));
  if (members.empty()) return false;
  members_ = std::move(members);
  last_fit_pred_ = combine(0);
  return true;
}

double AutoModel::combine(long h) const {
  std::vector<double> f;
  for (const auto& m : members_) {
    const double v = m->forecast_steps(h);
    if (std::isfinite(v)) f.push_back(v);
  }
  if (f.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(f.begin(), f.end());
  const std::size_t k = f.size();
  return k % 2 ? f[k / 2] : 0.5 * (f[k / 2 - 1] + f[k / 2]);
}

double AutoModel::absorb(double y) {
  const double pred = combine(1);
  for (auto& m : members_) m->update(m->last_time() + 1.0, y);
  return pred;
}

std::vector<double> AutoModel::predict_path(std::size_t h) const {
  std::vector<double> out(h);
  for (std::size_t k = 1; k <= h; ++k) out[k - 1] = combine(long(k));
  return out;
}

void AutoModel::save_config(Writer& w) const {
  w.put(double(min_training_));
  w.put(season_req_);
}
void AutoModel::load_config(Reader& r, int version) {
  min_training_ = long(r.integer());
  season_req_ = version >= 3 ? r.int32(0, 1e7) : 0;
}
void AutoModel::save_fit(Writer& w) const {
  w.put(double(members_.size()));
  for (const auto& m : members_) w.put(m->save());
}
void AutoModel::load_fit(Reader& r, int version) {
  // Version 1 kept the one chosen model.
  const std::size_t k = version == 1 ? 1 : std::size_t(r.integer(1, 3));
  members_.clear();
  for (std::size_t i = 0; i < k; ++i) {
    auto v = r.vec();
    // a member is a fitted one of the member models, never another automatic model (which a
    // corrupt state could nest without end)
    if (v.size() < 3 || v[2] == double(int(ModelKind::Auto))) throw std::invalid_argument("corrupt model state");
    auto m = OnlineModel::load(v.data(), v.size());
    if (!m->initialized()) throw std::invalid_argument("corrupt model state");
    members_.push_back(std::move(m));
  }
}

// ---------------------------------------------------------------------------------------
// Regression with ARIMA errors

Arimax::Arimax(ArimaxVariant v, bool disable_difference, bool difference_all_data, bool diff_eta)
    : variant_(v), disable_difference_(disable_difference), difference_all_data_(difference_all_data),
      diff_eta_(diff_eta) {}

void Arimax::reset() {
  initialized_ = false;
  n_ = k_ = 0;
  d_ = d_eta_ = season_ = 0;
  sar_ = 0;
  beta_.clear();
  last_x_.clear();
  prev_x_.clear();
  last_y_ = prev_y_ = 0;
  err_ = ArmaModel{};
  err_st_ = ArmaState{};
  eta_tail_.clear();
}

// Regressors of one time step: intercept, exogenous values, and per variant the lagged
// target (palr) or the lagged exogenous values (dmlr).
std::vector<double> Arimax::design_row(const double* x, const double* x_prev, double y_prev) const {
  std::vector<double> r;
  r.push_back(1.0);
  for (std::size_t j = 0; j < k_; ++j) r.push_back(x[j]);
  if (variant_ == ArimaxVariant::Palr) r.push_back(y_prev);
  if (variant_ == ArimaxVariant::Dmlr)
    for (std::size_t j = 0; j < k_; ++j) r.push_back(x_prev[j]);
  return r;
}

bool Arimax::train(const double* y, const double* X, std::size_t n, std::size_t k) {
  reset();
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(y[i])) return false;
  for (std::size_t i = 0; i < n * k; ++i)
    if (!std::isfinite(X[i])) return false;
  k_ = k;
  const bool lagged = variant_ == ArimaxVariant::Palr || variant_ == ArimaxVariant::Dmlr;
  const std::size_t ncol = 1 + k + (variant_ == ArimaxVariant::Palr ? 1 : 0) + (variant_ == ArimaxVariant::Dmlr ? k : 0);
  if (n < ncol + 6) return false;
  std::vector<double> yv(y, y + n);
  int dy = disable_difference_ ? 0 : choose_differences(y, n, 1);
  const bool in_differences = dy > 0 && difference_all_data_;
  // Rows of the regression: t from `first` on (lagged variants need t - 1).
  const std::size_t first = (lagged ? 1 : 0) + (in_differences ? 1 : 0);
  std::vector<double> A, target;
  std::vector<double> zero(k, 0.0);
  for (std::size_t t = first; t < n; ++t) {
    const double* xt = X + t * k;
    const double* xp = t >= 1 ? X + (t - 1) * k : zero.data();
    double yp = t >= 1 ? y[t - 1] : 0.0;
    auto row = design_row(xt, xp, yp);
    if (in_differences) {
      // Every regressor but the intercept (the drift) enters in differences.
      const double* xpp = t >= 2 ? X + (t - 2) * k : xp;
      double ypp = t >= 2 ? y[t - 2] : yp;
      auto prev = design_row(xp, xpp, ypp);
      for (std::size_t j = 1; j < row.size(); ++j) row[j] -= prev[j];
      target.push_back(y[t] - y[t - 1]);
    } else {
      target.push_back(y[t]);
    }
    A.insert(A.end(), row.begin(), row.end());
  }
  const std::size_t rows = target.size();
  std::vector<double> b = least_squares(A, target, rows, ncol, 1e-10);
  if (b.empty()) return false;
  if (variant_ == ArimaxVariant::Rar) {
    // Huber regression by iteratively reweighted least squares.
    std::vector<double> w(rows, 1.0), r(rows);
    for (int it = 0; it < 30; ++it) {
      for (std::size_t i = 0; i < rows; ++i) {
        double f = 0;
        for (std::size_t j = 0; j < ncol; ++j) f += A[i * ncol + j] * b[j];
        r[i] = target[i] - f;
      }
      std::vector<double> a(rows);
      for (std::size_t i = 0; i < rows; ++i) a[i] = std::fabs(r[i]);
      std::nth_element(a.begin(), a.begin() + rows / 2, a.end());
      double s = 1.4826 * a[rows / 2];
      if (!(s > 0)) break;
      for (std::size_t i = 0; i < rows; ++i) w[i] = std::fabs(r[i]) <= 1.345 * s ? 1.0 : 1.345 * s / std::fabs(r[i]);
      auto nb = weighted_least_squares(A, target, w, rows, ncol);
      if (nb.empty()) break;
      double change = 0;
      for (std::size_t j = 0; j < ncol; ++j) change = std::max(change, std::fabs(nb[j] - b[j]));
      b = nb;
      if (change < 1e-10) break;
    }
  }
  // Regression errors, optionally differenced, seasonal AR, then ARMA.
  std::vector<double> eta(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    double f = 0;
    for (std::size_t j = 0; j < ncol; ++j) f += A[i * ncol + j] * b[j];
    eta[i] = target[i] - f;
  }
  int de = 0;
  if (!in_differences && !disable_difference_ && diff_eta_) de = choose_differences(eta.data(), eta.size(), 1);
  std::vector<double> v = difference(eta, de);
  int m = 0;
  double sar = 0;
  if (variant_ == ArimaxVariant::Rsar) {
    m = detect_season(v, int(v.size() / 2));
    if (m >= 2) {
      double sxy = 0, sxx = 0;
      for (std::size_t t = m; t < v.size(); ++t) { sxy += v[t] * v[t - m]; sxx += v[t - m] * v[t - m]; }
      sar = sxx > 0 ? std::clamp(sxy / sxx, -0.99, 0.99) : 0.0;
    } else {
      m = 0;
    }
  }
  std::vector<double> u;
  for (std::size_t t = std::size_t(m); t < v.size(); ++t) u.push_back(v[t] - (m ? sar * v[t - m] : 0.0));
  ArmaModel err;
  {
    SarimaBounds b;
    b.p_max = b.q_max = 2;
    b.max_order = 4;
    b.allow_mean = false;
    SarimaFit ef;
    if (u.size() >= 8 && sarima_search(u.data(), u.size(), 0, b, true, ef))
      err = ef.arma;
    else
      err = ArmaModel{};
  }
  ArmaState est;
  est.w.assign(err.phi.size(), 0.0);
  est.e.assign(err.theta.size(), 0.0);
  for (double x : u) arma_update(err, est, x);
  n_ = n;
  d_ = in_differences ? 1 : 0;
  d_eta_ = de;
  season_ = m;
  sar_ = sar;
  beta_ = b;
  last_x_.assign(X + (n - 1) * k, X + n * k);
  prev_x_.assign(X + (n - 2) * k, X + (n - 1) * k);
  last_y_ = y[n - 1];
  prev_y_ = y[n - 2];
  err_ = err;
  err_st_ = est;
  // Keep the last season of the error series and the last level of eta.
  const std::size_t keep = std::max<std::size_t>(std::size_t(m), 1);
  eta_tail_.assign(v.end() - std::min(keep, v.size()), v.end());
  eta_tail_.push_back(eta.back());  // last undifferenced error at the end
  initialized_ = true;
  return true;
}

double Arimax::forecast_ahead(long steps, const double* x, std::size_t k) const {
  if (!initialized_) throw NotInitialized("the model is not initialized");
  if (x && k != k_) throw std::invalid_argument("exogenous row has the wrong number of values");
  if (!x) x = last_x_.data();
  if (steps < 1) steps = 1;
  const std::size_t h = std::size_t(checked_horizon(double(steps)));
  // Error forecasts: ARMA, then the seasonal AR term, then undo the differences of eta.
  auto uf = arma_forecast(err_, err_st_, h);
  std::vector<double> vhist(eta_tail_.begin(), eta_tail_.end() - 1);
  double eta_level = eta_tail_.back();
  std::vector<double> eta(h);
  for (std::size_t s = 0; s < h; ++s) {
    double vs = uf[s];
    if (season_ > 0) vs += sar_ * vhist[vhist.size() - season_];
    vhist.push_back(vs);
    if (d_eta_) { eta_level += vs; eta[s] = eta_level; } else { eta[s] = vs; }
  }
  // The exogenous path holds the given row from the first step on.
  std::vector<double> x1 = last_x_, x2 = prev_x_, xr(x, x + k_);
  double y1 = last_y_, y2 = prev_y_, y = last_y_;
  for (std::size_t s = 0; s < h; ++s) {
    auto row = design_row(xr.data(), x1.data(), y1);
    double f = 0;
    if (d_) {
      auto prev = design_row(x1.data(), x2.data(), y2);
      f = beta_[0];
      for (std::size_t j = 1; j < row.size(); ++j) f += beta_[j] * (row[j] - prev[j]);
      y = y1 + f + eta[s];
    } else {
      for (std::size_t j = 0; j < row.size(); ++j) f += beta_[j] * row[j];
      y = f + eta[s];
    }
    x2 = x1;
    x1 = xr;
    y2 = y1;
    y1 = y;
  }
  return y;
}

std::vector<double> Arimax::save() const {
  Writer w;
  w.put(kMagic);
  w.put(kVersion);
  w.put(double(int(ModelKind::Arimax)));
  w.put(double(int(variant_)));
  w.put(disable_difference_);
  w.put(difference_all_data_);
  w.put(diff_eta_);
  w.put(initialized_);
  if (!initialized_) return w.out;
  w.put(double(n_));
  w.put(double(k_));
  w.put(d_);
  w.put(d_eta_);
  w.put(season_);
  w.put(sar_);
  w.put(beta_);
  w.put(last_x_);
  w.put(prev_x_);
  w.put(last_y_);
  w.put(prev_y_);
  put_arma(w, err_, err_st_);
  w.put(eta_tail_);
  return w.out;
}

void Arimax::load(Reader& r) {
  // The exogenous models' layout is the same in every version.
  if (r.get() != kMagic) throw std::invalid_argument("not a saved exogenous model");
  const double version = r.get();
  if ((version != 1.0 && version != 2.0 && version != 3.0) || r.int32() != int(ModelKind::Arimax))
    throw std::invalid_argument("not a saved exogenous model");
  reset();
  variant_ = ArimaxVariant(r.int32(0, 4));
  disable_difference_ = r.get() != 0;
  difference_all_data_ = r.get() != 0;
  diff_eta_ = r.get() != 0;
  initialized_ = r.get() != 0;
  if (!initialized_) return;
  n_ = std::size_t(r.integer(0));
  k_ = std::size_t(r.integer(0));
  d_ = r.int32(0);
  d_eta_ = r.int32(0);
  season_ = r.int32(0);
  sar_ = r.get();
  beta_ = r.vec();
  last_x_ = r.vec();
  prev_x_ = r.vec();
  last_y_ = r.get();
  prev_y_ = r.get();
  get_arma(r, err_, err_st_);
  eta_tail_ = r.vec();
  const std::size_t ncol = 1 + k_ + (variant_ == ArimaxVariant::Palr ? 1 : 0) + (variant_ == ArimaxVariant::Dmlr ? k_ : 0);
  if (beta_.size() != ncol || last_x_.size() != k_ || prev_x_.size() != k_ || eta_tail_.empty() || eta_tail_.size() < std::size_t(season_) + 1)
    throw std::invalid_argument("corrupt model state");
}

}  // namespace velora::engine
