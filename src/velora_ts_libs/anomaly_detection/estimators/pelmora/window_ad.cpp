// Windowed k-nearest-neighbour anomaly detector for multivariate series: one
// engine detector per target column, trained by streaming every training value
// through it; new rows stream through copies of the trained detectors and each
// row's per-target labels are combined by majority vote.
#include "support/velora.h"

#include <string>
#include <vector>

using namespace velora;
using namespace nb::literals;

namespace {

nb::object utils() {
    return global("PelMoraADUtils");
}
// Uses Python equality, so a list never matches -1: a target list of [-1] counts as a given list,
// not as "no list".
bool is_minus1(nb::handle v) {
    return eq(v, nb::int_(-1));
}
/// A column list that may be -1 (no list): its length, 0 for -1.
std::size_t list_length(nb::handle v) {
    // The -1 test has to come first, because len() of an integer raises.
    return is_minus1(v) ? 0 : nb::len(v);
}

// Stores the arguments under their own names and sets every piece of state that fit,
// train_ad_model and predict read later. Nothing is validated or built here: the detectors are
// created in knn_fit, and the only argument changed on the way in is ts_icol_loc.
void knn_init(nb::object self, nb::object confidence_interval, nb::object k_nearest_windows, nb::object ts_icol_loc,
              nb::object min_windows, nb::object log_transform, nb::object lookback_win,
              nb::object target_column_indices, nb::object feature_column_indices, nb::object regular_interval,
              nb::object window_size, nb::object history_length, nb::object interpolator,
              nb::object update_with_anomaly, nb::object run_mode, nb::dict kwargs) {
    nb::setattr(self, "confidence_interval", confidence_interval);
    nb::setattr(self, "k_nearest_windows", k_nearest_windows);
    // The time column is an empty list unless a list is given: -1 (no time column) and other
    // values are stored as []. A given list is kept as the same object, so clone (which hands
    // get_params back to the constructor) rebuilds the detector with its time column.
    nb::setattr(self, "ts_icol_loc", is_list(ts_icol_loc) ? ts_icol_loc : nb::list());
    nb::setattr(self, "min_windows", min_windows);
    nb::setattr(self, "log_transform", log_transform);
    nb::setattr(self, "lookback_win", lookback_win);
    nb::setattr(self, "target_column_indices", target_column_indices);
    nb::setattr(self, "feature_column_indices", feature_column_indices);
    nb::setattr(self, "regular_interval", regular_interval);
    nb::setattr(self, "window_size", window_size);
    nb::setattr(self, "history_length", history_length);
    nb::setattr(self, "interpolator", interpolator);
    nb::setattr(self, "update_with_anomaly", update_with_anomaly);
    nb::setattr(self, "run_mode", run_mode);
    // Only the extra keywords land here, not the named hyperparameters. train_ad_model logs this
    // dict when training fails.
    nb::setattr(self, "all_args", kwargs);
    nb::setattr(self, "exog_column_indices", nb::list());
    nb::setattr(self, "debug", nb::bool_(false));
    nb::setattr(self, "_timestamps", none());
    nb::setattr(self, "_totalsamples", none());
    // -1 marks both counts as unknown until fit. n_features_ also stays -1 after a fit that finds
    // no exogenous columns.
    nb::setattr(self, "n_targets_", nb::int_(-1));
    nb::setattr(self, "n_features_", nb::int_(-1));
    nb::setattr(self, "model_family", nb::str("WindowedKNN"));
    nb::setattr(self, "model_name", self.attr("model_family"));
    nb::setattr(self, "model_description", self.attr("model_name"));
    // An empty list, not None, so that fit can loop over it and append to it on the first call.
    nb::setattr(self, "anomaly_detector", nb::list());
    nb::setattr(self, "anomalies_replaced", nb::bool_(false));
}

/// ln(2 + v), the transform training applies when log_transform is set.
nb::object log_values(nb::object values) {
    // log1p(x) is ln(1 + x), so adding 1 first gives ln(2 + v): v = -1 maps to 0 and v = 6 to ln
    // 8, about 2.08. A value below -2 gives NaN, which knn_fit tests for. It takes a single number
    // as well as a list of series, as predict uses it per value.
    return global("np").attr("log1p")(global("np").attr("array")(values) + nb::int_(1));
}

// Prepares everything on self and then hands the series to train_ad_model, which reads n_targets_,
// anomaly_detector and _timestamps from there. The steps depend on each other: the time column
// must be known before the series are taken out, the series before the history length, and the
// history length before the detectors are created.
nb::object knn_fit(nb::object self, nb::object X, nb::object y, nb::object _reset_model, nb::dict fit_params) {
    (void)fit_params;
    // 1. targets
    nb::object targets = self.attr("target_column_indices");
    // With -1 this is a first count of all columns of X, the time column included; step 8 replaces
    // it by the number of series. X must be two-dimensional for this branch.
    if (!is_minus1(targets))
        nb::setattr(self, "n_targets_", nb::int_(nb::len(targets)));
    else
        nb::setattr(self, "n_targets_", nb::int_(nb::cast<long>(global("np").attr("shape")(X)[1])));
    // 2. detectors
    nb::object detectors = self.attr("anomaly_detector");
    if (detectors.is_none()) {
        nb::setattr(self, "anomaly_detector", nb::list());
    } else if (truthy(_reset_model)) {
        // The old detectors are reset before the list is replaced, so anything else that still
        // holds one of them sees it emptied too.
        for (nb::handle d : detectors) d.attr("reset_detector")();
        nb::setattr(self, "anomaly_detector", nb::list());
    }
    // 3. inputs
    X = global("np").attr("asarray")(X);
    // ensure_all_finite=False lets NaN and infinite values in y through; check_array still rejects
    // a y that is not two-dimensional.
    if (!y.is_none()) y = global("check_array")(y, "accept_sparse"_a = true, "ensure_all_finite"_a = false);
    // 4. exogenous columns
    nb::object features = self.attr("feature_column_indices");
    if (!is_minus1(features) && !is_minus1(targets)) {
        // Feature columns that are not also targets: features [0, 1, 2] with targets [1] leave 0
        // and 2. Going through sets drops duplicates and does not promise to keep the order of the
        // given list.
        nb::object exog = global("list")(global("set")(features) - global("set")(targets));
        nb::setattr(self, "exog_column_indices", exog);
        if (nb::len(exog) > 0) nb::setattr(self, "n_features_", nb::int_(nb::len(exog)));
    }
    // 5. time stamps
    nb::list timestamps;
    // The attribute and the local name refer to the same Python list, so the stamps appended below
    // show up in _timestamps without being stored again.
    nb::setattr(self, "_timestamps", timestamps);
    // Stays -1 when there is no time column, and is passed on in that form to
    // _get_exogenous_matrix and populate_data.
    nb::object ts_col = nb::int_(-1);
    nb::object ts_loc = self.attr("ts_icol_loc");
    const long rows = nb::cast<long>(X.attr("shape")[0]);
    // Without a time column the row numbers serve as stamps: 3 rows give 0, 1, 2.
    if (is_minus1(ts_loc) || nb::len(ts_loc) == 0) {
        for (long i = 0; i < rows; ++i) timestamps.append(nb::int_(i));
    } else {
        ts_col = ts_loc[nb::int_(0)];
        // Only 0 up to the column count minus 1 is accepted. Without the lower bound a negative
        // index would be taken by numpy as counting from the last column.
        if (lt(ts_col, nb::int_(0)) || !lt(ts_col, X.attr("shape")[1]))
            raise(PyExc_RuntimeError, "Time stamp column out of range.");
        nb::object convert = utils().attr("get_unixtimestamp");
        // One stamp per row is needed, as train_ad_model looks up the stamp of value i at position
        // i of this list.
        for (nb::handle v : X[nb::make_tuple(all_rows(), ts_col)]) timestamps.append(convert(v));
    }
    // 6.-7. values and exogenous matrix
    nb::list vals;
    nb::object exog_matrix = nb::list();
    nb::setattr(self, "_totalsamples", nb::int_(nb::len(timestamps)));
    // Cleared on each fit, so that a refit without exogenous columns does not keep the last row of
    // an earlier matrix.
    nb::setattr(self, "last_exogenous_values", none());
    nb::object exog = self.attr("exog_column_indices");
    if (!is_minus1(exog) && nb::len(exog) > 0 && list_length(features) > 0) {
        exog_matrix = self.attr("_get_exogenous_matrix")(X, exog, ts_col);
        // Index -1 is Python's last element, here the last row of the exogenous matrix.
        nb::setattr(self, "last_exogenous_values", exog_matrix[nb::int_(-1)]);
    }
    // 8. training series, one per target
    utils().attr("populate_data")(self, X, ts_col, vals, y);
    // The count from step 1 covered all columns. train_ad_model uses n_targets_ to index both the
    // series and the detectors, so it has to equal the number of series.
    if (is_minus1(targets))  // every non-time column is a target
        nb::setattr(self, "n_targets_", nb::int_(nb::len(vals)));
    // 9. log transform: ln(2 + v); recorded so that predict transforms alike
    if (truthy(self.attr("log_transform"))) {
        // All series are transformed together, and a single NaN in the result, from a NaN input or
        // a value below -2, drops the transform for every target. Training then runs on the raw
        // values, and log_transformed = False makes predict leave its values raw as well.
        nb::object logged = log_values(vals);
        if (truthy(global("np").attr("isnan")(logged).attr("any")())) {
            nb::setattr(self, "log_transformed", nb::bool_(false));
        } else {
            nb::setattr(self, "log_transformed", nb::bool_(true));
            // The 2-D array is turned into a list of rows because train_ad_model replaces each
            // entry by None once it has been used.
            nb::list rows_of;
            for (nb::handle r : logged) rows_of.append(r);
            vals = rows_of;
        }
    } else {
        nb::setattr(self, "log_transformed", nb::bool_(false));
    }
    // 10. history length
    nb::object k = self.attr("k_nearest_windows"), w = self.attr("window_size");
    nb::object history = self.attr("history_length");
    // A history of -1, or one shorter than k + w, is replaced by the length of the first series.
    // With the defaults k = 1 and w = 4, a history of 3 over 100 training values becomes 100,
    // while 5 is kept. The attribute is updated because the factory call below reads it from self.
    if (nb::len(vals) > 0 && (is_minus1(history) || lt(history, k + w)))
        nb::setattr(self, "history_length", nb::int_(nb::len(nb::object(vals[0]))));
    // 11. one engine detector per target
    nb::object factory =
        global("velora_ts_libs").attr("deps").attr("qivo").attr("forecasters").attr("windowed_knn_anomaly_detector");
    // Detector i is made for series i, the pairing that training and prediction rely on. The
    // factory takes its arguments by position, so their order matters.
    for (std::size_t i = 0; i < nb::len(vals); ++i)
        self.attr("anomaly_detector")
            .attr("append")(factory(self.attr("confidence_interval"), k, self.attr("min_windows"),
                                    self.attr("regular_interval"), w, self.attr("history_length"),
                                    self.attr("interpolator")));
    // 12. debug output
    if (truthy(self.attr("debug"))) {
        py_print("==============MODELS Created==============", self.attr("anomaly_detector"));
        py_print(nb::str(self.type()) + nb::str(" fit \n X==") + nb::str(X) + nb::str("\n y=") + nb::str(y) +
                 nb::str(""));
    }
    // 13. training
    self.attr("train_ad_model")(vals, exog_matrix);
    // Set after training has returned, so a first fit that raises leaves the object unfitted and
    // predict refuses to run.
    nb::setattr(self, "is_fitted_", nb::bool_(true));
    return self;
}

// Feeds each target's series, oldest value first, to the detector at the same position.
// vals_df_array must allow item assignment and is used up: its entries are None afterwards, so a
// caller that needs the series must keep its own reference.
void train_ad_model(nb::object self, nb::object vals_df_array, nb::object exogenous_matrix) {
    (void)exogenous_matrix;
    const long n_targets = nb::cast<long>(self.attr("n_targets_"));
    nb::object detectors = self.attr("anomaly_detector");
    nb::object timestamps = self.attr("_timestamps");
    for (long col = 0; col < n_targets; ++col) {
        // Declared outside the try block so that the handler can report the row that was reached.
        long i = 0;
        try {
            nb::object series = vals_df_array[nb::int_(col)];
            nb::object detector = detectors[nb::int_(col)];
            nb::object learn = detector.attr("is_anomaly");
            const long n = static_cast<long>(nb::len(series));
            // is_anomaly is also the training step: the detector learns from the value as it
            // judges it, and the returned label is dropped. The order of the calls is therefore
            // part of the result.
            for (i = 0; i < n; ++i) learn(timestamps[i], series[nb::int_(i)]);
        } catch (nb::python_error& e) {
            // Errors that is_exception does not accept pass through unchanged, without a log
            // entry.
            if (!is_exception(e)) throw;
            nb::object log = global("logger");
            log.attr("warning")(self.attr("all_args"));
            log.attr("warning")(nb::str("** Failed to train model at col: {} i: {} due to: {}")
                                    .attr("format")(col, i, nb::str(e.value())));
            // The first failing value ends training for all targets; the caller gets an Exception
            // built from the original error's value.
            raise_during(nb::handle(PyExc_Exception), e.value(), e);
        }
        vals_df_array[nb::int_(col)] = none();  // release the series once streamed
    }
}

// Labels each row in three stages: work out a stamp per row, pick the target columns, then run
// every value through its detector and vote per row. The result is an array with one label per row
// of X, in row order.
nb::object knn_predict(nb::object self, nb::object X) {
    try {
        global("check_is_fitted")(self, "is_fitted_", "msg"_a = " Model not Fitted!!");
    } catch (nb::python_error& e) {
        // A failed fitted check reaches the caller as a plain Exception with the same text, not as
        // scikit-learn's NotFittedError.
        if (!is_exception(e)) throw;
        global("logger").attr("warning")(self.attr("model_description") + nb::str(" Model not Fitted!!"));
        raise(PyExc_Exception, nb::cast<std::string>(nb::str(e.value())));
    }
    // An X with no rows is refused in the same way as None, with the same message.
    if (X.is_none() || eq(X.attr("shape")[0], nb::int_(0))) {
        global("logger").attr("warning")("X Cannot be None");
        raise(PyExc_ValueError, "X Cannot be None");
    }
    const long rows = nb::cast<long>(X.attr("shape")[0]);
    const long ncols = nb::cast<long>(X.attr("shape")[1]);
    // time stamps of the new rows
    nb::object ts_loc = self.attr("ts_icol_loc");
    const bool has_time = !is_minus1(ts_loc) && nb::len(ts_loc) > 0;
    // Read in both cases, but used only when there is no time column.
    nb::object start = utils().attr("get_last_updated")(self);
    nb::list stamps;
    if (has_time) {
        // Only the first entry of ts_icol_loc supplies the stamps, as in fit.
        nb::object conv = utils().attr("get_vectorize_unixts")()(X[nb::make_tuple(all_rows(), ts_loc[nb::int_(0)])]);
        for (nb::handle s : conv) stamps.append(s);
    } else {
        for (long r = 0; r < rows; ++r) {
            // The interval is added before the stamp is stored, so the first new row falls one
            // interval after the last update: from 99 with an interval of 1, the rows get 100, 101
            // and so on.
            start = start + utils().attr("get_train_interval")(self);
            stamps.append(start);
        }
    }
    // target columns in increasing position (-1: every column but the time column)
    nb::object targets = self.attr("target_column_indices");
    // Series follow the column position, not the order of target_column_indices: targets [3, 1]
    // give column 1 first and column 3 second. Position t in this list is matched with detector t.
    nb::list series;
    for (long c = 0; c < ncols; ++c) {
        nb::int_ pos(c);
        // Every column named in ts_icol_loc is left out, even when it is also listed as a target.
        const bool time_col = !is_minus1(ts_loc) && contains(ts_loc, pos);
        if (!time_col && (is_minus1(targets) || contains(targets, pos)))
            series.append(X[nb::make_tuple(all_rows(), pos)]);
    }
    const long n_targets = nb::cast<long>(self.attr("n_targets_"));
    // Every fitted target reads one column of X: a narrower X (or a target list that names
    // no column of X, such as [-1], or one column twice) leaves targets without their series.
    if ((long)nb::len(series) < n_targets)
        raise(PyExc_IndexError, "X has " + std::to_string(nb::len(series)) + " target columns, but " +
                                    std::to_string(n_targets) + " targets were fitted (target_column_indices " +
                                    nb::cast<std::string>(nb::repr(targets)) + ", X of " + std::to_string(ncols) +
                                    " columns)");
    // Copied once per call, not per row: each row affects how later rows of the same call are
    // judged, while the trained detectors stay as fit left them and the next predict starts from
    // the same state.
    nb::object models = utils().attr("get_models_copy")(self.attr("anomaly_detector"));
    // The attribute first appears in fit, hence the default of False when it is absent.
    const bool logged = truthy(global("getattr")(self, "log_transformed", false));
    nb::object label_of = utils().attr("get_anomaly_label"), vote = utils().attr("majority_vote");
    nb::list votes;
    // Rows are the outer loop because a vote needs the labels of all targets for one row. Each
    // detector still receives its values in row order.
    for (long r = 0; r < rows; ++r) {
        nb::list labels;
        for (long t = 0; t < n_targets; ++t) {
            try {
                nb::object value = global("float")(nb::object(series[t])[nb::int_(r)]);
                // Must match the transform used in training, or the detector would compare values
                // on different scales.
                if (logged) value = global("float")(log_values(value));
                nb::object result = models[nb::int_(t)].attr("is_anomaly")(global("int")(stamps[r]), value);
                labels.append(label_of(result));
            } catch (nb::python_error& e) {
                // A value that fails adds no label, and the row is decided by the remaining
                // targets. With three targets and one failure, two labels go to the vote; if all
                // fail, the vote gets an empty list.
                if (!is_exception(e)) throw;
                // Reading the time stamp or the value again raises when they cannot be read.
                py_print("Skipping Update model, current Timestamp", stamps[r], "Current Value ",
                         nb::object(series[t])[nb::int_(r)]);
                py_print(e.value());
            }
        }
        // Runs for every row, even one without labels, which keeps the output aligned with the
        // rows of X.
        votes.append(vote(labels));
    }
    return global("np").attr("asarray")(votes);
}

// Raises for any input, fitted or not.
nb::object knn_anomaly_score(nb::object, nb::object, nb::dict) {
    raise(PyExc_NotImplementedError, "Anomaly score method not yet implemented.");
}

// Returns None whatever the bounds and value are; labels come from predict.
nb::object get_anomaly_flag(nb::object, nb::object, nb::object) {
    return none();
}
nb::object get_pipeline_name(nb::object) {
    // Differs from model_family, which is "WindowedKNN"; the two strings are not interchangeable.
    return nb::str("WindowKNN");
}
nb::object get_model_params(nb::object self) {
    // Hands out the stored dict itself, so a change made by the caller is a change to all_args.
    return self.attr("all_args");
}

}  // namespace

// The imports come first because global() finds names in this module: the base class and
// RUNMODE_TEST are looked up while the class is being defined, the others when methods run.
VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.utils.validation", {"check_is_fitted", "check_array"});
    m.import_from("velora_ts_libs.anomaly_detection.estimators.api.base", {"TSADEstimator"});
    m.import_from("velora_ts_libs.anomaly_detection.estimators.constants", {"RUNMODE_TEST"});
    m.import_from("velora_ts_libs.anomaly_detection.estimators.utils.pm_ad_utils", {"PelMoraADUtils"});
    // knn_fit reaches the detector factory by attribute access from velora_ts_libs, which works
    // only once these submodules have been loaded.
    m.import("velora_ts_libs.deps.qivo");
    m.import("velora_ts_libs.deps.qivo.forecasters");
    m.import("logging");
    nb::object log = global("logging").attr("getLogger")(m.name());
    log.attr("setLevel")("WARNING");
    m.set("logger", log);
    m.set("EXOGENOUS_MODELS", global("PelMoraADUtils").attr("get_exogenous_modelnames")());

    // The parameter list of each method must keep the order of the C++ function's arguments, since
    // the defaults are matched to them by place.
    Class(m, "WindowedKNNAnomalyDetector", {global("TSADEstimator")},
          "Windowed k-nearest-neighbour anomaly detector of multivariate series.\n\n"
          "One engine detector per target column learns the column's training values in order; a\n"
          "value is anomalous when the window it closes lies farther from its k_nearest_windows\n"
          "nearest earlier windows than the confidence_interval quantile of earlier such distances.\n"
          "predict streams new rows through copies of the trained detectors and labels each row by\n"
          "majority vote of its targets: 1 normal, -1 anomaly.")
        .def("__init__", knn_init,
             {"self", arg("confidence_interval") = 0.95, arg("k_nearest_windows") = 1, arg("ts_icol_loc") = -1,
              arg("min_windows") = 2, arg("log_transform") = false, arg("lookback_win") = 1,
              arg("target_column_indices") = -1, arg("feature_column_indices") = -1, arg("regular_interval") = 1,
              arg("window_size") = 4, arg("history_length") = -1, arg("interpolator") = none(),
              arg("update_with_anomaly") = true, arg("run_mode") = global("RUNMODE_TEST"), varkw("kwargs")})
        .def("fit", knn_fit, {"self", "X", arg("y") = none(), arg("_reset_model") = true, varkw("fit_params")},
             "Train one engine detector per target series of X (or of y); returns self.")
        .def("train_ad_model", train_ad_model, {"self", "vals_df_array", arg("exogenous_matrix") = none()},
             "Stream every training value through its target's detector.")
        .def("predict", knn_predict, {"self", arg("X") = none()},
             "Labels of the rows of X by majority vote of the targets: 1 normal, -1 anomaly.")
        .def("anomaly_score", knn_anomaly_score, {"self", arg("X") = none(), varkw("predict_params")},
             "Not offered by this detector.")
        .def("get_anomaly_flag", get_anomaly_flag, {"self", "bounds", "value"})
        .def("get_pipeline_name", get_pipeline_name, {"self"}, "The text 'WindowKNN'.")
        .def("get_model_params", get_model_params, {"self"}, "The extra keywords given to the constructor.")
        .finish();
}
