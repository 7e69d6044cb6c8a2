// WindowAD: a scikit-learn pipeline for windowed anomaly detection. Its
// transforming steps (for example a stationarity step and a window flattener)
// turn the rows of a multivariate series into one row per look-back window; its
// last step scores those rows, higher meaning more anomalous. The pipeline pushes
// its column and window settings into the steps that take them, keeps the
// training scores in training_error_ (one per window, the last ones belonging to
// the last rows) and labels new windows against a threshold fixed on them.
#include "kernels/anomaly_eval/thresholds.hpp"
#include "support/velora.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;
namespace ae = velora::anomaly_eval;

namespace {

// Settings pushed into the steps that take them, in this order.
const char* kPushed[] = {"feature_columns", "target_columns", "lookback_win", "pred_win", "time_column"};

// None passes and is later treated like "iid". Both Otsu names lead to the same branch of
// threshold_of, which sends every name other than "iid" there, so a new method has to be added in
// both places.
bool known_method(nb::handle m) {
    if (m.is_none()) return true;
    for (const char* name : {"iid", "otsu_label", "otsu_global_label"})
        if (eq(m, nb::str(name))) return true;
    return false;
}

// Checks by the methods an estimator offers, not by its type, and changes nothing. It runs at the
// start of fit, before any setting is pushed, so a bad configuration leaves the steps untouched.
void validate_estimator(nb::object self) {
    nb::object steps = self.attr("steps");
    if (!is_list(steps) && !is_tuple(steps)) raise(PyExc_TypeError, "steps must be a list of (name, estimator) pairs");
    if (nb::len(steps) == 0) raise(PyExc_ValueError, "WindowAD needs at least one step");
    const std::size_t n = nb::len(steps);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<nb::object> pair = unpack(steps[nb::int_(i)], 2);
        nb::object est = pair[1];
        // Applies to every step but the last; a pipeline of one step skips it and passes the
        // prepared rows straight to its scorer.
        if (i + 1 < n &&
            !(nb::hasattr(est, "fit_transform") || (nb::hasattr(est, "fit") && nb::hasattr(est, "transform"))))
            raise(PyExc_TypeError, "step '" + nb::cast<std::string>(nb::str(pair[0])) +
                                       "' of a WindowAD must transform its input (fit and transform)");
        // These are the three scoring methods that final_scores tries, so the two lists must stay
        // in step.
        if (i + 1 == n &&
            !(nb::hasattr(est, "fit") && (nb::hasattr(est, "anomaly_score") || nb::hasattr(est, "decision_function") ||
                                          nb::hasattr(est, "predict"))))
            raise(PyExc_TypeError, "the last step of a WindowAD must fit and score rows");
    }
    if (!known_method(self.attr("scoring_method")))
        raise(PyExc_ValueError, "scoring_method must be None, 'iid', 'otsu_label' or 'otsu_global_label', not " +
                                    nb::cast<std::string>(nb::repr(self.attr("scoring_method"))));
    nb::object w = self.attr("observation_window");
    // A window of 1 is allowed and means no smoothing, the same as None.
    if (!w.is_none() && lt(w, nb::int_(1))) raise(PyExc_ValueError, "observation_window must be at least 1");
}

/// set_params(**{name: value}) on a step that has the parameter.
void push(nb::handle est, const char* name, nb::handle value) {
    nb::dict kw;
    kw[name] = value;
    nb::object set_params = est.attr("set_params");
    set_params(**kw);
}

// Changes the step estimators in place. A setting that is None is skipped and leaves the step's
// own value alone; pred_win defaults to 0, which is not None, so it is pushed into every step that
// has the parameter.
void set_steps_for_fit(nb::object self) {
    for (nb::handle pair : self.attr("steps")) {
        nb::object est = pair[nb::int_(1)];
        if (!nb::hasattr(est, "get_params")) continue;
        // Only the step's own parameters are asked for, so settings do not reach estimators nested
        // inside it.
        nb::object params = est.attr("get_params")("deep"_a = false);
        for (const char* name : kPushed) {
            nb::object value = self.attr(name);
            if (!value.is_none() && contains(params, nb::str(name))) push(est, name, value);
        }
    }
}

/// Steps that were left without columns get every column of the table.
void fill_columns(nb::object self, long ncols) {
    // Positions count the columns of the prepared matrix, after the time column is gone: three
    // value columns give [0, 1, 2].
    nb::list every;
    for (long c = 0; c < ncols; ++c) every.append(nb::int_(c));
    for (nb::handle pair : self.attr("steps")) {
        nb::object est = pair[nb::int_(1)];
        if (!nb::hasattr(est, "get_params")) continue;
        // Parameters are read afresh here, after the pipeline's own settings were pushed, so only
        // columns that are still None get filled. Running this before set_steps_for_fit would
        // write defaults first.
        nb::object params = est.attr("get_params")("deep"_a = false);
        // Each push receives its own copy of the list, so a step that alters its columns cannot
        // change those of another.
        for (const char* name : {"feature_columns", "target_columns"})
            if (contains(params, nb::str(name)) && params[name].is_none()) push(est, name, nb::list(every));
    }
}

/// The series as a float matrix of time steps by values, the time column left out.
nb::object prepare(nb::object self, nb::object X) {
    nb::object tc = self.attr("time_column");
    nb::object A;
    if (is_instance(X, global("pd").attr("DataFrame"))) {
        // A frame without the named column is accepted as it is, so the same pipeline can score
        // data that has already lost its time column.
        if (!tc.is_none() && contains(X.attr("columns"), tc)) {
            nb::list drop;
            drop.append(tc);
            X = X.attr("drop")("columns"_a = drop);
        }
        A = X.attr("to_numpy")("dtype"_a = global("np").attr("float64"));
    } else {
        A = global("np").attr("asarray")(X);
        // For arrays the time column must be an integer position; a string is ignored. Booleans
        // are excluded because Python counts them as integers, and True would delete column 1.
        if (!tc.is_none() && nb::cast<long>(A.attr("ndim")) == 2 && is_int(tc) && !is_bool(tc))
            A = global("np").attr("delete")(A, tc, "axis"_a = 1);
        // The conversion waits until the time column is deleted, so that dates in an object array
        // do not make it fail.
        A = A.attr("astype")(global("np").attr("float64"));
    }
    // A flat series of 5 values becomes a 5 by 1 matrix, since the later code reads shape[1].
    if (nb::cast<long>(A.attr("ndim")) == 1) A = A.attr("reshape")(-1, 1);
    return A;
}

// A step may return the rows alone or a pair of rows and targets. With rows alone, y keeps its
// earlier value and goes on to the next step.
void take_result(nb::object result, nb::object& X, nb::object& y) {
    if (is_tuple(result)) {
        std::vector<nb::object> two = unpack(result, 2);
        X = two[0];
        y = two[1];
    } else {
        X = result;
    }
}

nb::object final_scores(nb::object self, nb::object Xt) {
    nb::object final = self.attr("steps")[nb::int_(-1)][nb::int_(1)];
    nb::object raw;
    // The order matters for estimators that offer several of these methods: anomaly_score wins,
    // and predict is the last resort, used without a change of sign.
    if (nb::hasattr(final, "anomaly_score"))
        raw = final.attr("anomaly_score")(Xt);
    else if (nb::hasattr(final, "decision_function"))  // larger for normal rows in scikit-learn
        raw = nb::int_(-1) * global("np").attr("asarray")(final.attr("decision_function")(Xt));
    else
        raw = final.attr("predict")(Xt);
    // Flattening turns a column of shape (n, 1) into n scores, the one-dimensional form that
    // smoothing and thresholding work on.
    return global("np").attr("asarray")(raw, "dtype"_a = global("np").attr("float64")).attr("ravel")();
}

/// Trailing mean of the scores over observation_window windows (the scores themselves without one).
nb::object smoothed(nb::object self, nb::object scores) {
    nb::object w = self.attr("observation_window");
    // Returns the very same array here, not a copy, so callers must not write into the result.
    if (w.is_none() || le(w, nb::int_(1))) return scores;
    F64View s = as_f64(scores);
    const std::size_t n = s.rows * s.cols, k = nb::cast<std::size_t>(global("int")(w));
    double* out;
    nb::object r = empty_f64(n, &out);
    double run = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        run += s.data[i];
        // The running sum drops the score that has just left the window, so the cost per score
        // does not grow with the window size.
        if (i >= k) run -= s.data[i - k];
        // The first k - 1 means divide by the number of scores seen so far. With k = 2, the scores
        // 1, 2, 3, 10 give 1, 1.5, 2.5, 6.5.
        out[i] = run / double(std::min(i + 1, k));
    }
    return r;
}

/// The threshold fixed on the training scores: mean + scoring_threshold (default 3) standard
/// deviations, or Otsu's split of their histogram for the "otsu" methods.
nb::object threshold_of(nb::object self, nb::object scores) {
    nb::object method = self.attr("scoring_method");
    // NaN and infinite scores are left out, because a single one would spoil the mean and the
    // deviation.
    nb::object finite = scores[global("np").attr("isfinite")(scores)];
    // With no finite score the threshold is NaN. Every comparison with it is false, so predict
    // labels all windows 1.
    if (nb::len(finite) == 0) return nb::float_(NAN);
    if (!method.is_none() && !eq(method, nb::str("iid"))) {
        const double range = nb::cast<double>(global("np").attr("ptp")(finite));
        // Equal scores have no histogram to split, so their common value is the threshold. As
        // predict asks for strictly greater, a score equal to it stays normal.
        if (range == 0.0) return global("np").attr("float64")(finite[nb::int_(0)]);
        if (!std::isfinite(range)) {
            // scores spread beyond double's range have no finite-sized bins: numpy's error
            global("np").attr("histogram")(finite, "bins"_a = 256);
            // Reached only if the histogram call above returns without raising; it ensures that an
            // infinite range never gets to the Otsu split.
            raise(PyExc_ValueError, "Too many bins for data range. Cannot create 256 finite-sized bins.");
        }
        F64View v = as_f64(finite);
        return nb::float_(ae::otsu_threshold(v.data, v.rows * v.cols, 256));
    }
    nb::object k = self.attr("scoring_threshold");
    // Only None selects the default; an explicit 0 is kept and puts the threshold at the mean.
    if (k.is_none()) k = nb::float_(3.0);
    // The deviation divides by n, numpy's default. Scores 1, 1, 1, 1, 6 have mean 2 and deviation
    // 2, so with k = 3 the threshold is 8.
    return global("np").attr("mean")(finite) + k * global("np").attr("std")(finite);
}

/// Rows kept for sliding predictions: enough for one full window plus a difference.
long history_rows(nb::object self) {
    // The longest look-back among the steps decides: a longest window of 8 keeps 9 rows, and steps
    // without any look-back keep 2. The steps are read as they stand, so fit calls this after
    // pushing its settings.
    long span = 1;
    for (nb::handle pair : self.attr("steps")) {
        nb::object est = pair[nb::int_(1)];
        if (nb::hasattr(est, "lookback_win") && !est.attr("lookback_win").is_none())
            span = std::max(span, nb::cast<long>(global("get_max_lookback")(est.attr("lookback_win"))));
    }
    return span + 1;
}

nb::object window_ad_fit(nb::object self, nb::object X, nb::object y) {
    nb::object A = prepare(self, X);
    // The check and the push go through attribute lookup, so a subclass can override either. Both
    // must precede the fitting of any step, and the push must precede the filling of columns.
    self.attr("_validate_estimator")();
    self.attr("_set_steps_for_fit")();
    fill_columns(self, nb::cast<long>(A.attr("shape")[1]));
    if (truthy(self.attr("store_lookback_history"))) {
        // A series shorter than the wanted history is kept whole.
        const long keep = std::min<long>(history_rows(self), nb::cast<long>(A.attr("shape")[0]));
        // The history holds prepared rows from before any transform, because scoring stacks them
        // in front of new rows and sends both through all steps. The copy keeps later changes to
        // the caller's array out of the model.
        nb::setattr(self, "lookback_history_",
                    A[nb::make_tuple(nb::slice(nb::int_(-keep), none(), none()), all_rows())].attr("copy")());
    }
    nb::object Xt = A, yt = y;
    nb::list steps = nb::list(nb::object(self.attr("steps")));
    // Stops before the last step, which is fitted separately because it scores rows instead of
    // transforming them.
    for (std::size_t i = 0; i + 1 < nb::len(steps); ++i) {
        nb::object est = steps[i][nb::int_(1)];
        nb::object result = nb::hasattr(est, "fit_transform")
                                ? nb::object(est.attr("fit_transform")(Xt, yt))
                                : nb::object(est.attr("fit")(Xt, yt).attr("transform")(Xt));
        take_result(result, Xt, yt);
    }
    nb::object final = steps[nb::len(steps) - 1][nb::int_(1)];
    // The scorer is fitted on the rows alone; targets that the earlier steps passed along are not
    // given to it.
    final.attr("fit")(Xt);
    nb::object scores = final_scores(self, Xt);
    nb::setattr(self, "training_error_", scores);
    // The stored training scores stay unsmoothed, while the threshold comes from their trailing
    // mean. Since predict smooths in the same way, labels compare like with like.
    nb::setattr(self, "threshold_", threshold_of(self, smoothed(self, scores)));
    return self;
}

nb::object window_ad_anomaly_score(nb::object self, nb::object X, nb::object prediction_type) {
    global("check_is_fitted")(self, "training_error_");
    nb::object A = prepare(self, X);
    // Counted before the history is stacked on top, because the trimming at the end needs the
    // number of new rows only.
    const long rows = nb::cast<long>(A.attr("shape")[0]);
    // Any value other than "sliding" is handled as "training": X is windowed alone and no history
    // is needed.
    const bool sliding = eq(prediction_type, nb::str("sliding"));
    if (sliding) {
        // The history exists only if fit ran with store_lookback_history on, so its absence
        // becomes an explicit error here.
        nb::object history = global("getattr")(self, "lookback_history_", none());
        if (history.is_none()) raise(PyExc_Exception, "Lookback information is not stored inside model");
        // History goes on top so that the first new rows have earlier rows to fill their windows.
        // Both blocks need the same number of columns.
        A = global("np").attr("vstack")(nb::make_tuple(history, A));
    }
    nb::object Xt = A, yt = none();
    nb::list steps = nb::list(nb::object(self.attr("steps")));
    // Only transform is called, so new data passes through the state learned in fit and does not
    // alter it by refitting.
    for (std::size_t i = 0; i + 1 < nb::len(steps); ++i)
        take_result(steps[i][nb::int_(1)].attr("transform")(Xt), Xt, yt);
    nb::object scores = final_scores(self, Xt);
    // Windows that end inside the history are cut from the front. If 5 new rows produce 7 scores,
    // the first 2 are dropped and the last 5 match the new rows in order.
    if (sliding && lt(nb::int_(rows), nb::int_(nb::len(scores))))
        scores = scores[nb::slice(nb::int_(-rows), none(), none())];
    return scores;
}

nb::object window_ad_predict(nb::object self, nb::object X, nb::object prediction_type) {
    // Smoothing sees the scores of this call alone. Sliding scores have already lost those of the
    // history, so the trailing mean starts afresh at the first new row.
    nb::object s = smoothed(self, self.attr("anomaly_score")(X, "prediction_type"_a = prediction_type));
    // Follows scikit-learn's outlier labels. The comparison is strict, so a score exactly on the
    // threshold counts as normal.
    return global("np").attr("where")(greater(s, self.attr("threshold_")), -1, 1);
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import_from("sklearn.pipeline", {"Pipeline"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.deps.qarn.utils.time_series_utils", {"get_max_lookback"});

    // The base is looked up while the class is built, so the imports above must come first. The
    // two underscore methods are registered because fit calls them by name on the instance;
    // renaming one means changing fit as well.
    Class(m, "WindowAD", {global("Pipeline")},
          "Windowed anomaly-detection pipeline.\n\n"
          "The transforming steps turn the series (rows = time steps) into one row per look-back\n"
          "window; the last step scores those rows (anomaly_score; else the negated\n"
          "decision_function; else predict), higher meaning more anomalous. The pipeline's\n"
          "feature_columns, target_columns, lookback_win, pred_win and time_column are pushed into\n"
          "the steps that take them when set; steps left without columns get every column.\n\n"
          "Parameters\n----------\n"
          "steps : list of (name, estimator)\n"
          "feature_columns, target_columns : list of int, default=None\n"
          "    Column positions of the series without its time column.\n"
          "lookback_win : int, default=None\n    Rows per window (None: the steps' own).\n"
          "pred_win : int, default=0\n    Rows after each window (0: windows end at their row).\n"
          "time_column : int or str, default=None\n    A time column to leave out of the values.\n"
          "store_lookback_history : bool, default=False\n"
          "    Keep the last training rows so that prediction_type \"sliding\" scores every new row.\n"
          "distance_metric : str, default=None\n    Kept for callers that pass it; the last step scores.\n"
          "observation_window : int, default=None\n"
          "    predict labels the trailing mean of this many window scores.\n"
          "scoring_method : {None, 'iid', 'otsu_label', 'otsu_global_label'}, default=None\n"
          "    How predict's threshold is fixed on the training scores: mean + scoring_threshold\n"
          "    standard deviations (None, 'iid'), or Otsu's split of their histogram.\n"
          "scoring_threshold : float, default=None\n    Standard deviations above the mean (3 when None).\n\n"
          "After fit, training_error_ holds the training scores, one per window, the last ones\n"
          "belonging to the last rows.")
        .def_init({"self", "steps", kwonly("feature_columns") = none(), kwonly("target_columns") = none(),
                   kwonly("lookback_win") = none(), kwonly("pred_win") = 0, kwonly("time_column") = none(),
                   kwonly("store_lookback_history") = false, kwonly("distance_metric") = none(),
                   kwonly("observation_window") = none(), kwonly("scoring_method") = none(),
                   kwonly("scoring_threshold") = none()})
        .def("_validate_estimator", validate_estimator, {"self"}, "Check the steps and the scoring settings.")
        .def("_set_steps_for_fit", set_steps_for_fit, {"self"},
             "Push the pipeline's settings that are set into the steps that take them.")
        .def("fit", window_ad_fit, {"self", "X", arg("y") = none()},
             "Fit the steps on the windows of X and keep the training scores; returns self.")
        .def("anomaly_score", window_ad_anomaly_score, {"self", "X", arg("prediction_type") = "training"},
             "Scores of the windows of X (\"training\"), or of every row of X windowed together with\n"
             "the kept training rows (\"sliding\").")
        .def("predict", window_ad_predict, {"self", "X", arg("prediction_type") = "training"},
             "Labels of the windows: -1 above the threshold, 1 otherwise.")
        // Pipeline members read these; the constructor leaves them to the class.
        .attr("memory", nb::none())
        .attr("verbose", nb::bool_(false))
        .attr("transform_input", nb::none())
        .finish();
}
