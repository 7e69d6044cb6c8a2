// Pointwise bounded anomaly detection over the engine's forecasting models: every value
// is compared with the one-step forecast made before it; a value outside the band of
// `confidence_interval` around the forecast (from the spread of the training errors) is
// anomalous.
#include "support/velora.h"

#include <cmath>
#include <vector>

using namespace velora;
using namespace nb::literals;

/// A new engine model for the detector's algorithm.
static nb::object new_model(nb::object self) {
    nb::object engine = global("forecasters");
    nb::object algorithm = self.attr("algorithm");
    // Only Holt-Winters takes settings from the detector; the other algorithms ignore
    // samples_per_season and algorithm_type.
    if (eq(algorithm, nb::str("hw")))
        return engine.attr("hws")("samples_per_season"_a = self.attr("samples_per_season"),
                                  "algorithm_type"_a = self.attr("algorithm_type"));
    if (eq(algorithm, nb::str("arima"))) return engine.attr("arima")();
    if (eq(algorithm, nb::str("bats"))) return engine.attr("bats")();
    if (eq(algorithm, nb::str("auto"))) return engine.attr("auto")();
    // The name is checked when fit() builds a model, so a wrong one is reported there.
    raise(PyExc_ValueError,
          "algorithm must be one of 'hw', 'arima', 'bats', 'auto', not " + nb::cast<std::string>(nb::repr(algorithm)));
}

/// The value columns and the time stamps of X (row numbers without a time column).
static nb::object columns_and_times(nb::object self, nb::object X) {
    nb::object np = global("np");
    // NaN and infinite values are let through on purpose: stream() steps over them when the models
    // learn.
    nb::object x = global("check_array")(X, "dtype"_a = np.attr("float64"), "ensure_all_finite"_a = false);
    long d = nb::cast<long>(x.attr("shape")[1]);
    long ts = nb::cast<long>(self.attr("ts_icol_loc"));
    nb::object cols = self.attr("feature_column_indices");
    nb::list chosen;
    if (cols.is_none() || (nb::isinstance<nb::int_>(cols) && nb::cast<long>(cols) == -1)) {
        // With three columns and time column 0 this picks [1, 2]; with -1 no index matches, so all
        // three are picked.
        for (long j = 0; j < d; ++j)
            if (j != ts) chosen.append(j);
    } else {
        // An explicit list is taken as given, in its order; the time column is not removed from
        // it.
        for (nb::handle c : cols) chosen.append(c);
    }
    nb::object all = all_rows();
    nb::object times = ts >= 0 ? x[nb::make_tuple(all, nb::int_(ts))]
                               : np.attr("arange")(x.attr("shape")[0], "dtype"_a = np.attr("float64"));
    // Indexing with a list keeps the result two-dimensional even for a single column, which fit()
    // relies on when it reads shape[1].
    return nb::make_tuple(x[nb::make_tuple(all, chosen)], times);
}

/// Streams the rows through one model per column: the one-step residuals (NaN while a model
/// is not initialised), the models learning every value.
static nb::object stream(nb::list models, nb::object values, nb::object times) {
    nb::object np = global("np");
    F64View v = as_f64(values), t = as_f64(times);
    double* out;
    nb::object residuals = empty_f64(v.rows, v.cols, &out);
    for (std::size_t j = 0; j < v.cols; ++j) {
        nb::object model = models[j];
        // Rows go to the model in the order given, without sorting by time.
        for (std::size_t i = 0; i < v.rows; ++i) {
            double value = v.data[i * v.cols + j];
            double r = NAN;
            // The forecast must come before update_model() below; otherwise the model would
            // already have seen the value it is judged by.
            if (truthy(model.attr("is_initialized")()))
                r = value - nb::cast<double>(model.attr("forecast_at")(t.data[i]));
            out[i * v.cols + j] = r;
            // A NaN or infinite value is not learned, so it cannot spoil the forecasts of later
            // rows.
            if (std::isfinite(value)) model.attr("update_model")(t.data[i], value);
        }
    }
    return residuals;
}

static nb::object pb_fit(nb::object self, nb::object X, nb::object) {
    nb::object np = global("np");
    nb::object ct = columns_and_times(self, X);
    nb::list models;
    long d = nb::cast<long>(ct[0].attr("shape")[1]);
    // Every fit starts from new models, so nothing learned in an earlier fit carries over.
    for (long j = 0; j < d; ++j) models.append(new_model(self));
    nb::object residuals = stream(models, ct[0], ct[1]);
    // One spread per column, skipping the NaN rows from before the model could forecast. It is
    // measured around the mean residual, not around 0.
    nb::object sigma = np.attr("nanstd")(residuals, "axis"_a = 0);
    // A spread that is zero or not finite becomes 1, which avoids dividing by zero and leaves that
    // column's residuals in their own units: [0.5, 0, NaN] becomes [0.5, 1, 1].
    sigma = np.attr("where")(np.attr("isfinite")(sigma) & greater(sigma, nb::int_(0)), sigma, 1.0);
    nb::setattr(self, "models_", models);
    nb::setattr(self, "sigma_", sigma);
    return self;
}

/// |residual| / sigma of every value of X, continuing from the fitted models (which are
/// copied, so scoring leaves the detector as fitted).
static nb::object normalised_residuals(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "models_");
    nb::object np = global("np");
    nb::object pickle = global("pickle");
    nb::list copies;
    // Each call starts from the state at the end of fit(), so successive calls do not continue
    // from one another.
    for (nb::handle m : self.attr("models_")) copies.append(pickle.attr("loads")(pickle.attr("dumps")(m)));
    nb::object ct = columns_and_times(self, X);
    // The copies learn the rows of X as they go, so a forecast also reflects the earlier rows of
    // the same X.
    nb::object residuals = stream(copies, ct[0], ct[1]);
    // The spreads are matched to columns by position, so X needs the same column layout as in
    // fit(). A residual of -3 with spread 1.5 gives 2.
    return np.attr("abs")(residuals) / self.attr("sigma_");
}

static nb::object pb_anomaly_score(nb::object self, nb::object X) {
    nb::object np = global("np");
    nb::object z = normalised_residuals(self, X);
    // The largest deviation over the columns; 0 before the models can forecast.
    return np.attr("nan_to_num")(np.attr("nanmax")(np.attr("where")(np.attr("isnan")(z), 0.0, z), "axis"_a = 1));
}

static nb::object pb_predict(nb::object self, nb::object X) {
    nb::object np = global("np");
    // Read at each call, so a changed confidence_interval takes effect without refitting, unlike a
    // changed algorithm.
    double conf = nb::cast<double>(self.attr("confidence_interval"));
    // The band is two-sided, so half of the excluded share lies in each tail: 0.95 gives the 0.975
    // quantile of the normal distribution, about 1.96.
    double bound = nb::cast<double>(global("norm").attr("ppf")(0.5 + conf / 2));
    nb::object scores = pb_anomaly_score(self, X);
    // A score equal to the bound is still normal, and rows without a forecast score 0 and so come
    // out as 1.
    return np.attr("where")(greater(scores, nb::float_(bound)), -1, 1);
}

// The imports provide the names that the functions above look up through global(), so both must
// change together. anomaly_score and decision_function share one function, in which higher means
// more anomalous.
VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("pickle");
    m.import_from("scipy.stats", {"norm"});
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("sklearn.utils.validation", {"check_array", "check_is_fitted"});
    m.import_from("velora_ts_libs.deps.qivo", {"forecasters"});
    Class(m, "PointwiseBoundedAnomalyDetector", {global("BaseEstimator")},
          "Anomaly detector bounding every value by the engine's one-step forecast.\n\n"
          "Parameters\n----------\n"
          "algorithm : {'hw', 'arima', 'bats', 'auto'}\n    Engine forecasting model, one per value column.\n"
          "algorithm_type : {'additive', 'multiplicative'}\n    Holt-Winters variant.\n"
          "confidence_interval : float\n    Share of normal values inside the band (0.95: about 2 deviations).\n"
          "ts_icol_loc : int\n    Time column (-1: rows are equally spaced).\n"
          "feature_column_indices : list of int or -1\n    Value columns (-1: every column but the time column).\n"
          "samples_per_season : int or None\n    Season length of the Holt-Winters model (None: found by the engine).")
        .def_init({"self", arg("algorithm") = "hw", arg("algorithm_type") = "additive",
                   arg("confidence_interval") = 0.95, arg("ts_icol_loc") = -1, arg("feature_column_indices") = -1,
                   arg("samples_per_season") = none()})
        .def("fit", pb_fit, {"self", "X", arg("y") = none()},
             "Stream the training rows through one engine model per column; returns self.")
        .def("anomaly_score", pb_anomaly_score, {"self", "X"},
             "Largest |value - forecast| / training deviation over the columns, per row of X.")
        .def("decision_function", pb_anomaly_score, {"self", "X"}, "Same as anomaly_score.")
        .def("predict", pb_predict, {"self", "X"}, "-1 for rows outside the band, 1 otherwise.")
        .finish();
}
