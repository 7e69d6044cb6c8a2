// Prediction-based anomaly detection: a forecaster whose anomaly score of a window
// is how far its forecast misses, measured against the misses on the training data.
#include "support/forecast_windows.h"
#include "support/velora.h"
#include "support/keep.h"

using namespace velora;
using namespace nb::literals;

// Standardises a window's mean absolute forecast miss with the mean and standard deviation of the
// training misses. Fitting runs the inherited forecaster first, then predicts the training windows
// and stores the two statistics on the instance. Scoring reads both, so it has to come after
// fitting. Both paths first line the true targets up with the forecasts row by row, then share one
// error function. The class handle is filled at module initialisation and lets fitting name its
// own class when it calls the base.
static nb::handle PredADClass;

namespace {

/// Mean absolute miss of every window: one value per row of truth and forecasts.
nb::object window_errors(nb::object truth, nb::object forecast) {
    nb::object np = global("np");
    // Both sides become float64 before the subtraction. Their shapes must already agree, since
    // numpy would otherwise broadcast them or raise.
    nb::object miss = np.attr("abs")(np.attr("asarray")(truth, "dtype"_a = np.attr("float64")) -
                                     np.attr("asarray")(forecast, "dtype"_a = np.attr("float64")));
    // Everything after the first axis is flattened, so horizon steps and target columns weigh
    // equally: a miss of shape (5, 3, 2) gives 5 means over 6 values each.
    return miss.attr("reshape")(miss.attr("shape")[0], -1).attr("mean")("axis"_a = 1);
}

nb::object targets_of(nb::object self, nb::object X) {
    return sliding_window_targets(X, self.attr("target_columns"), self.attr("pred_win"));
}

nb::object from_row(nb::object rows, nb::object start) {
    return rows[nb::slice(start, none(), none())];
}

}  // namespace

static nb::object predad_fit(nb::object self, nb::object X, nb::object y) {
    // The lookup starts from PredADClass rather than from the type of self, so an instance of a
    // subclass still reaches the forecaster's fit instead of coming back here.
    super_(PredADClass, self).attr("fit")(X, y);
    // The training misses: every window of the training data alone, as it was learned.
    nb::object Xc = self.attr("_check_X")(X);
    // With a largest look-back of 8, target rows 0 to 7 are dropped, leaving the rows that the
    // training forecasts are compared with.
    nb::object truth = from_row(targets_of(self, Xc), global("get_max_lookback")(self.attr("lookback_win")));
    nb::object errors = window_errors(truth, self.attr("predict")(Xc, "prediction_type"_a = "training"));
    nb::setattr(self, "train_error_mean_", errors.attr("mean")());
    nb::setattr(self, "train_error_std_", errors.attr("std")());
    return self;
}

static nb::object predad_anomaly_score(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "train_error_mean_");
    X = self.attr("_check_X")(X);
    nb::object truth = targets_of(self, X);
    // Without stored history the first look-back rows are cut, as in fit; with it every target row
    // stays and is compared with the sliding forecasts.
    if (!truthy(self.attr("store_lookback_history")))
        truth = from_row(truth, global("get_max_lookback")(self.attr("lookback_win")));
    nb::object errors = window_errors(truth, self.attr("predict")(X, "prediction_type"_a = "sliding"));
    nb::object scale = self.attr("train_error_std_");
    // A zero or NaN deviation is replaced by 1, which avoids dividing by zero and leaves the plain
    // distance from the mean. Otherwise a miss of 3.5 with mean 2 and deviation 0.5 scores 3.
    if (!lt(nb::float_(0.0), scale)) scale = nb::float_(1.0);
    return (errors - self.attr("train_error_mean_")) / scale;
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.pipeline._forecaster", {"Forecaster"});
    m.import_from("velora_ts_libs.deps.qarn.utils.time_series_utils", {"get_max_lookback"});

    PredADClass =
        keep(Class(m, "PredAD", {global("Forecaster")},
                   "Prediction-based anomaly detector: a Forecaster (same parameters, fit, predict and score)\n"
                   "whose anomaly score of a window is the mean absolute miss of its forecast, in standard\n"
                   "deviations of the training misses above their mean.\n\n"
                   "fit also forecasts every window of the training data and keeps the mean and standard\n"
                   "deviation of those misses (train_error_mean_, train_error_std_). anomaly_score(X) gives one\n"
                   "value per sliding window of X, in the order of predict(X, prediction_type=\"sliding\"): higher\n"
                   "is more anomalous.")
                 .def("fit", predad_fit, {"self", "X", arg("y") = none()},
                      "Fit the forecaster and measure its misses on the training windows; returns self.")
                 .def("anomaly_score", predad_anomaly_score, {"self", "X"},
                      "Standardised forecast miss of every sliding window of X.")
                 .finish());
    // Deep prediction-based detection shares the protocol; the name stays importable.
    m.set("DeepAD", PredADClass);
}
