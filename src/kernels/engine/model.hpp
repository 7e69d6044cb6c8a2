// Online forecasting models: they collect observations until they have enough to fit,
// then follow every new observation with their running state. The base every univariate
// model shares, and the steps their fits share.
#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/engine/ets.hpp"
#include "kernels/engine/serialize.hpp"
#include "kernels/engine/statespace.hpp"

namespace velora::engine {

enum class ModelKind : int { HoltWinters = 1, Arima = 2, Bats = 3, Auto = 4, Arimax = 5, Theta = 6 };

/// Raised when a model is asked to forecast before it is initialised.
struct NotInitialized : std::logic_error {
    using std::logic_error::logic_error;
};

/// Longest forecast horizon, in steps: a forecast walks (and may store) every step up to it.
constexpr long kMaxHorizon = 10'000'000;
/// The refusal of a horizon beyond kMaxHorizon: "<what> of <steps> steps is beyond the limit of
/// 10000000 steps".
std::string horizon_limit_message(const std::string& what, const std::string& steps);
/// A horizon of `steps` (rounded to whole steps) as a step count: 0 for none or fewer, and
/// std::invalid_argument naming it when it is not a number or beyond kMaxHorizon.
long checked_horizon(double steps);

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
    virtual double absorb(double y) = 0;  ///< returns the one-step prediction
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
    long training_ = 0;          // requested size; <= 0 automatic
    std::size_t auto_min_ = 16;  // first fit with an automatic size
    std::size_t next_fit_ = 0;   // observation count of the next (re)fit attempt
    std::size_t full_at_ = 0;    // observation count of the last full fit
    std::size_t count_ = 0;
    double first_t_ = 0, last_t_ = 0, last_pred_ = 0;
    std::vector<double> buffer_;  // observations kept for (re)fitting
    bool refits_ = true;
    bool automatic() const { return training_ <= 0; }
    mutable std::mutex path_mu_;        // guards path_
    mutable std::vector<double> path_;  // forecasts 1.. steps ahead of the current state
};

/// The members of OnlineModel every model overrides, declared in the model's class.
#define VELORA_ONLINE_MODEL_OVERRIDES                               \
    bool fit(const std::vector<double>& y, bool warm) override;     \
    double absorb(double y) override;                               \
    std::vector<double> predict_path(std::size_t h) const override; \
    void save_config(Writer& w) const override;                     \
    void load_config(Reader& r, int version) override;              \
    void save_fit(Writer& w) const override;                        \
    void load_fit(Reader& r, int version) override

/// Observations kept for refits when the training size is the engine's choice.
constexpr std::size_t kRefitCap = 20000;

// ---- steps the models' fits share ----------------------------------------------------

/// Up to max_num season lengths of y found by the season selector, strongest first.
std::vector<int> detect_seasons(const std::vector<double>& y, int max_num, int max_season);
/// The main season of y (0 for none): among the season selector's candidates (a shorter season
/// that divides a longer one is offered first), the one whose per-phase means describe y best.
/// Candidates need `cycles` whole seasons in y.
int detect_season(const std::vector<double>& y, int max_season, int cycles = 2);
/// As detect_season, and when y shows no season, on its first differences (a wandering level
/// can hide a season from the autocorrelations).
int detect_season_or_in_differences(const std::vector<double>& y, int max_season, int cycles);
/// Centred moving average of length m (2 x m for even m: half weight on both end points) at t,
/// from the running sums c (c[i] = y[0] + ... + y[i - 1]); m / 2 <= t and t + m / 2 < n.
inline double centred_average(const std::vector<double>& c, std::size_t t, int m) {
    const std::size_t half = std::size_t(m / 2);
    return m % 2 ? (c[t + half + 1] - c[t - half]) / m
                 : ((c[t + half] - c[t - half]) + (c[t + half + 1] - c[t - half + 1])) / (2.0 * m);
}
/// Running sums of y: c[0] = 0, c[i + 1] = c[i] + y[i].
std::vector<double> running_sums(const std::vector<double>& y);
/// y less its centred moving average of length m, where that is defined (t = m / 2 .. n - 1 - m / 2).
struct Detrended {
    std::vector<double> value;    ///< y[t] - trend[t]
    std::vector<std::size_t> at;  ///< t of each value
};
Detrended detrend(const std::vector<double>& y, int m);
/// Mean of the detrended values per phase t % m.
std::vector<double> phase_means(const Detrended& d, int m);

/// The trend forms the smoothing models compare: (trend, damped) for none, linear and damped.
constexpr bool kTrendForms[3][2] = {{false, false}, {true, false}, {true, true}};

bool all_finite(const std::vector<double>& y);
bool all_positive(const std::vector<double>& y);

/// Takes a fit on: the model of its structure and weights, the state at the end of the data and
/// the one-step prediction of the last training value.
template <class Model, class Fit> void adopt(const Fit& f, Model& model, std::vector<double>& x, double& last_pred) {
    model = Model(f.cfg, f.par);
    x = f.x_end;
    last_pred = f.last_pred;
}

/// A warm refit: the model's structure kept, its weights re-estimated on y starting from the
/// current ones. On failure nothing changes.
bool refit_weights(LinearSSM& model, std::vector<double>& x, double& last_pred, const std::vector<double>& y);
bool refit_weights(EtsModel& model, std::vector<double>& x, double& last_pred, const std::vector<double>& y);

}  // namespace velora::engine
