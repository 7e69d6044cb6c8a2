// Online forecasting models: they collect observations until they have enough to fit,
// then follow every new observation with their running state.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "kernels/engine/arma.hpp"
#include "kernels/engine/ets.hpp"
#include "kernels/engine/sarima.hpp"
#include "kernels/engine/smoothing.hpp"
#include "kernels/engine/statespace.hpp"

namespace velora::engine {

enum class ModelKind : int { HoltWinters = 1, Arima = 2, Bats = 3, Auto = 4, Arimax = 5, Theta = 6 };

/// Raised when a model is asked to forecast before it is initialised.
struct NotInitialized : std::logic_error {
  using std::logic_error::logic_error;
};

/// Longest forecast horizon, in steps: a forecast walks (and may store) every step up to it.
constexpr long kMaxHorizon = 10'000'000;
/// A horizon of `steps` (rounded to whole steps) as a step count: 0 for none or fewer, and
/// std::invalid_argument naming it when it is not a number or beyond kMaxHorizon.
long checked_horizon(double steps);

/// Flat serialisation helpers (the pickle form of a model is a vector of doubles).
struct Writer {
  std::vector<double> out;
  void put(double v) { out.push_back(v); }
  void put(const std::vector<double>& v) {
    out.push_back(double(v.size()));
    out.insert(out.end(), v.begin(), v.end());
  }
};
struct Reader {
  const double* p;
  std::size_t n, i = 0;
  double get() {
    if (i >= n) throw std::invalid_argument("truncated model state");
    return p[i++];
  }
  /// A whole number within [lo, hi] (sizes, indices, orders).
  double integer(double lo = -1e12, double hi = 1e12) {
    double v = get();
    if (!(v >= lo && v <= hi) || v != std::floor(v)) throw std::invalid_argument("corrupt model state");
    return v;
  }
  /// A whole number within [lo, hi] that an int holds (orders, season lengths, kinds).
  int int32(double lo = -2147483647.0, double hi = 2147483647.0) {
    return int(integer(std::max(lo, -2147483647.0), std::min(hi, 2147483647.0)));
  }
  std::vector<double> vec() {
    const double k = get();
    // a whole length no larger than what is left (checked as a double: a corrupt one may be huge)
    if (!(k >= 0 && k <= double(n - i)) || k != std::floor(k)) throw std::invalid_argument("corrupt model state");
    std::vector<double> v(p + i, p + i + std::size_t(k));
    i += std::size_t(k);
    return v;
  }
};

/// Base of the univariate online models (time-stamped observations).
class OnlineModel {
 public:
  virtual ~OnlineModel() = default;
  virtual ModelKind kind() const = 0;

  /// Absorbs one observation; a non-finite value counts as missing.
  void update(double t, double y);
  bool initialized() const { return initialized_; }
  /// Forecast for time t: round((t - last) / interval) steps ahead; 0 or fewer steps
  /// give the one-step prediction that was made for the last observation.
  double forecast_at(double t) const;
  /// Forecast h steps ahead. The forecast path is kept until the next update, so asking for
  /// the steps 1, 2, ..., h one after the other costs time linear in h.
  double forecast_steps(long h) const;
  double last_time() const { return count_ ? last_t_ : -1.0; }
  double average_interval() const;
  std::size_t count() const { return count_; }
  /// Forgets all observations and the fit (keeps the configuration).
  void reset();
  /// Allows (default) or stops the refits as the data grows; the first fit always happens.
  void set_refits(bool on) { refits_ = on; }
  /// Refits on y, the values this model has absorbed; false (model unchanged) on failure.
  bool refit_on(const std::vector<double>& y, bool warm);

  std::vector<double> save() const;
  static std::unique_ptr<OnlineModel> load(const double* data, std::size_t n);

 protected:
  /// Observations needed before the first fit; 0 or less: engine's choice (`auto_size`).
  void set_training(long n, std::size_t auto_min);
  /// Fits y; the state ends after y. `warm`: a refit that keeps the structure found by the last
  /// full fit (season, orders, trend form) and starts from its weights.
  virtual bool fit(const std::vector<double>& y, bool warm) = 0;
  virtual double absorb(double y) = 0;                   ///< returns the one-step prediction
  /// Predictions 1..h steps ahead (h >= 1).
  virtual std::vector<double> predict_path(std::size_t h) const = 0;
  double predict(std::size_t h) const { return predict_path(h).back(); }
  virtual void save_config(Writer& w) const = 0;
  virtual void load_config(Reader& r, int version) = 0;
  virtual void save_fit(Writer& w) const = 0;
  virtual void load_fit(Reader& r, int version) = 0;

  bool initialized_ = false;
  double last_fit_pred_ = 0;  ///< fit sets: one-step prediction of the last training value

 private:
  void try_fit();
  void forget_path() const;
  long training_ = 0;           // requested size; <= 0 automatic
  std::size_t auto_min_ = 16;   // first fit with an automatic size
  std::size_t next_fit_ = 0;    // observation count of the next (re)fit attempt
  std::size_t full_at_ = 0;     // observation count of the last full fit
  std::size_t count_ = 0;
  double first_t_ = 0, last_t_ = 0, last_pred_ = 0;
  std::vector<double> buffer_;  // observations kept for (re)fitting
  bool refits_ = true;
  bool automatic() const { return training_ <= 0; }
  mutable std::mutex path_mu_;     // guards path_
  mutable std::vector<double> path_;  // forecasts 1.. steps ahead of the current state
};

/// Observations kept for refits when the training size is the engine's choice.
constexpr std::size_t kRefitCap = 20000;

/// Holt-Winters: level, trend and one season (additive or multiplicative), weights and initial
/// states by maximum likelihood; the trend form (none, linear, damped) and, with a
/// multiplicative season, the error form are chosen by AICc. season > 1 gives the season (an
/// additive model without it competes by AICc, and is used alone on less than two seasons);
/// detect asks the model to find it (up to max_season, or half the training data when
/// max_season <= 1).
class HoltWinters : public OnlineModel {
 public:
  HoltWinters(long training, int season, bool detect, int max_season, bool multiplicative);
  ModelKind kind() const override { return ModelKind::HoltWinters; }
  int season() const;
  bool multiplicative() const { return multiplicative_; }
  /// Weights of the fitted model: alpha, beta, gamma and phi in state-space form.
  SmoothingParams params() const;
  bool damped() const;
  bool has_trend() const;

 protected:
  bool fit(const std::vector<double>& y, bool warm) override;
  double absorb(double y) override;
  std::vector<double> predict_path(std::size_t h) const override;
  void save_config(Writer& w) const override;
  void load_config(Reader& r, int version) override;
  void save_fit(Writer& w) const override;
  void load_fit(Reader& r, int version) override;

 private:
  long training_req_;
  int season_req_;
  bool detect_;
  int max_season_;
  bool multiplicative_;
  int form_ = 1;  // 0: classic smoothing (models saved by earlier versions), 1: linear, 2: multiplicative season
  LinearSSM lin_;
  EtsModel ets_;
  std::vector<double> x_;
  SmoothingConfig cfg_;  // form 0
  SmoothingParams p_;
  SmoothingState st_;
};

/// Seasonal ARIMA (p, d, q)(P, D, Q)_m. The season m is the one given (`season` >= 2; 1: none)
/// or, with `season` 0, the one the season selector finds;
/// D = 1 when the season is strong (seasonal strength above 0.64), d (when not given) by KPSS
/// tests; orders by AICc in a stepwise search within [p_min, p_max] x [q_min, q_max] (P, Q <= 2),
/// estimated by conditional sums of squares, the winner by exact likelihood. `plain` leaves
/// the seasonal part out (ARMA); `force_model` fits (p_max, d, q_max) without a search.
class Arima : public OnlineModel {
 public:
  Arima(long min_training, int p_min, int p_max, int d, int q_min, int q_max, bool force_model, bool plain = false,
        int season = 0);
  ModelKind kind() const override { return ModelKind::Arima; }
  int p() const { return order_.p; }
  int q() const { return order_.q; }
  int P() const { return order_.P; }
  int Q() const { return order_.Q; }
  int d() const { return d_fit_; }
  int D() const { return D_; }
  int seasonal_period() const { return season_; }  ///< 0 without seasonal terms or difference
  const ArmaModel& arma() const { return m_; }
  const SarimaOrder& order() const { return order_; }

 protected:
  bool fit(const std::vector<double>& y, bool warm) override;
  double absorb(double y) override;
  std::vector<double> predict_path(std::size_t h) const override;
  void save_config(Writer& w) const override;
  void load_config(Reader& r, int version) override;
  void save_fit(Writer& w) const override;
  void load_fit(Reader& r, int version) override;

 private:
  long min_training_;
  int p_min_, p_max_, d_req_, q_min_, q_max_;
  bool force_, plain_;
  int season_req_ = 0;  // 0: the selector's season, 1: none, >= 2: this one
  int d_fit_ = 0, season_ = 0, D_ = 0;
  SarimaOrder order_;
  std::vector<double> poly_{1.0};  // (1 - B)^d (1 - B^m)^D, constant term first
  std::vector<double> hist_;       // the last poly_.size() - 1 observations, oldest first
  ArmaModel m_;                    // expanded polynomials
  ArmaState st_;
};

/// BATS: Box-Cox transform, level, (damped) trend, the season given (`season` >= 2; 1: none)
/// or, with `season` 0, the seasons the season selector finds
/// (one state per phase for a single season up to 24; trigonometric terms for longer or
/// several seasons) and ARMA errors, all estimated jointly by maximum likelihood; the
/// structure (transform, trend form, ARMA orders) chosen by AIC.
class Bats : public OnlineModel {
 public:
  Bats(long training, bool box_cox, int season = 0);
  ModelKind kind() const override { return ModelKind::Bats; }
  double lambda() const;
  int season() const;  ///< first season length, 0 without a season
  const LinearConfig& cfg() const { return lin_.cfg(); }
  const LinearParams& params() const { return lin_.params(); }

 protected:
  bool fit(const std::vector<double>& y, bool warm) override;
  double absorb(double y) override;
  std::vector<double> predict_path(std::size_t h) const override;
  void save_config(Writer& w) const override;
  void load_config(Reader& r, int version) override;
  void save_fit(Writer& w) const override;
  void load_fit(Reader& r, int version) override;

 private:
  long training_req_;
  bool box_cox_;
  int season_req_ = 0;  // 0: the selector's seasons, 1: none, >= 2: this one
  bool legacy_ = false;  // fitted by an earlier version: smoothing plus ARMA errors
  LinearSSM lin_;
  std::vector<double> x_;
  double lambda_ = 1.0;  // legacy form
  SmoothingConfig cfg_;
  SmoothingParams p_;
  SmoothingState st_;
  ArmaModel err_;
  ArmaState err_st_;
};

/// The Theta method (theta lines 0 and 2): simple exponential smoothing of the seasonally
/// adjusted series plus half its least-squares slope. The season is the one given (`season` >= 2;
/// 1: none) or, with `season` 0, the selector's; it is removed by a classical decomposition
/// (multiplicative for positive data) when the autocorrelation at its lag is significant at 90 %.
class Theta : public OnlineModel {
 public:
  Theta(long training, int season = 0);
  ModelKind kind() const override { return ModelKind::Theta; }
  int season() const { return int(index_.size()); }  ///< 0 when no season is removed
  double alpha() const { return alpha_; }

 protected:
  bool fit(const std::vector<double>& y, bool warm) override;
  double absorb(double y) override;
  std::vector<double> predict_path(std::size_t h) const override;
  void save_config(Writer& w) const override;
  void load_config(Reader& r, int version) override;
  void save_fit(Writer& w) const override;
  void load_fit(Reader& r, int version) override;

 private:
  double index_at(std::size_t ahead) const;  ///< seasonal index `ahead` steps after the last value
  long training_req_;
  int season_req_;
  bool mult_ = false;          // multiplicative seasonal indices
  std::vector<double> index_;  // seasonal indices, phase of the next value first
  std::size_t phase_ = 0;
  double alpha_ = 0.5, level_ = 0, slope_ = 0, count_ = 0;
};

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
  bool fit(const std::vector<double>& y, bool warm) override;
  double absorb(double y) override;
  std::vector<double> predict_path(std::size_t h) const override;
  void save_config(Writer& w) const override;
  void load_config(Reader& r, int version) override;
  void save_fit(Writer& w) const override;
  void load_fit(Reader& r, int version) override;

 private:
  double combine(long h) const;  ///< median of the members' forecasts h steps ahead
  long min_training_;
  int season_req_ = 0;
  std::vector<std::unique_ptr<OnlineModel>> members_;
};

/// Variants of regression with ARIMA errors.
enum class ArimaxVariant : int { Plain = 0, Palr = 1, Rsar = 2, Rar = 3, Dmlr = 4 };

/// Regression of a series on exogenous columns with ARIMA errors, trained on a whole series.
class Arimax {
 public:
  Arimax(ArimaxVariant v, bool disable_difference, bool difference_all_data, bool diff_eta);
  /// Trains on y (n) and exogenous rows X (n x k, row-major; k may be 0). False on failure.
  bool train(const double* y, const double* X, std::size_t n, std::size_t k);
  bool initialized() const { return initialized_; }
  /// Forecast `steps` ahead of the training data with the exogenous row x (k values, or
  /// nullptr when k is 0 or the row is unknown: the last training row is used).
  double forecast_ahead(long steps, const double* x, std::size_t k) const;
  std::size_t n_exog() const { return k_; }
  std::size_t count() const { return n_; }
  void reset();
  std::vector<double> save() const;
  void load(Reader& r);
  ArimaxVariant variant() const { return variant_; }
  int d() const { return d_; }
  const std::vector<double>& coef() const { return beta_; }

 private:
  std::vector<double> design_row(const double* x, const double* x_prev, double y_prev) const;
  ArimaxVariant variant_;
  bool disable_difference_, difference_all_data_, diff_eta_;
  bool initialized_ = false;
  std::size_t n_ = 0, k_ = 0;
  int d_ = 0;                 // differences of the target (regression in differences)
  int d_eta_ = 0;             // differences of the regression errors
  int season_ = 0;            // seasonal AR lag of the errors (rsar)
  double sar_ = 0;            // seasonal AR coefficient
  std::vector<double> beta_;  // regression coefficients (intercept first)
  std::vector<double> last_x_, prev_x_;  // last two exogenous rows
  double last_y_ = 0, prev_y_ = 0;
  ArmaModel err_;
  ArmaState err_st_;
  std::vector<double> eta_tail_;  // recent regression errors, newest last
};

}  // namespace velora::engine
