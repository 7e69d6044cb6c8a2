// Bases of the windowed anomaly estimators built from blocks. The estimator cuts the
// value columns into look-back windows (windows x look-back rows x variables; with no
// look-back the rows themselves), runs them through its steps (transformer blocks, then an
// anomaly model block) and gives every row the anomaly score of the window that ends at it.
//
// `Base` fits its steps on the training windows and scores new rows with them (after the
// stored look-back history, when it keeps one). `ExtendedBase` scores new rows in the
// context of the training rows: every call of `anomaly_score` fits the steps on the
// training rows followed by the new rows and returns the scores of the new rows.
// Every fit works on clones of the steps, so estimators sharing step objects stay apart.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

static nb::handle BaseCls, ExtendedBaseCls;

static const char *kParams[] = {"steps",           "feature_columns",        "target_columns",  "lookback_win",
                                "pred_win",        "time_column",            "store_lookback_history",
                                "distance_metric", "observation_window",     "scoring_method",  "scoring_threshold"};

static void base_init(nb::object self, nb::object steps, nb::object feature_columns, nb::object target_columns,
                      nb::object lookback_win, nb::object pred_win, nb::object time_column,
                      nb::object store_lookback_history, nb::object distance_metric, nb::object observation_window,
                      nb::object scoring_method, nb::object scoring_threshold) {
    nb::object values[] = {steps,           feature_columns,    target_columns, lookback_win,
                           pred_win,        time_column,        store_lookback_history,
                           distance_metric, observation_window, scoring_method, scoring_threshold};
    for (std::size_t i = 0; i < sizeof(kParams) / sizeof(kParams[0]); ++i)
        nb::setattr(self, kParams[i], values[i]);
}

static void extended_init(nb::object self, nb::object steps, nb::object feature_columns, nb::object target_columns,
                          nb::object lookback_win, nb::object pred_win, nb::object time_column,
                          nb::object store_lookback_history, nb::object distance_metric,
                          nb::object observation_window, nb::object scoring_method, nb::object scoring_threshold,
                          nb::object aggregate_ad_labels) {
    base_init(self, steps, feature_columns, target_columns, lookback_win, pred_win, time_column, store_lookback_history,
              distance_metric, observation_window, scoring_method, scoring_threshold);
    nb::setattr(self, "aggregate_ad_labels", aggregate_ad_labels);
}

// ---- windows and steps ------------------------------------------------------------------

/// The value columns of X as a float table: `feature_columns`, or every column but the time column.
static nb::object values_of(nb::handle self, nb::object X) {
    nb::object np = global("np");
    if (nb::hasattr(X, "to_numpy") && !is_instance(X, np.attr("ndarray")))
        X = X.attr("to_numpy")();
    nb::object a = np.attr("asarray")(X, "dtype"_a = np.attr("float64"));
    if (nb::cast<long>(a.attr("ndim")) == 1)
        a = a.attr("reshape")(-1, 1);
    if (nb::cast<long>(a.attr("ndim")) != 2)
        raise(PyExc_ValueError, "a windowed anomaly estimator takes a table: rows are time steps");
    nb::object cols = self.attr("feature_columns"), time = self.attr("time_column");
    if (cols.is_none()) {
        if (time.is_none())
            return a;
        nb::list keep;
        long d = nb::cast<long>(a.attr("shape")[1]);
        for (long j = 0; j < d; ++j)
            if (!eq(nb::int_(j), time))
                keep.append(j);
        cols = keep;
    }
    return a[nb::make_tuple(nb::steal(PySlice_New(nullptr, nullptr, nullptr)), global("list")(cols))];
}

/// Look-back windows (n - L + 1, L, variables) of a value table, or the table itself without a look-back.
static nb::object windows_of(nb::handle self, nb::object V) {
    nb::object L = self.attr("lookback_win");
    if (L.is_none())
        return V;
    long lookback = nb::cast<long>(L);
    long n = nb::cast<long>(V.attr("shape")[0]), d = nb::cast<long>(V.attr("shape")[1]);
    if (lookback < 1)
        raise(PyExc_ValueError, "lookback_win must be at least 1 (or None for no windows)");
    if (n < lookback)
        return global("np").attr("empty")(nb::make_tuple(0, lookback, d));
    nb::list cols;
    for (long j = 0; j < d; ++j)
        cols.append(j);
    nb::object cutter = global("TimeTensorTransformer")("feature_col_index"_a = cols, "target_col_index"_a = nb::make_tuple(0),
                                                        "lookback_win"_a = lookback, "pred_win"_a = 0);
    cutter.attr("fit")(V);
    return cutter.attr("transform")(V)[0];
}

/// One score per row of a table of n rows from the scores of its windows (NaN before the first full window).
static nb::object row_scores(nb::handle self, std::size_t n, nb::object window_scores) {
    nb::object np = global("np");
    nb::object s = np.attr("asarray")(window_scores, "dtype"_a = np.attr("float64")).attr("reshape")(-1);
    std::size_t w = nb::len(s);
    if (w == n)
        return s;
    nb::object out = np.attr("full")(n, np.attr("nan"));
    out[nb::steal(PySlice_New(nb::int_((long) (n - w)).ptr(), nullptr, nullptr))] = s;
    return out;
}

/// Anomaly scores of the final step (higher is more anomalous).
static nb::object final_scores(nb::handle final_step, nb::object W) {
    if (nb::hasattr(final_step, "anomaly_score"))
        return final_step.attr("anomaly_score")(W);
    return final_step.attr("decision_function")(W);
}

/// Fits clones of the steps on the windows W (kept as steps_); the final step scores W when
/// `score` is set (through fit_anomaly_score where it offers one). Returns the scores or None.
static nb::object fit_steps(nb::handle self, nb::object W, bool score) {
    nb::object steps = self.attr("steps");
    // A class with steps of its own builds them afresh when none are given.
    if (steps.is_none() && nb::hasattr(self, "_default_steps"))
        steps = self.attr("_default_steps")();
    if (steps.is_none() || nb::len(steps) == 0)
        raise(PyExc_ValueError, "a windowed anomaly estimator needs a non-empty list of (name, step) pairs");
    nb::list fitted;
    std::size_t k = nb::len(steps);
    std::size_t i = 0;
    nb::object result = nb::none();
    for (nb::handle pair : steps) {
        std::vector<nb::object> named = unpack(pair, 2);
        nb::object step = global("clone")(named[1]);
        if (++i < k) {
            W = step.attr("fit")(W).attr("transform")(W);
        } else if (score && nb::hasattr(step, "fit_anomaly_score")) {
            result = step.attr("fit_anomaly_score")(W);
        } else {
            step.attr("fit")(W);
            if (score)
                result = final_scores(step, W);
        }
        fitted.append(nb::make_tuple(named[0], step));
    }
    nb::setattr(self, "steps_", fitted);
    return result;
}

/// Scores of the windows W through the fitted steps.
static nb::object score_with_fitted(nb::handle self, nb::object W) {
    nb::object steps = self.attr("steps_");
    std::size_t k = nb::len(steps), i = 0;
    for (nb::handle pair : steps) {
        nb::object step = pair[nb::int_(1)];
        if (++i < k)
            W = step.attr("transform")(W);
        else
            return final_scores(step, W);
    }
    return nb::none();
}

// ---- Base ---------------------------------------------------------------------------------

static nb::object base_fit(nb::object self, nb::object X, nb::object) {
    nb::object V = values_of(self, X);
    fit_steps(self, windows_of(self, V), false);
    nb::object L = self.attr("lookback_win");
    if (truthy(self.attr("store_lookback_history")) && !L.is_none() && nb::cast<long>(L) > 1)
        nb::setattr(self, "lookback_history_",
                    V[nb::steal(PySlice_New(nb::int_(1 - nb::cast<long>(L)).ptr(), nullptr, nullptr))].attr("copy")());
    else
        nb::setattr(self, "lookback_history_", nb::none());
    return self;
}

static nb::object base_anomaly_score(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "steps_");
    nb::object np = global("np");
    nb::object V = values_of(self, X);
    std::size_t n = nb::cast<std::size_t>(V.attr("shape")[0]);
    nb::object history = nb::getattr(self, "lookback_history_", nb::none());
    // With a stored look-back the first rows of X get full windows too.
    if (!history.is_none())
        V = np.attr("vstack")(nb::make_tuple(history, V));
    nb::object W = windows_of(self, V);
    nb::object rows = nb::cast<std::size_t>(W.attr("shape")[0]) == 0 ? np.attr("empty")(0)
                                                                     : score_with_fitted(self, W);
    nb::object all = row_scores(self, nb::cast<std::size_t>(V.attr("shape")[0]), rows);
    return all[nb::steal(PySlice_New(nb::int_(-(long) n).ptr(), nullptr, nullptr))];
}

// ---- ExtendedBase -------------------------------------------------------------------------

static nb::object extended_fit(nb::object self, nb::object X, nb::object) {
    nb::object steps = self.attr("steps");
    if ((steps.is_none() && !nb::hasattr(self, "_default_steps")) || (!steps.is_none() && nb::len(steps) == 0))
        raise(PyExc_ValueError, "a windowed anomaly estimator needs a non-empty list of (name, step) pairs");
    nb::setattr(self, "trainX_", values_of(self, X).attr("copy")());
    return self;
}

static nb::object extended_anomaly_score(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "trainX_");
    nb::object np = global("np");
    nb::object train = self.attr("trainX_");
    nb::object joined = np.attr("vstack")(nb::make_tuple(train, values_of(self, X)));
    std::size_t n = nb::cast<std::size_t>(joined.attr("shape")[0]), m = nb::cast<std::size_t>(train.attr("shape")[0]);
    nb::object W = windows_of(self, joined);
    if (nb::cast<std::size_t>(W.attr("shape")[0]) == 0)
        raise(PyExc_ValueError, "not enough rows for one look-back window");
    nb::object rows = row_scores(self, n, fit_steps(self, W, true));
    nb::setattr(self, "training_error_", rows[nb::steal(PySlice_New(nullptr, nb::int_((long) m).ptr(), nullptr))]);
    return rows[nb::steal(PySlice_New(nb::int_((long) m).ptr(), nullptr, nullptr))];
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "clone"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.qarn.transformers.preprocessing.ts_transformer", {"TimeTensorTransformer"});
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
    BaseCls = Class(m, "Base", {global("BaseEstimator")},
                    "Windowed anomaly estimator over blocks, fitted on the training windows.\n\n"
                    "Parameters\n----------\n"
                    "steps : list of (name, step)\n    Transformer blocks, then an anomaly model block; clones are fitted.\n"
                    "feature_columns : list of int or None\n    Value columns (None: every column but time_column).\n"
                    "target_columns : list of int or None\n    Stored.\n"
                    "lookback_win : int or None\n    Rows per window (None: every row on its own).\n"
                    "pred_win : int\n    Stored (the windows are look-back windows only).\n"
                    "time_column : int or None\n    Time column, left out of the values.\n"
                    "store_lookback_history : bool\n"
                    "    Keep the last lookback_win - 1 training rows, so that the first new rows get full windows.\n"
                    "distance_metric, observation_window, scoring_method, scoring_threshold\n"
                    "    Stored for the labelling of scores.")
                  .def("__init__", base_init, params)
                  .def("fit", base_fit, {"self", "X", arg("y") = none()},
                       "Fit clones of the steps on the windows of X; returns self.")
                  .def("anomaly_score", base_anomaly_score, {"self", "X"},
                       "One score per row of X: that of the window ending at the row (NaN where none is full).")
                  .def("decision_function", base_anomaly_score, {"self", "X"}, "Same as anomaly_score.")
                  .finish()
                  .release();
    Params extended = params;
    extended.push_back(kwonly("aggregate_ad_labels") = false);
    ExtendedBaseCls = Class(m, "ExtendedBase", {global("Base")},
                            "Windowed anomaly estimator over blocks that scores new rows in the context of the\n"
                            "training rows: anomaly_score fits clones of the steps on the training rows followed\n"
                            "by the new rows and returns the new rows' scores (training_error_ keeps those of the\n"
                            "training rows). aggregate_ad_labels is stored for the labelling of scores.")
                          .def("__init__", extended_init, extended)
                          .def("fit", extended_fit, {"self", "X", arg("y") = none()},
                               "Keep the value columns of X as the training rows; returns self.")
                          .def("anomaly_score", extended_anomaly_score, {"self", "X"},
                               "One score per row of X, from steps fitted on the training rows and X together.")
                          .def("decision_function", extended_anomaly_score, {"self", "X"}, "Same as anomaly_score.")
                          .finish()
                          .release();
}
