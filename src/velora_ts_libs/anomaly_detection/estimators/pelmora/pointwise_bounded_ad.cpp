// Pointwise bounded anomaly detector: one forecasting model of the engine per
// target column forecasts every new value one step ahead; the value is an
// anomaly when it falls outside the band forecast +- z * sigma, sigma the spread
// of the model's recent one-step errors and z the normal quantile of the
// confidence interval. Rows are labelled by majority vote of their targets.
#include "pointwise_bounded_params.h"
#include "support/fitted.h"

#include <cmath>
#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;
using velora::pointwise_bounded::kParams;

namespace {

nb::object utils() {
    return global("PelMoraADUtils");
}
nb::object engine() {
    return global("forecasters");
}
// -1 is the "not given" value of several parameters: for the targets it means all columns but the
// time column, for the features no exogenous columns, and for the time column none.
bool is_minus1(nb::handle v) {
    return eq(v, nb::int_(-1));
}
void pb_init(nb::object self, nb::object confidence_interval, nb::object algorithm, nb::object algorithm_type,
             nb::object ts_icol_loc, nb::object log_transform, nb::object lookback_win,
             nb::object target_column_indices, nb::object feature_column_indices, nb::object error_history_length,
             nb::object use_full_error_history, nb::object error_horizon_length, nb::object max_anomaly_count,
             nb::object update_with_anomaly, nb::object run_mode, nb::dict kwargs) {
    // The order must match kParams entry by entry, because the loop below pairs the two by index.
    // Adding a parameter means changing this array, kParams, the signature and the loop bound of
    // 14 together.
    nb::object values[] = {confidence_interval,   algorithm,
                           algorithm_type,        ts_icol_loc,
                           log_transform,         lookback_win,
                           target_column_indices, feature_column_indices,
                           error_history_length,  use_full_error_history,
                           error_horizon_length,  max_anomaly_count,
                           update_with_anomaly,   run_mode};
    // Values are stored as received, without checks or conversion, as scikit-learn's get_params
    // and clone expect of a constructor. Interpretation waits until fit and predict.
    for (std::size_t i = 0; i < 14; ++i) nb::setattr(self, kParams[i], values[i]);
    nb::setattr(self, "all_args", kwargs);
}

std::string algorithm_of(nb::object self) {
    return nb::cast<std::string>(nb::str(nb::object(self.attr("algorithm"))).attr("lower")());
}

bool exogenous(const std::string& alg) {
    // True when the name starts with "arimax": rfind from position 0 can match only there. "arima"
    // is shorter and gives false, so it takes the streaming path.
    return alg.rfind("arimax", 0) == 0;
}

/// A new engine model that starts forecasting after `warmup` values.
nb::object new_model(nb::object self, long warmup) {
    // The name is compared in lower case, so "HW" and "hw" pick the same model.
    const std::string alg = algorithm_of(self);
    nb::object f = engine();
    if (alg == "hw") {
        nb::object type = self.attr("algorithm_type");
        return f.attr("hws")("number_of_samples"_a = warmup, "is_season_length"_a = false,
                             "algorithm_type"_a = type.is_none() ? nb::object(nb::str("additive")) : type);
    }
    if (alg == "arima")
        return f.attr("arima")("min_training_data"_a = warmup,
                               "error_horizon_length"_a = self.attr("error_horizon_length"),
                               "use_full_error_history"_a = self.attr("use_full_error_history"));
    if (alg == "arma") return f.attr("arma")("min_training_data"_a = warmup);
    if (alg == "bats") return f.attr("bats")("training_sample_size"_a = warmup);
    if (alg == "autoforecaster") return f.attr("auto")("min_training_data"_a = warmup);
    // The whole algorithm name serves as the name of the engine's factory, so the variants need no
    // list here. warmup is not passed, since pb_fit trains these models in blocks instead of value
    // by value.
    if (exogenous(alg)) return f.attr(alg.c_str())();
    raise(PyExc_ValueError, "unknown algorithm '" + alg + "'");
}

/// Column positions of the targets (every non-time column for -1).
nb::list target_positions(nb::object self, long ncols, nb::object ts_col) {
    nb::object targets = self.attr("target_column_indices");
    nb::list out;
    // With 4 columns and time column 0, -1 expands to [1, 2, 3]. Explicit targets are sorted, and
    // this order is what models_ and errors_ are indexed by later.
    if (is_minus1(targets)) {
        for (long c = 0; c < ncols; ++c)
            if (!eq(nb::int_(c), ts_col)) out.append(nb::int_(c));
    } else {
        out = nb::list(global("sorted")(targets));
    }
    return out;
}

nb::object time_column(nb::object self) {
    nb::object loc = self.attr("ts_icol_loc");
    // Both -1 and an empty list mean that there is no time column, reported as -1. Otherwise the
    // first entry counts. The -1 test comes first because an integer has no length.
    if (is_minus1(loc) || nb::len(loc) == 0) return nb::int_(-1);
    return loc[nb::int_(0)];
}

/// The standard deviation of the errors the band uses: all of them, or the most recent.
double spread(nb::object self, const std::vector<double>& errors) {
    std::size_t keep = errors.size();
    if (!truthy(self.attr("use_full_error_history"))) {
        // The window is at least 30 errors: error_history_length=10 still uses 30, and with 50
        // errors collected the last 30 count. A shorter history is used whole.
        const long h = std::max(nb::cast<long>(global("int")(self.attr("error_history_length"))), 30L);
        keep = std::min(keep, std::size_t(h));
    }
    // One error has no spread. NaN makes the test sigma > 0 false in stream, so such a value is
    // labelled normal.
    if (keep < 2) return NAN;
    double mean = 0.0, var = 0.0;
    for (std::size_t i = errors.size() - keep; i < errors.size(); ++i) mean += errors[i];
    mean /= double(keep);
    for (std::size_t i = errors.size() - keep; i < errors.size(); ++i) var += (errors[i] - mean) * (errors[i] - mean);
    // Divides by the count, not the count minus one: errors 1 and 3 have mean 2 and give sqrt((1 +
    // 1) / 2) = 1.
    return std::sqrt(var / double(keep));
}

nb::object errors_to_list(const std::vector<double>& e) {
    nb::list l;
    for (double v : e) l.append(v);
    return l;
}

std::vector<double> list_to_errors(nb::handle l) {
    std::vector<double> e;
    for (nb::handle v : l) e.push_back(nb::cast<double>(v));
    return e;
}

nb::object transformed(nb::object self, nb::object values) {
    // Follows the decision pb_fit recorded in log_transformed_, not the log_transform parameter,
    // so new rows are on the same scale as the training rows. Errors, sigma and the band are then
    // in log units too.
    if (truthy(global("getattr")(self, "log_transformed_", false))) return global("np").attr("log1p")(values);
    return values;
}

nb::object pb_fit(nb::object self, nb::object X, nb::object y, nb::object _reset_model, nb::dict fit_params) {
    (void)y, (void)_reset_model, (void)fit_params;
    X = global("np").attr("asarray")(X);
    const long rows = nb::cast<long>(X.attr("shape")[0]), ncols = nb::cast<long>(X.attr("shape")[1]);
    set_n_features(self, X);
    nb::object ts_col = time_column(self);
    // Checked before any row is read, so that a bad position gives this message instead of an
    // indexing error. Valid positions run from 0 to ncols - 1.
    if (!is_minus1(ts_col) && (lt(ts_col, nb::int_(0)) || !lt(ts_col, nb::int_(ncols))))
        raise(PyExc_RuntimeError, "Time stamp column out of range.");
    nb::list stamps;
    nb::object convert = utils().attr("get_unixtimestamp");
    for (long r = 0; r < rows; ++r)
        stamps.append(is_minus1(ts_col) ? nb::object(nb::int_(r)) : convert(X[nb::make_tuple(r, ts_col)]));
    nb::setattr(self, "_timestamps", stamps);
    nb::object features = self.attr("feature_column_indices"), targets = self.attr("target_column_indices");
    nb::list exog;
    // Targets are removed from the features, since a column must not help to predict itself:
    // features [1, 2, 3] and targets [1] leave [2, 3]. If either parameter is -1, the list stays
    // empty.
    if (!is_minus1(features) && !is_minus1(targets))
        exog = nb::list(global("sorted")(global("set")(features) - global("set")(targets)));
    nb::setattr(self, "exog_column_indices", exog);
    nb::list positions = target_positions(self, ncols, ts_col);
    nb::setattr(self, "target_positions_", positions);

    nb::list series;
    for (nb::handle c : positions)
        series.append(
            global("np").attr("asarray")(X[nb::make_tuple(all_rows(), c)], "dtype"_a = global("np").attr("float64")));
    // The transform is used for all targets or for none. One value of -1 or less in any target
    // switches it off, because log1p has no finite result there. NaN compares false and does not
    // switch it off.
    bool logged = false;
    if (truthy(self.attr("log_transform"))) {
        logged = true;
        for (nb::handle s : series)
            logged = logged && !truthy(global("np").attr("any")(less_equal(s, nb::float_(-1.0))));
    }
    nb::setattr(self, "log_transformed_", nb::bool_(logged));

    const std::string alg = algorithm_of(self);
    // Half of the rows, but at least 4, go by before forecasts start: 100 rows give 50, 6 rows
    // give 4. The remaining rows supply the errors from which sigma is computed.
    const long warmup = std::max(rows / 2, 4L);
    nb::list models, errors;
    for (nb::handle s0 : series) {
        nb::object s = transformed(self, nb::borrow(s0));
        nb::object model = new_model(self, warmup);
        std::vector<double> err;
        F64View v = as_f64(s);
        if (exogenous(alg)) {
            // Train on the first part, take the errors of forecasts over the rest, retrain on all.
            nb::object rows_x = exog.size() ? self.attr("_get_exogenous_matrix")(X, exog, ts_col)
                                            : global("np").attr("zeros")(nb::make_tuple(rows, 0));
            // Three quarters of the rows, at least 4: with 100 rows the model trains on 0 to 74
            // and is tested on 75 to 99.
            const long cut = std::max(rows * 3 / 4, 4L);
            model.attr("update_model")(s[nb::slice(none(), nb::int_(cut), none())],
                                       rows_x[nb::slice(none(), nb::int_(cut), none())].attr("tolist")());
            // The model is not updated inside this loop, so the horizon grows with i: row 75 is 1
            // step ahead of cut 75, row 76 is 2 steps ahead.
            for (long i = cut; i < rows; ++i) {
                nb::object f = model.attr("forecast_ahead")(i - cut + 1, rows_x[nb::int_(i)]);
                err.push_back(v.data[i] - nb::cast<double>(f));
            }
            // The errors are collected by now, so the model is cleared and trained on all rows.
            // Its horizon then counts from the last training row, which is what stream assumes
            // when it asks for r + 1.
            model.attr("reset_model")();
            model.attr("update_model")(s, rows_x.attr("tolist")());
        } else {
            for (long i = 0; i < rows; ++i) {
                // The forecast must be taken before the update below, otherwise the model would
                // already know the value and the errors would come out too small. Values that are
                // not finite add no error, as one NaN would spoil the mean and variance.
                if (truthy(model.attr("is_initialized")()) && std::isfinite(v.data[i]))
                    err.push_back(v.data[i] - nb::cast<double>(model.attr("forecast_at")(stamps[i])));
                model.attr("update_model")(stamps[i], v.data[i]);
            }
        }
        // A model that never got past its warm-up cannot forecast, so fit fails here and not at
        // the first predict.
        if (!truthy(model.attr("is_initialized")()))
            raise(PyExc_ValueError, "too few training rows for the '" + alg + "' model");
        models.append(model);
        errors.append(errors_to_list(err));
    }
    nb::setattr(self, "models_", models);
    nb::setattr(self, "errors_", errors);
    // Set last, so a first fit that raises on the way leaves the estimator unfitted for
    // check_is_fitted in stream.
    nb::setattr(self, "is_fitted_", nb::bool_(true));
    return self;
}

/// Streams the rows of X through copies of the models: per row and target the
/// deviation from the forecast in units of sigma (NaN without a spread), and the label.
void stream(nb::object self, nb::object X, std::vector<std::vector<double>>& dev, std::vector<std::vector<int>>& lab) {
    // Shared by pb_predict and pb_anomaly_score, so labels and scores come from the same pass.
    // Both outputs are indexed [row][target], with targets in the order of target_positions_.
    global("check_is_fitted")(self, "is_fitted_");
    if (X.is_none() || eq(X.attr("shape")[0], nb::int_(0))) raise(PyExc_ValueError, "X Cannot be None");
    X = global("np").attr("asarray")(X);
    check_n_features(self, X);  // the targets and the time column are positions of the fitted width
    const long rows = nb::cast<long>(X.attr("shape")[0]);
    nb::object ts_col = time_column(self);
    nb::list stamps;
    nb::object start = utils().attr("get_last_updated")(self), step = utils().attr("get_train_interval")(self);
    for (long r = 0; r < rows; ++r) {
        if (is_minus1(ts_col)) {
            // Stepping before appending puts the first new row one interval after the last update:
            // last stamp 99 and step 1 give 100, 101 and so on.
            start = start + step;
            stamps.append(start);
        } else {
            stamps.append(utils().attr("get_unixtimestamp")(X[nb::make_tuple(r, ts_col)]));
        }
    }
    const std::string alg = algorithm_of(self);
    const double conf = nb::cast<double>(global("float")(self.attr("confidence_interval")));
    // Half of the confidence lies on each side of the forecast, so 0.95 asks for the quantile at
    // 0.5 + 0.475 = 0.975, about 1.96.
    const double z = nb::cast<double>(global("norm").attr("ppf")(0.5 + conf / 2.0));
    const long max_count = nb::cast<long>(global("int")(self.attr("max_anomaly_count")));
    const bool learn_anomalies = truthy(self.attr("update_with_anomaly"));
    nb::list positions(nb::object(self.attr("target_positions_")));
    // The loop below updates the models as it goes. Working on copies leaves models_ as fitted, so
    // repeated calls with the same X start from the same state.
    nb::object models = utils().attr("get_models_copy")(self.attr("models_"));
    nb::object exog = self.attr("exog_column_indices");
    nb::object rows_x = exogenous(alg) && nb::len(exog) ? self.attr("_get_exogenous_matrix")(X, exog, ts_col)
                                                        : global("np").attr("zeros")(nb::make_tuple(rows, 0));
    const std::size_t T = nb::len(positions);
    dev.assign(std::size_t(rows), std::vector<double>(T, NAN));
    lab.assign(std::size_t(rows), std::vector<int>(T, 1));
    for (std::size_t t = 0; t < T; ++t) {
        nb::object model = models[nb::int_(t)];
        // A local copy as well: errors added for new rows last for this call and do not reach
        // errors_.
        std::vector<double> err = list_to_errors(self.attr("errors_")[nb::int_(t)]);
        F64View v = as_f64(transformed(self, global("np").attr("asarray")(X[nb::make_tuple(all_rows(), positions[t])],
                                                                          "dtype"_a = global("np").attr("float64"))));
        long consecutive = 0;
        for (long r = 0; r < rows; ++r) {
            const double value = v.data[r];
            // Arimax models are not updated with new rows, so row r is r + 1 steps past the
            // training data. The other models have seen the rows before r and forecast its time
            // stamp.
            const double f = exogenous(alg) ? nb::cast<double>(model.attr("forecast_ahead")(r + 1, rows_x[nb::int_(r)]))
                                            : nb::cast<double>(model.attr("forecast_at")(stamps[r]));
            // Computed anew for each row, because accepted rows add to err and can move the
            // window. The error of the current row is not in it yet.
            const double sigma = spread(self, err);
            const double d = value - f;
            // If sigma is zero or NaN there is no scale to measure by, so the deviation is NaN and
            // the label remains 1. The comparison with sigma > 0 covers both cases.
            dev[r][t] = sigma > 0.0 ? std::fabs(d) / sigma : NAN;
            bool anomaly = std::isfinite(value) && sigma > 0.0 && std::fabs(d) > z * sigma;
            // With max_anomaly_count=3, the first three outliers of a run are labelled -1 and the
            // fourth is accepted. That resets the counter, and below the fourth value itself is
            // learned, whatever update_with_anomaly says. A limit of 0 turns this off.
            if (anomaly && max_count > 0 && consecutive >= max_count)
                anomaly = false;  // a lasting change: the new level is accepted
            consecutive = anomaly ? consecutive + 1 : 0;
            lab[r][t] = anomaly ? -1 : 1;
            if (!exogenous(alg)) {
                // For a rejected anomaly the model is fed its own forecast, so it moves on in time
                // without being pulled towards the outlier.
                const double learned = anomaly && !learn_anomalies ? f : value;
                model.attr("update_model")(stamps[r], learned);
                // The error of a rejected anomaly is left out as well; otherwise one large outlier
                // would widen the band and hide the next ones.
                if (std::isfinite(value) && (!anomaly || learn_anomalies)) err.push_back(d);
            }
        }
    }
}

nb::object pb_predict(nb::object self, nb::object X) {
    std::vector<std::vector<double>> dev;
    std::vector<std::vector<int>> lab;
    stream(self, X, dev, lab);
    nb::list votes;
    nb::object vote = utils().attr("majority_vote");
    // One vote per row over the labels of its targets. With a single target the vote has just that
    // one label to go by.
    for (const auto& row : lab) {
        nb::list labels;
        for (int l : row) labels.append(l);
        votes.append(vote(labels));
    }
    return global("np").attr("asarray")(votes);
}

nb::object pb_anomaly_score(nb::object self, nb::object X, nb::dict) {
    std::vector<std::vector<double>> dev;
    std::vector<std::vector<int>> lab;
    stream(self, X, dev, lab);
    double* p;
    nb::object out = empty_f64(dev.size(), &p);
    for (std::size_t r = 0; r < dev.size(); ++r) {
        double m = NAN;
        // Takes the maximum while ignoring NaN: deviations NaN, 2.5 and 1.0 give 2.5. The isnan(m)
        // test lets the first real number replace the initial NaN, and a row without any usable
        // sigma stays NaN.
        for (double d : dev[r])
            if (!std::isnan(d) && (std::isnan(m) || d > m)) m = d;
        p[r] = m;
    }
    return out;
}

nb::object pb_pipeline_name(nb::object) {
    return nb::str("PointwiseBounded");
}
nb::object pb_model_params(nb::object self) {
    // Replaces the base class's version, which returns get_params: here the named parameters are
    // left out.
    return self.attr("all_args");
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("scipy.stats", {"norm"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.anomaly_detection.estimators.api.base", {"TSADEstimator"});
    m.import_from("velora_ts_libs.anomaly_detection.estimators.constants", {"RUNMODE_TEST"});
    m.import_from("velora_ts_libs.anomaly_detection.estimators.utils.pm_ad_utils", {"PelMoraADUtils"});
    m.import_from("velora_ts_libs.deps.qivo", {"forecasters"});

    // The imports above must come first: the base class is looked up here, while np, norm,
    // check_is_fitted, PelMoraADUtils and forecasters are looked up by name when the methods run.
    Class(m, "PointwiseBoundedAnomalyDetector", {global("TSADEstimator")},
          "Anomaly detector that bounds every new value by a forecast band.\n\n"
          "Per target column an engine model (algorithm: hw, arima, bats, autoforecaster or an\n"
          "arimax variant with the exogenous feature columns) forecasts each value one step ahead;\n"
          "the value is an anomaly outside forecast +- z * sigma, z the normal quantile of\n"
          "confidence_interval and sigma the spread of the recent one-step errors (all of them with\n"
          "use_full_error_history). update_with_anomaly=False feeds the forecast instead of an\n"
          "anomalous value to the model; max_anomaly_count > 0 accepts a run of more anomalies as a\n"
          "new level. Rows are labelled 1 (normal) or -1 (anomaly) by majority vote of the targets.")
        .def("__init__", pb_init, pointwise_bounded::init_params())
        .def("fit", pb_fit, pointwise_bounded::fit_params(),
             "Train one engine model per target column of X and collect its one-step errors; returns self.")
        .def("predict", pb_predict, {"self", arg("X") = none()},
             "Labels of the rows of X (1 normal, -1 anomaly), following on the training rows.")
        .def("anomaly_score", pb_anomaly_score, {"self", arg("X") = none(), varkw("predict_params")},
             "Per row the largest distance of a target from its forecast, in units of sigma.")
        .def("get_pipeline_name", pb_pipeline_name, {"self"}, "The text 'PointwiseBounded'.")
        .def("get_model_params", pb_model_params, {"self"}, "The extra keywords given to the constructor.")
        .finish();
}
