// Online forecasting models: they collect observations until they have enough to fit,
// then follow every new observation with their running state.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <vector>

#include "kernels/engine/arma.hpp"
#include "kernels/engine/smoothing.hpp"

namespace velora::engine {

enum class ModelKind : int { HoltWinters = 1, Arima = 2, Bats = 3, Auto = 4, Arimax = 5 };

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
  double forecast_steps(long h) const;
  double last_time() const { return count_ ? last_t_ : -1.0; }
  double average_interval() const;
  std::size_t count() const { return count_; }
  /// Forgets all observations and the fit (keeps the configuration).
  void reset();

  std::vector<double> save() const;
  static std::unique_ptr<OnlineModel> load(const double* data, std::size_t n);

 protected:
  /// Observations needed before the first fit; 0 or less: engine's choice (`auto_size`).
  void set_training(long n, std::size_t auto_min);
  virtual bool fit(const std::vector<double>& y) = 0;   ///< state ends after y
  virtual double absorb(double y) = 0;                   ///< returns the one-step prediction
  virtual double predict(std::size_t h) const = 0;       ///< h >= 1
  virtual void save_config(Writer& w) const = 0;
  virtual void load_config(Reader& r) = 0;
  virtual void save_fit(Writer& w) const = 0;
  virtual void load_fit(Reader& r) = 0;

  bool initialized_ = false;
  double last_fit_pred_ = 0;  ///< fit sets: one-step prediction of the last training value

 private:
  void try_fit();
  long training_ = 0;           // requested size; <= 0 automatic
  std::size_t auto_min_ = 16;   // first fit with an automatic size
  std::size_t next_fit_ = 0;    // observation count of the next (re)fit attempt
  std::size_t count_ = 0;
  double first_t_ = 0, last_t_ = 0, last_pred_ = 0;
  std::vector<double> buffer_;  // observations kept for (re)fitting
  bool automatic() const { return training_ <= 0; }
};

/// Observations kept for refits when the training size is the engine's choice.
constexpr std::size_t kRefitCap = 20000;

/// Holt-Winters with fitted weights. season > 1 fixes the season; detect asks the model to
/// find it (up to max_season, or half the training data when max_season <= 1).
class HoltWinters : public OnlineModel {
 public:
  HoltWinters(long training, int season, bool detect, int max_season, bool multiplicative);
  ModelKind kind() const override { return ModelKind::HoltWinters; }
  const SmoothingParams& params() const { return p_; }
  int season() const { return spec_.season; }
  bool multiplicative() const { return spec_.multiplicative; }

 protected:
  bool fit(const std::vector<double>& y) override;
  double absorb(double y) override;
  double predict(std::size_t h) const override;
  void save_config(Writer& w) const override;
  void load_config(Reader& r) override;
  void save_fit(Writer& w) const override;
  void load_fit(Reader& r) override;

 private:
  long training_req_;
  int season_req_;
  bool detect_;
  int max_season_;
  SmoothingSpec spec_;
  SmoothingParams p_;
  SmoothingState st_;
};

/// ARIMA(p, d, q) with order search; d < 0 chooses the differences by KPSS tests and adds a
/// seasonal difference when the series has a strong season.
class Arima : public OnlineModel {
 public:
  Arima(long min_training, int p_min, int p_max, int d, int q_min, int q_max, bool force_model);
  ModelKind kind() const override { return ModelKind::Arima; }
  int p() const { return int(m_.phi.size()); }
  int q() const { return int(m_.theta.size()); }
  int d() const { return d_fit_; }
  int seasonal_period() const { return season_; }  ///< 0 without a seasonal difference
  const ArmaModel& arma() const { return m_; }

 protected:
  bool fit(const std::vector<double>& y) override;
  double absorb(double y) override;
  double predict(std::size_t h) const override;
  void save_config(Writer& w) const override;
  void load_config(Reader& r) override;
  void save_fit(Writer& w) const override;
  void load_fit(Reader& r) override;

 private:
  long min_training_;
  int p_min_, p_max_, d_req_, q_min_, q_max_;
  bool force_;
  int d_fit_ = 0, season_ = 0, D_ = 0;
  std::vector<double> poly_{1.0};  // (1 - B)^d (1 - B^m)^D, constant term first
  std::vector<double> hist_;       // the last poly_.size() - 1 observations, oldest first
  ArmaModel m_;
  ArmaState st_;
};

/// BATS: Box-Cox transform, level with damped trend, one season, ARMA errors.
class Bats : public OnlineModel {
 public:
  Bats(long training, bool box_cox);
  ModelKind kind() const override { return ModelKind::Bats; }
  double lambda() const { return lambda_; }
  int season() const { return spec_.season; }

 protected:
  bool fit(const std::vector<double>& y) override;
  double absorb(double y) override;
  double predict(std::size_t h) const override;
  void save_config(Writer& w) const override;
  void load_config(Reader& r) override;
  void save_fit(Writer& w) const override;
  void load_fit(Reader& r) override;

 private:
  long training_req_;
  bool box_cox_;
  double lambda_ = 1.0;
  SmoothingSpec spec_;
  SmoothingParams p_;
  SmoothingState st_;
  ArmaModel err_;
  ArmaState err_st_;
};

/// Chooses among Holt-Winters, ARIMA and BATS by their one-step errors on the last quarter
/// of the training data, then refits the winner on all of it.
class AutoModel : public OnlineModel {
 public:
  AutoModel(long min_training);
  ModelKind kind() const override { return ModelKind::Auto; }
  /// Kind of the chosen model (0 before the fit).
  int chosen() const { return child_ ? int(child_->kind()) : 0; }

 protected:
  bool fit(const std::vector<double>& y) override;
  double absorb(double y) override;
  double predict(std::size_t h) const override;
  void save_config(Writer& w) const override;
  void load_config(Reader& r) override;
  void save_fit(Writer& w) const override;
  void load_fit(Reader& r) override;

 private:
  long min_training_;
  std::unique_ptr<OnlineModel> child_;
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
