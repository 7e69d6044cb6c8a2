// Bases of the windowed anomaly estimators built from blocks, over the windowed anomaly
// pipelines: `Base` fits a `WindowAD` on the training rows and scores new rows with it;
// `ExtendedBase` fits an `ExtendedWindowAD`, which scores new rows in the context of the
// training rows (its steps fitted on both). The pipelines run on clones of the estimator's
// steps, so estimators sharing step objects (the presets' default lists) stay apart.
// `anomaly_score` gives one score per row: that of the window ending at the row, NaN
// where no full window exists (for `ExtendedBase` without a stored look-back, also where
// the window would reach back into the training rows).
#include "support/velora.h"
#include "support/locks.h"

using namespace velora;
using namespace nb::literals;

static const char* kParams[] = {"steps",
                                "feature_columns",
                                "target_columns",
                                "lookback_win",
                                "pred_win",
                                "time_column",
                                "store_lookback_history",
                                "distance_metric",
                                "observation_window",
                                "scoring_method",
                                "scoring_threshold"};
constexpr std::size_t kParamCount = sizeof(kParams) / sizeof(kParams[0]);

static void base_init(nb::object self, nb::object steps, nb::object feature_columns, nb::object target_columns,
                      nb::object lookback_win, nb::object pred_win, nb::object time_column,
                      nb::object store_lookback_history, nb::object distance_metric, nb::object observation_window,
                      nb::object scoring_method, nb::object scoring_threshold) {
    nb::object values[] = {steps,
                           feature_columns,
                           target_columns,
                           lookback_win,
                           pred_win,
                           time_column,
                           store_lookback_history,
                           distance_metric,
                           observation_window,
                           scoring_method,
                           scoring_threshold};
    for (std::size_t i = 0; i < kParamCount; ++i) nb::setattr(self, kParams[i], values[i]);
}

static void extended_init(nb::object self, nb::object steps, nb::object feature_columns, nb::object target_columns,
                          nb::object lookback_win, nb::object pred_win, nb::object time_column,
                          nb::object store_lookback_history, nb::object distance_metric, nb::object observation_window,
                          nb::object scoring_method, nb::object scoring_threshold, nb::object aggregate_ad_labels) {
    base_init(self, steps, feature_columns, target_columns, lookback_win, pred_win, time_column, store_lookback_history,
              distance_metric, observation_window, scoring_method, scoring_threshold);
    nb::setattr(self, "aggregate_ad_labels", aggregate_ad_labels);
}

/// A new pipeline of `kind` over clones of the estimator's steps, with its settings.
static nb::object pipeline_of(nb::handle self, const char* kind) {
    nb::object steps = self.attr("steps");
    // A class with steps of its own builds them afresh when none are given.
    if (steps.is_none() && nb::hasattr(self, "_default_steps")) steps = self.attr("_default_steps")();
    if (steps.is_none() || nb::len(steps) == 0)
        raise(PyExc_ValueError, "a windowed anomaly estimator needs a non-empty list of (name, step) pairs");
    nb::list cloned;
    for (nb::handle pair : steps) {
        std::vector<nb::object> named = unpack(pair, 2);
        cloned.append(nb::make_tuple(named[0], global("clone")(named[1])));
    }
    nb::dict kw;
    kw["steps"] = cloned;
    for (std::size_t i = 1; i < kParamCount; ++i) kw[kParams[i]] = self.attr(kParams[i]);
    return global(kind)(**kw);
}

static long rows_of(nb::handle self, nb::object X) {
    nb::object shape = global("np").attr("shape")(X);
    return nb::len(shape) == 0 ? 0 : nb::cast<long>(shape[nb::int_(0)]);
}

/// One score per row of n rows from window scores whose last one belongs to row
/// `last` (NaN for the rows without a score).
static nb::object by_row(long n, long last, nb::object window_scores) {
    nb::object np = global("np");
    nb::object s = np.attr("asarray")(window_scores, "dtype"_a = np.attr("float64")).attr("reshape")(-1);
    long w = (long)nb::len(s);
    if (w == n && last == n - 1) return s;
    nb::object out = np.attr("full")(n, np.attr("nan"));
    long end = std::min(last + 1, n), start = std::max(0L, last + 1 - w);
    if (end > start)
        out[nb::slice(nb::int_(start), nb::int_(end), none())] =
            s[nb::slice(nb::int_(w - (end - start) - (last + 1 - end)), nb::int_(w - (last + 1 - end)), none())];
    return out;
}

/// Rows after a window that the pipeline predicts (its score belongs to the window's last row).
static long horizon_of(nb::handle self) {
    nb::object pw = self.attr("pred_win");
    return pw.is_none() ? 0 : nb::cast<long>(pw);
}

/// The first row of X whose look-back window lies inside X.
static long first_full_window(nb::handle self) {
    nb::object L = self.attr("lookback_win");
    return L.is_none() ? 0 : nb::cast<long>(global("get_max_lookback")(L)) - 1;
}

// ---- Base ---------------------------------------------------------------------------------

static nb::object base_fit(nb::object self, nb::object X, nb::object) {
    nb::setattr(self, "window_ad_", pipeline_of(self, "WindowAD").attr("fit")(X));
    // The pipeline scored the training windows while fitting: scoring the same data object
    // right after (fit(X).anomaly_score(X)) takes those scores.
    bool keep = supports_weakrefs(X);
    nb::setattr(self, "_fitted_rows", keep ? global("weakref").attr("ref")(X) : nb::none());
    return self;
}

static nb::object base_getstate(nb::object self) {
    nb::dict state = nb::borrow<nb::dict>(global("BaseEstimator").attr("__getstate__")(self));
    if (state.contains("_fitted_rows")) state["_fitted_rows"] = nb::none();
    return state;
}

static nb::object base_anomaly_score(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "window_ad_");
    nb::object pipeline = self.attr("window_ad_");
    long n = rows_of(self, X), pw = horizon_of(self);
    // With a stored look-back the first rows of X get full windows too: the pipeline's last
    // window ends pred_win rows before the last row of X.
    if (!nb::getattr(pipeline, "lookback_history_", nb::none()).is_none())
        return by_row(n, n - 1 - pw, pipeline.attr("anomaly_score")(X, "prediction_type"_a = "sliding"));
    long first = first_full_window(self);
    if (n <= first + pw) return by_row(n, -1, global("np").attr("empty")(0));
    nb::object fitted = nb::getattr(self, "_fitted_rows", nb::none());
    nb::setattr(self, "_fitted_rows", nb::none());
    nb::object scores = !fitted.is_none() && fitted().is(X) ? nb::object(pipeline.attr("training_error_"))
                                                            : nb::object(pipeline.attr("anomaly_score")(X));
    return by_row(n, first + (long)nb::len(scores) - 1, scores);
}

// ---- ExtendedBase -------------------------------------------------------------------------

static nb::object extended_fit(nb::object self, nb::object X, nb::object) {
    nb::setattr(self, "window_ad_", pipeline_of(self, "ExtendedWindowAD").attr("fit")(X));
    return self;
}

static nb::object extended_anomaly_score(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "window_ad_");
    nb::object pipeline = self.attr("window_ad_");
    long n = rows_of(self, X);
    // The windows of the training rows and X together; the last ones end at the rows of X. Every
    // score refits the pipeline, which holds its own lock meanwhile; holding it across the read
    // of its training errors too gives this call's, not those of a call on another thread.
    nb::object scores = holding_own_lock(pipeline, [&]() -> nb::object {
        nb::object own = pipeline.attr("anomaly_score")(X);
        nb::setattr(self, "training_error_", pipeline.attr("training_error_"));
        return own;
    });
    nb::object rows = by_row(n, n - 1 - horizon_of(self), scores);
    // Without a stored look-back the first rows of X have no full window of their own: their
    // windows would run back across the join into the training rows (and, when X is the
    // training data itself, across a seam that never happened), so they get NaN as Base's do.
    if (!truthy(self.attr("store_lookback_history"))) {
        long first = std::min(first_full_window(self), n);
        if (first > 0) rows[nb::slice(nb::int_(0), nb::int_(first), none())] = global("np").attr("nan");
    }
    return rows;
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("weakref");
    m.import_from("sklearn.base", {"BaseEstimator", "clone"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.pipeline", {"WindowAD"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.utils.extended_window_ad", {"ExtendedWindowAD"});
    m.import_from("velora_ts_libs.deps.qarn.utils.time_series_utils", {"get_max_lookback"});
    Params params = {"self",
                     arg("steps") = none(),
                     kwonly("feature_columns") = none(),
                     kwonly("target_columns") = none(),
                     kwonly("lookback_win") = none(),
                     kwonly("pred_win") = 0,
                     kwonly("time_column") = none(),
                     kwonly("store_lookback_history") = false,
                     kwonly("distance_metric") = "mse",
                     kwonly("observation_window") = 10,
                     kwonly("scoring_method") = "otsu_label",
                     kwonly("scoring_threshold") = 2};
    const char* settings =
        "Parameters\n----------\n"
        "steps : list of (name, step)\n"
        "    The pipeline's steps (transformers that window the rows, then an anomaly model);\n"
        "    every fit works on clones of them.\n"
        "feature_columns, target_columns, lookback_win, pred_win, time_column, store_lookback_history,\n"
        "distance_metric, observation_window, scoring_method, scoring_threshold\n"
        "    The windowed anomaly pipeline's settings (WindowAD).";
    static std::string base_doc = std::string(
                                      "Windowed anomaly estimator over blocks: a WindowAD fitted on the "
                                      "training rows scores new rows.\n\n") +
                                  settings;
    Class(m, "Base", {global("BaseEstimator")}, base_doc.c_str())
        .def("__init__", base_init, params)
        .def("fit", base_fit, {"self", "X", arg("y") = none()},
             "Fit a WindowAD over clones of the steps on X (window_ad_); returns self.")
        .def("anomaly_score", base_anomaly_score, {"self", "X"},
             "One score per row of X: that of the window ending at the row (NaN where the pipeline\n"
             "scores none; with store_lookback_history the last training rows complete the first\n"
             "windows).")
        .def("decision_function", base_anomaly_score, {"self", "X"}, "Same as anomaly_score.")
        .def("__getstate__", base_getstate, {"self"})
        .finish();
    Params extended = params;
    extended.push_back(kwonly("aggregate_ad_labels") = false);
    static std::string extended_doc =
        std::string(
            "Windowed anomaly estimator over blocks that scores new rows in the context of the training\n"
            "rows: an ExtendedWindowAD whose steps are fitted on the training rows and the new rows\n"
            "together at every anomaly_score (training_error_ keeps the training rows' scores).\n"
            "aggregate_ad_labels is stored.\n\n") +
        settings;
    Class(m, "ExtendedBase", {global("Base")}, extended_doc.c_str())
        .def("__init__", extended_init, extended)
        .def("fit", extended_fit, {"self", "X", arg("y") = none()},
             "Keep X as the training rows of an ExtendedWindowAD over clones of the steps; returns self.")
        .def("anomaly_score", extended_anomaly_score, {"self", "X"},
             "One score per row of X, from steps fitted on the training rows and X together.")
        .def("decision_function", extended_anomaly_score, {"self", "X"}, "Same as anomaly_score.")
        .finish();
}
