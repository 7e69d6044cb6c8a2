// Scorers of forecasters over their sliding-window forecasts.
#include "support/forecast_windows.h"
#include "support/velora.h"

#include <string>

using namespace velora;
using namespace nb::literals;

// Builds scorers that judge a forecaster by a metric. make_ts_scorer turns a metric and a
// direction flag into a _TimeSeriesScorer; calling that object derives the true targets from X,
// asks the estimator for its sliding forecasts of the same X and returns the signed metric. The
// three attributes set here are the scorer's whole state, and a call only reads them.
static void scorer_init(nb::object self, nb::object score_func, nb::object sign, nb::object kwargs) {
    nb::setattr(self, "_score_func", score_func);
    nb::setattr(self, "_sign", sign);
    nb::setattr(self, "_kwargs", kwargs);
}

/// sign * metric(truth of every window, the estimator's sliding forecasts of X).
static nb::object scorer_call(nb::object self, nb::object estimator, nb::object X, nb::object,
                              nb::object sample_weight) {
    // The prepared table replaces X for the rest of the call, so the truth and the forecasts come
    // from the same rows.
    X = nb::hasattr(estimator, "_check_X") ? nb::object(estimator.attr("_check_X")(X))
                                           : global("np").attr("asarray")(X);
    nb::object truth = sliding_window_targets(X, estimator.attr("target_columns"), estimator.attr("pred_win"));
    // Without stored history the first forecast needs a whole look-back of X.
    if (!truthy(global("getattr")(estimator, "store_lookback_history", false)))
        truth = truth[nb::slice(global("get_max_lookback")(estimator.attr("lookback_win")), none(), none())];
    // With a largest look-back of 3 and no stored history, truth now starts at row 3, the first
    // with three rows before it; the forecasts must cover the same rows in the same order.
    nb::object predicted = estimator.attr("predict")(X, "prediction_type"_a = "sliding");
    nb::dict kwargs = nb::borrow<nb::dict>(global("dict")(self.attr("_kwargs")));  // a copy: the scorer keeps its own
    // Set after the copy, so it overrides a stored sample_weight for this call only; when it is
    // None no keyword is added, and metrics that take no weights still work.
    if (!sample_weight.is_none()) kwargs["sample_weight"] = sample_weight;
    nb::object func = self.attr("_score_func");
    // With sign -1 an error of 2.5 comes back as -2.5, so a larger score is the better one.
    return self.attr("_sign") * func(truth, predicted, **kwargs);
}

static nb::object scorer_repr(nb::object self) {
    nb::object func = self.attr("_score_func");
    // Callables such as functools.partial objects have no __name__ and show their repr instead.
    nb::object name = global("getattr")(func, "__name__", nb::repr(func));
    std::string text = "make_ts_scorer(" + nb::cast<std::string>(nb::str(name));
    if (lt(self.attr("_sign"), nb::int_(0))) text += ", greater_is_better=False";
    return nb::str((text + ")").c_str());
}

// The flag counts by its truth value and becomes 1 or -1; the stored keywords start empty.
static nb::object make_ts_scorer(nb::object metric, nb::object greater_is_better) {
    return global("_TimeSeriesScorer")(metric, nb::int_(truthy(greater_is_better) ? 1 : -1), nb::dict());
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("velora_ts_libs.deps.qarn.utils.time_series_utils", {"get_max_lookback"});

    Class(m, "_TimeSeriesScorer", {},
          "A scorer of forecasters: sign times a metric of the targets every window should have\n"
          "forecast against the estimator's sliding forecasts (made by make_ts_scorer).")
        .def("__init__", scorer_init, {"self", "score_func", "sign", "kwargs"})
        .def("__call__", scorer_call, {"self", "estimator", "X", arg("y_true") = none(), arg("sample_weight") = none()},
             "Score the forecaster `estimator` on the table X (y_true is not read: X holds the targets).")
        .def("__repr__", scorer_repr, {"self"})
        .finish();
    m.def("make_ts_scorer", make_ts_scorer, {"metric", arg("greater_is_better") = false},
          "A scorer of forecasters from a metric(y_true, y_pred).\n\n"
          "scorer(estimator, X, y=None) builds, from the target columns of X, the values every window\n"
          "should have forecast (row r: the targets of rows r .. r + pred_win - 1, less the first\n"
          "look-back rows when the estimator keeps no look-back history), has the estimator predict X\n"
          "with prediction_type=\"sliding\" and returns metric(truth, forecasts), negated unless\n"
          "greater_is_better. A perfect forecaster scores 0 with an error metric.");
}
