// Forecasting models of the time-series engine.
//
// Factories (keywords only), each returning a new untrained model:
//   hws(samples_per_season=, initial_training_seasons=, algorithm_type=, compute_seasonality=,
//       error_history_length=, use_full_error_history=)       Holt-Winters, season given
//   hws(is_season_length=, number_of_samples=, algorithm_type=) Holt-Winters: number_of_samples is
//       the season length (True) or the training size, the season then found in the data (False)
//   arima(error_horizon_length=, use_full_error_history=, force_model=, min_training_data=,
//         p_min=, p_max=, d=, q_min=, q_max=, samples_per_season=)  seasonal ARIMA, orders by AICc
//   arma(min_training_data=, p_min=, p_max=, q_min=, q_max=) ARMA (no differences)
//   bats(training_sample_size=, box_cox_transform=, samples_per_season=)  BATS
//   auto(min_training_data=, error_history_length=, samples_per_season=)  median forecast of
//                                                            exponential smoothing, ARIMA and Theta
// samples_per_season: the season length (1: no season); None lets each model find it. With
// hws it is always the season (1: Holt's linear or damped trend without a season); a model
// with the season competes by AICc with one without it (Holt-Winters additive, BATS).
//   arimax, arimax_palr, arimax_rsar, arimax_rar, arimax_dmlr(disable_difference=,
//         difference_all_data=, diff_eta=)                   regression with ARIMA errors
// Sizes: min_training_data / training_sample_size / number_of_samples <= 0 let the model decide
// (it starts once it has a few dozen values). Every model refits as its data grows (each time it
// doubles, then every quarter of growth once there are a few hundred values; up to 20,000
// values): between doublings a refit keeps the structure it found (season, orders, trend form)
// and re-estimates the weights from the last ones. p_max or q_max below 0 mean the largest
// supported order, 5. error_history_length, use_full_error_history and error_horizon_length are
// accepted and do not change the forecasts.
//
// How the models work (weights by maximum likelihood, with a bounded quasi-Newton search):
//   Holt-Winters: level, trend and one season in state-space form (additive: a linear
//     innovations model; multiplicative: additive or multiplicative errors). Smoothing weights and
//     initial states are estimated jointly (for the additive form the initial states are solved
//     by least squares at every step of the search); the trend form (none, linear, damped) and,
//     with a multiplicative season, the error form are chosen by AICc. Multiplicative needs
//     positive values.
//   ARIMA: seasonal ARIMA (p, d, q)(P, D, Q)_m. The season is the season selector's (among its
//     candidates, the one whose per-phase means describe the series best; ten seasons of data
//     needed); D = 1 when the season is strong (seasonal strength above 0.64), d (when not given)
//     by KPSS tests. Orders by AICc in a stepwise search within [p_min, p_max] x [q_min, q_max]
//     and P, Q <= 2, with a mean (d + D = 0) or drift (d + D = 1) where allowed; short series
//     without a season are searched by the exact (Kalman filter) likelihood, others by
//     conditional sums of squares,
//     and the best are refitted by conditional sums of squares then exact likelihood (where the
//     filter's state is small enough). ARMA is the same without differences or seasonal terms;
//     force_model fits (p_max, d, q_max) without a search.
//   BATS: Box-Cox transform (positive data, lambda estimated in [0, 1]), level, no / linear /
//     damped trend, the season(s) the selector finds (one state per phase for a single season up
//     to 24, trigonometric terms otherwise, their number chosen by AIC) and ARMA errors, all
//     estimated jointly; the structure by AIC, the ARMA orders from the errors of the best
//     structure. Forecasts are transformed back without bias correction.
//   auto: the median forecast of three members fitted to the same data: Holt-Winters additive
//     (with and without the season, trend forms by AICc; without a season given it looks for one
//     of up to 52), ARIMA, and the Theta method (simple exponential smoothing of the seasonally
//     adjusted series plus half its least-squares slope; the season removed by a classical
//     decomposition when the autocorrelation at its lag is significant). A member that cannot be
//     fitted is left out.
//   ARIMAX family: y_t = b0 + b'x_t + eta_t with ARMA errors (p, q <= 2, the same estimation as
//     ARIMA):
//     arimax       plain least squares;
//     arimax_palr  adds the lagged target y_{t-1} as a regressor;
//     arimax_rsar  seasonal AR(1) term on the errors at the season found in them;
//     arimax_rar   robust (Huber) regression by iteratively reweighted least squares;
//     arimax_dmlr  adds the lagged exogenous values x_{t-1} as regressors.
//   disable_difference: no differences at all. Otherwise, when a KPSS test finds the target
//   non-stationary: difference_all_data regresses differences of the target on differences of
//   the regressors (drift as intercept); else the regression stays in levels and diff_eta lets
//   the errors be differenced once when they are non-stationary. Future steps hold the given
//   exogenous row from the first step on.
//
// ForecastingModel (all but the ARIMAX family):
//   update_model(time, value)        absorb one observation (NaN counts as missing)
//   update_model(times, values)      absorb a whole series
//   is_initialized()                 true once the model has been fitted and can forecast
//   forecast_at(time)                forecast for a time: round((time - last) / average_interval)
//                                    steps ahead; at or before the last time, the one-step
//                                    prediction that was made for the last observation
//   forecast_ahead(steps, exog_row=None)  forecast `steps` ahead (the row is ignored)
//   last_time_updated, average_interval   values (-1 and 1.0 before any update)
//   reset_model()                    forget observations and fit, keep the configuration
// ExogenousModel (ARIMAX family):
//   update_model(values, exogenous_rows)  train on a series and its rows (one list per value,
//                                    [] when there are no exogenous columns)
//   forecast_ahead(steps, exog_row)  forecast `steps` after the training data; the row holds the
//                                    exogenous values of that step (None: the last training row)
//   forecast_at(time), is_initialized(), reset_model(), last_time_updated (last training
//                                    position), average_interval (1.0)
// Forecasting with a model that is not initialised raises RuntimeError. A failed fit leaves the
// model uninitialised. Both model types pickle with their whole state (pickle.dumps/loads).
//
// season_selector(sub_season_percent_delta=0.0).get_multi_season_length(max_num_seasons, X):
//   list of up to max_num_seasons season lengths of the series X (possibly empty).
//
// windowed_knn_anomaly_detector(...): the windowed k-nearest-neighbour anomaly detector
//   (windowed_knn.h).
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <memory>
#include <string>

#include <nanobind/stl/string.h>

#include "kernels/engine/models.hpp"
#include "kernels/engine/season.hpp"
#include "support/velora.h"
#include "velora_ts_libs/deps/qivo/windowed_knn.h"

using namespace velora;
namespace eng = velora::engine;

namespace {

// ---- helpers ---------------------------------------------------------------

bool is_none(nb::handle h) {
    return h.is_none();
}

/// float(h), which must be finite.
double finite_number(nb::handle h) {
    double v = nb::cast<double>(to_float(h));
    if (!std::isfinite(v)) raise(PyExc_ValueError, "size must be a finite number");
    return v;
}

long as_long(nb::handle h, long fallback) {
    if (!h.is_valid() || h.is_none()) return fallback;
    const double v = finite_number(h);
    // beyond 2**53 a double no longer holds whole numbers, and far beyond it a cast to long is undefined
    if (std::fabs(v) >= 9007199254740992.0) raise(PyExc_ValueError, "size must be below 2**53");
    return long(std::trunc(v));
}

/// A model order (or a count of seasons to find) as an int; values beyond its range saturate,
/// as the models clamp orders to the largest they support anyway.
int as_order(nb::handle h, long fallback) {
    if (!h.is_valid() || h.is_none()) return int(fallback);
    const double v = std::trunc(finite_number(h));
    return int(std::clamp(v, double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max())));
}

/// Longest season a model takes (twice it, the first training size, must fit an int).
constexpr long kMaxSeason = 1L << 30;

/// The season of a factory's samples_per_season: 0 for None (the model finds it), 1 for none,
/// else the season length.
int season_keyword(nb::handle h) {
    if (h.is_none()) return 0;
    const long s = as_long(h, 0);
    if (s < 1) raise(PyExc_ValueError, "samples_per_season must be at least 1 (1: no season)");
    if (s > kMaxSeason) raise(PyExc_ValueError, "samples_per_season must be at most " + std::to_string(kMaxSeason));
    return int(s);
}

long checked_season(long season, const char* what) {
    if (season < 2) raise(PyExc_ValueError, std::string(what) + " must be at least 2");
    if (season > kMaxSeason)
        raise(PyExc_ValueError,
              std::string(what) + " must be at most " + std::to_string(kMaxSeason) + ", got " + std::to_string(season));
    return season;
}

bool as_bool(nb::handle h, bool fallback) {
    if (!h.is_valid() || h.is_none()) return fallback;
    return truthy(h);
}

double as_double(nb::handle h) {
    return to_double(h);
}

bool is_sequence(nb::handle h) {
    return !is_str(h) && !is_bytes(h) && nb::hasattr(h, "__len__");
}

nb::bytes to_bytes(const std::vector<double>& v) {
    return nb::bytes(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
}

std::vector<double> from_bytes(nb::handle state) {
    if (!is_bytes(state)) raise(PyExc_TypeError, "model state must be bytes");
    nb::bytes b = nb::borrow<nb::bytes>(state);
    if (b.size() % sizeof(double)) raise(PyExc_ValueError, "corrupt model state");
    std::vector<double> v(b.size() / sizeof(double));
    if (!v.empty())  // an empty vector's data() may be null, which memcpy must not get
        std::memcpy(v.data(), b.c_str(), b.size());
    return v;
}

bool multiplicative_type(nb::handle algorithm_type) {
    if (algorithm_type.is_none()) return false;
    std::string t = nb::cast<std::string>(nb::str(algorithm_type));
    for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (t == "additive") return false;
    if (t == "multiplicative") return true;
    raise(PyExc_ValueError, "algorithm_type must be 'additive' or 'multiplicative', not '" + t + "'");
}

// ---- model types -----------------------------------------------------------

struct ForecastingModel {
    std::unique_ptr<eng::OnlineModel> m;

    void update(nb::handle a, nb::handle b) {
        if (is_sequence(a) || is_sequence(b)) {
            if (!is_sequence(a) || !is_sequence(b))
                raise(PyExc_TypeError,
                      "update_model takes a time and a value, or a list of times and a list of values");
            F64View t = as_f64(a), y = as_f64(b);
            if (t.rows * t.cols != y.rows * y.cols) raise(PyExc_ValueError, "times and values differ in length");
            const std::size_t n = t.rows * t.cols;
            nb::gil_scoped_release unlock;
            for (std::size_t i = 0; i < n; ++i) m->update(t.data[i], y.data[i]);
            return;
        }
        m->update(as_double(a), as_double(b));
    }
};

struct ExogenousModel {
    std::unique_ptr<eng::Arimax> m;

    void update(nb::handle values, nb::handle rows) {
        if (!is_sequence(values) || !is_sequence(rows))
            raise(PyExc_TypeError,
                  "update_model of an exogenous model takes the list of values and the list of exogenous rows");
        F64View y = as_f64(values);
        const std::size_t n = y.rows * y.cols;
        std::size_t k = 0;
        F64View X;
        if (nb::len(rows) > 0) {
            X = as_f64(rows);
            if (X.ndim != 2 || X.rows != n)
                raise(PyExc_ValueError, "need one exogenous row (a list of numbers) per value");
            k = X.cols;
        }
        nb::gil_scoped_release unlock;
        m->train(y.data, k ? X.data : nullptr, n, k);
    }

    double ahead(long steps, nb::handle row) const {
        if (row.is_none()) return m->forecast_ahead(steps, nullptr, 0);
        F64View x = as_f64(row);
        const std::size_t k = x.rows * x.cols;
        if (k == 0 && m->n_exog() == 0) return m->forecast_ahead(steps, nullptr, 0);
        return m->forecast_ahead(steps, x.data, k);
    }
};

ForecastingModel* wrap(eng::OnlineModel* p) {
    auto* f = new ForecastingModel;
    f->m.reset(p);
    return f;
}

nb::object new_forecasting(eng::OnlineModel* p) {
    return nb::cast(wrap(p), nb::rv_policy::take_ownership);
}

nb::object new_exogenous(eng::ArimaxVariant v, nb::object disable_difference, nb::object difference_all_data,
                         nb::object diff_eta) {
    auto* e = new ExogenousModel;
    e->m.reset(new eng::Arimax(v, as_bool(disable_difference, false), as_bool(difference_all_data, false),
                               as_bool(diff_eta, true)));
    return nb::cast(e, nb::rv_policy::take_ownership);
}

// ---- factories -------------------------------------------------------------

nb::object hws(nb::object samples_per_season, nb::object initial_training_seasons, nb::object algorithm_type,
               nb::object compute_seasonality, nb::object error_history_length, nb::object use_full_error_history,
               nb::object is_season_length, nb::object number_of_samples) {
    (void)error_history_length;
    (void)use_full_error_history;
    const bool mult = multiplicative_type(algorithm_type);
    if (!number_of_samples.is_none()) {
        long n = as_long(number_of_samples, 0);
        if (as_bool(is_season_length, false))
            return new_forecasting(new eng::HoltWinters(0, int(checked_season(n, "a season length")), false, 0, mult));
        // a training size: the season given (1: none), or found in the data
        const int season = season_keyword(samples_per_season);
        if (season >= 1) return new_forecasting(new eng::HoltWinters(n, season >= 2 ? season : 0, false, season, mult));
        return new_forecasting(new eng::HoltWinters(n, 0, true, 0, mult));
    }
    long season = as_long(samples_per_season, 0);
    long seasons = std::max(as_long(initial_training_seasons, 2), 2L);
    if (season == 1) {
        // no season: Holt's linear or damped trend (or the level alone), trained on `seasons` values
        if (seasons > (1L << 53)) raise(PyExc_ValueError, "initial_training_seasons must be below 2**53");
        return new_forecasting(new eng::HoltWinters(seasons, 0, false, 0, mult));
    }
    checked_season(season, "samples_per_season");
    if (seasons > (1L << 53) / season)
        raise(PyExc_ValueError, "samples_per_season * initial_training_seasons must be below 2**53");
    const bool detect = as_bool(compute_seasonality, false);
    return new_forecasting(new eng::HoltWinters(season * seasons, int(season), detect, int(season), mult));
}

nb::object arima(nb::object error_horizon_length, nb::object use_full_error_history, nb::object force_model,
                 nb::object min_training_data, nb::object p_min, nb::object p_max, nb::object d, nb::object q_min,
                 nb::object q_max, nb::object samples_per_season) {
    (void)error_horizon_length;
    (void)use_full_error_history;
    return new_forecasting(new eng::Arima(as_long(min_training_data, -1), as_order(p_min, 0), as_order(p_max, 3),
                                          as_order(d, -1), as_order(q_min, 0), as_order(q_max, 3),
                                          as_bool(force_model, false), false, season_keyword(samples_per_season)));
}

nb::object arma(nb::object min_training_data, nb::object p_min, nb::object p_max, nb::object q_min, nb::object q_max) {
    return new_forecasting(new eng::Arima(as_long(min_training_data, -1), as_order(p_min, 0), as_order(p_max, 3), 0,
                                          as_order(q_min, 0), as_order(q_max, 3), false, true));
}

nb::object bats(nb::object training_sample_size, nb::object box_cox_transform, nb::object samples_per_season) {
    return new_forecasting(new eng::Bats(as_long(training_sample_size, -1), as_bool(box_cox_transform, true),
                                         season_keyword(samples_per_season)));
}

nb::object auto_(nb::object min_training_data, nb::object error_history_length, nb::object samples_per_season) {
    (void)error_history_length;
    return new_forecasting(new eng::AutoModel(as_long(min_training_data, -1), season_keyword(samples_per_season)));
}

#define VELORA_ARIMAX_FACTORY(fname, variant)                                                                 \
    nb::object fname(nb::object disable_difference, nb::object difference_all_data, nb::object diff_eta) {    \
        return new_exogenous(eng::ArimaxVariant::variant, disable_difference, difference_all_data, diff_eta); \
    }
VELORA_ARIMAX_FACTORY(arimax, Plain)
VELORA_ARIMAX_FACTORY(arimax_palr, Palr)
VELORA_ARIMAX_FACTORY(arimax_rsar, Rsar)
VELORA_ARIMAX_FACTORY(arimax_rar, Rar)
VELORA_ARIMAX_FACTORY(arimax_dmlr, Dmlr)

// ---- season selector -------------------------------------------------------

nb::object get_multi_season_length(nb::object self, nb::object max_num_seasons, nb::object X) {
    double delta = as_double(nb::getattr(self, "sub_season_percent_delta"));
    int k = as_order(max_num_seasons, 0);
    F64View x = as_f64(X);
    std::vector<int> s;
    {
        nb::gil_scoped_release unlock;
        s = eng::season_lengths(x.data, x.rows * x.cols, k, delta);
    }
    nb::list out;
    for (int v : s) out.append(nb::int_(v));
    return out;
}

}  // namespace

VELORA_MODULE(m) {
    nb::handle scope = m.ptr();
    nb::class_<ForecastingModel>(scope, "ForecastingModel", "Online forecasting model of the engine.")
        .def("update_model", &ForecastingModel::update, nb::arg("time_or_times"), nb::arg("value_or_values"),
             "Absorb one observation (time, value) or a whole series (times, values).")
        .def("is_initialized", [](const ForecastingModel& f) { return f.m->initialized(); })
        .def(
            "forecast_at", [](const ForecastingModel& f, double t) { return f.m->forecast_at(t); }, nb::arg("time"))
        .def(
            "forecast_ahead",
            [](const ForecastingModel& f, long steps, nb::handle) { return f.m->forecast_steps(steps); },
            nb::arg("steps"), nb::arg("exog_row") = nb::none())
        .def_prop_ro("last_time_updated", [](const ForecastingModel& f) { return f.m->last_time(); })
        .def_prop_ro("average_interval", [](const ForecastingModel& f) { return f.m->average_interval(); })
        .def("reset_model", [](ForecastingModel& f) { f.m->reset(); })
        .def("__getstate__", [](const ForecastingModel& f) { return to_bytes(f.m->save()); })
        .def("__setstate__", [](ForecastingModel& f, nb::handle state) {
            auto v = from_bytes(state);
            auto p = eng::OnlineModel::load(v.data(), v.size());
            new (&f) ForecastingModel();
            f.m = std::move(p);
        });
    nb::class_<ExogenousModel>(scope, "ExogenousModel", "Regression with ARIMA errors.")
        .def("update_model", &ExogenousModel::update, nb::arg("values"), nb::arg("exogenous_rows"),
             "Train on a series and its exogenous rows.")
        .def("is_initialized", [](const ExogenousModel& e) { return e.m->initialized(); })
        .def("forecast_ahead", &ExogenousModel::ahead, nb::arg("steps"), nb::arg("exog_row") = nb::none())
        .def(
            "forecast_at",
            [](const ExogenousModel& e, double t) {
                if (std::isnan(t)) throw std::invalid_argument("forecast time is not a number");
                return e.m->forecast_ahead(eng::checked_horizon(t - (double(e.m->count()) - 1.0)), nullptr, 0);
            },
            nb::arg("time"))
        .def_prop_ro("last_time_updated",
                     [](const ExogenousModel& e) { return e.m->initialized() ? double(e.m->count()) - 1.0 : -1.0; })
        .def_prop_ro("average_interval", [](const ExogenousModel&) { return 1.0; })
        .def("reset_model", [](ExogenousModel& e) { e.m->reset(); })
        .def("__getstate__", [](const ExogenousModel& e) { return to_bytes(e.m->save()); })
        .def("__setstate__", [](ExogenousModel& e, nb::handle state) {
            auto v = from_bytes(state);
            auto p = std::make_unique<eng::Arimax>(eng::ArimaxVariant::Plain, false, false, true);
            eng::Reader r{v.data(), v.size()};
            p->load(r);
            new (&e) ExogenousModel();
            e.m = std::move(p);
        });

    m.def("hws", hws,
          {kwonly("samples_per_season") = none(), kwonly("initial_training_seasons") = none(),
           kwonly("algorithm_type") = "additive", kwonly("compute_seasonality") = false,
           kwonly("error_history_length") = none(), kwonly("use_full_error_history") = none(),
           kwonly("is_season_length") = none(), kwonly("number_of_samples") = none()},
          "Holt-Winters model (additive or multiplicative), weights and initial states by maximum likelihood.");
    m.def("arima", arima,
          {kwonly("error_horizon_length") = none(), kwonly("use_full_error_history") = none(),
           kwonly("force_model") = false, kwonly("min_training_data") = -1, kwonly("p_min") = 0, kwonly("p_max") = 3,
           kwonly("d") = -1, kwonly("q_min") = 0, kwonly("q_max") = 3, kwonly("samples_per_season") = none()},
          "Seasonal ARIMA model, orders by AICc, coefficients by maximum likelihood.");
    m.def("arma", arma,
          {kwonly("min_training_data") = -1, kwonly("p_min") = 0, kwonly("p_max") = 3, kwonly("q_min") = 0,
           kwonly("q_max") = 3},
          "ARMA model, orders by AICc, coefficients by maximum likelihood.");
    m.def("bats", bats,
          {kwonly("training_sample_size") = -1, kwonly("box_cox_transform") = true,
           kwonly("samples_per_season") = none()},
          "BATS model: Box-Cox, (damped) trend, seasons, ARMA errors, estimated jointly.");
    m.def("auto", auto_,
          {kwonly("min_training_data") = -1, kwonly("error_history_length") = none(),
           kwonly("samples_per_season") = none()},
          "Median forecast of exponential smoothing, ARIMA and the Theta method fitted to the same data.");
    const char* xdoc = "Regression on the exogenous columns with ARIMA errors.";
    Params xp = {kwonly("disable_difference") = false, kwonly("difference_all_data") = false,
                 kwonly("diff_eta") = true};
    m.def("arimax", arimax, xp, xdoc);
    m.def("arimax_palr", arimax_palr, xp, "Regression with the lagged target as extra regressor and ARIMA errors.");
    m.def("arimax_rsar", arimax_rsar, xp, "Regression with seasonal AR and ARMA errors.");
    m.def("arimax_rar", arimax_rar, xp, "Robust (Huber) regression with ARIMA errors.");
    m.def("arimax_dmlr", arimax_dmlr, xp, "Regression on current and lagged exogenous values with ARIMA errors.");

    Class(m, "season_selector", {}, "Finds the season lengths of a series.")
        .def_init({"self", arg("sub_season_percent_delta") = 0.0})
        .def("get_multi_season_length", get_multi_season_length, {"self", "max_num_seasons", "X"},
             "Season lengths of X, strongest first (at most max_num_seasons; possibly none).")
        .finish();

    qivo_knn::register_windowed_knn(m);
}
