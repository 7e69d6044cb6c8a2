// Forecaster: a scikit-learn pipeline for look-back-window forecasting whose
// steps may transform both the inputs X and the target y. It pushes its column
// and window settings into its steps, keeps the look-back history of the
// training data, prepares forecast, training, rolling and sliding inputs, undoes
// target transforms, gives prediction intervals through a second regressor and
// scores its own forecasts.
#include "support/forecast_windows.h"
#include "support/velora.h"

#include <string>
#include <utility>
#include <vector>

using namespace velora;
using namespace nb::literals;

namespace {

// Most of these messages go into a plain Exception. The two about exogenous input go to
// check_assert instead. fit uses the first, _get_fit_X_y the shorter second one.
const char* kNoLookback = "Set the lookback window to integer value";
const char* kNoLookbackShort = "Set the lookback window";
const char* kNoHistory = "Lookback information is not stored inside model";
const char* kTooFewRows = "lookback window cannot be greater than the data-set size.";
const char* kExogenousRows = "number of rows in exogenous cols should match with pred win.";
const char* kExogenousCols = "exogenous cols not in proper format.";

// Parameters pushed into the steps, in this order.
const char* kPushed[] = {"feature_columns", "target_columns", "lookback_win",      "pred_win",
                         "time_column",     "id_column",      "look_ahead_columns"};

template <class... A> nb::list list_of(A&&... items) {
    nb::list l;
    (l.append(std::forward<A>(items)), ...);
    return l;
}
// A two-part index: rows from start to the end, with all columns. It needs a 2-D table, and
// because it is made of slices NumPy answers with a view, so a write to the result reaches the
// array it was cut from.
nb::object rows_from(Py_ssize_t start) {
    return nb::make_tuple(nb::slice(nb::int_(start), nb::none(), nb::none()), all_rows());
}

Py_ssize_t length(nb::handle obj) {
    Py_ssize_t n = nb::len(obj);
    return n;
}

// Counts from shape rather than from len, as a C++ integer for index arithmetic. The column count
// below stays a Python object, since it mostly goes straight back into NumPy calls and
// comparisons.
Py_ssize_t row_count(nb::handle X) {
    return nb::cast<Py_ssize_t>(X.attr("shape")[0]);
}
nb::object col_count(nb::handle X) {
    return X.attr("shape")[1];
}

// list() builds a new list, so steps can be given as a tuple as well, and a loop over the result
// does not depend on later changes to the attribute.
nb::list step_list(nb::object self) {
    return nb::list(nb::object(self.attr("steps")));
}
nb::object final_estimator(nb::object self) {
    return self.attr("steps")[-1][1];
}
// This test splits the whole class in two. A state-space estimator needs no lookback_win, gets no
// stored history and no horizon rows, and is told the prediction type itself; the other estimators
// work on window rows prepared here.
bool state_space(nb::object self) {
    return is_instance(final_estimator(self), global("StateSpaceEstimator"));
}

// lookback_win may be one number or a list with one entry per feature column, but the code below
// cuts rows with a single count, so row counts should be taken from here and not from the
// attribute.
nb::object max_lookback(nb::object self) {
    return global("get_max_lookback")(self.attr("lookback_win"));
}

// Compares with Python equality, so a prediction_type that is not a string simply matches no word.
bool is_word(nb::handle value, const char* word) {
    return eq(value, nb::str(word));
}

/// X with `count` rows of 0.0 appended (no rows for count <= 0).
nb::object append_zero_rows(nb::object X, nb::object count) {
    // Returning X itself here means that the result may be the caller's array and not a copy; a
    // new array is made only when rows are added.
    if (!lt(nb::int_(0), count)) return X;
    nb::object zeros = global("np").attr("full")(nb::make_tuple(count, col_count(X)), 0.0);
    return global("np").attr("concatenate")(nb::make_tuple(X, zeros));
}

/// The last `m` rows of X (none for m = 0), after the row-count check of a forecast.
nb::object last_rows(nb::object X, nb::object m) {
    // The start is counted from the front because a slice from -m would return all rows for m = 0.
    // With 10 rows and m = 4 the start is 6 and rows 6 to 9 remain; with m = 0 the start is 10 and
    // the result is empty.
    Py_ssize_t rows = row_count(X), keep = nb::cast<Py_ssize_t>(m);
    if (rows - keep < 0) raise(PyExc_Exception, kTooFewRows);
    return X[rows_from(rows - keep)];
}

/// func(*args, **mapping) with the interpreter's error for a mapping that is not one.
nb::object call_with_mapping(nb::handle func, nb::tuple args, nb::dict kwargs, nb::handle mapping) {
    // Accepts what Python itself accepts after **: a dict, or an object with a keys method.
    if (!is_dict(mapping) && !nb::hasattr(mapping, "keys"))
        raise(PyExc_TypeError,
              std::string("argument after ** must be a mapping, not ") + type_name(mapping));
    // Copying into a real dict lets the loop below read keys and values in one way, whatever kind
    // of mapping came in.
    nb::dict extra;
    extra.update(mapping);
    for (auto [key, value] : extra) {
        // A plain assignment would silently let the mapping win over a value that was passed
        // explicitly, so a repeated key has to be caught before it is stored.
        if (kwargs.contains(key))
            raise(PyExc_TypeError,
                  "got multiple values for keyword argument '" + nb::cast<std::string>(nb::str(key)) + "'");
        // kwargs refers to the caller's dict, so the merged keys are visible there after the call.
        // Pass a dict that is not needed afterwards, as score does.
        kwargs[key] = value;
    }
    return func(*args, **kwargs);
}

// ---- construction ------------------------------------------------------------------------

void set_scoring(nb::object self, nb::object scoring) {
    nb::setattr(self, "scoring", scoring);
}

// Gives NumPy input a uniform form: an object array whose feature and target columns hold floats,
// while other columns, such as times or identifiers, keep their values. Input of other kinds, None
// included, is returned untouched.
nb::object check_X(nb::object self, nb::object X) {
    nb::object npm = global("np");
    if (!is_instance(X, nb::make_tuple(npm.attr("ndarray"), npm.attr("generic")))) return X;
    // A column can be both feature and target, and the set removes the repeats. The order a set
    // gives does not matter, because the same index both reads and writes the columns. Both
    // attributes must be lists here, since None cannot be added.
    nb::object columns = global("list")(global("set")(self.attr("feature_columns") + self.attr("target_columns")));
    nb::object where = nb::make_tuple(all_rows(), columns);
    const bool floats = eq(X.attr("dtype").attr("kind"), nb::str("f"));
    nb::object original = X;
    // The copy keeps the conversion below from changing the caller's table.
    X = X.attr("copy")();
    // Only an object array can hold floats next to strings or dates, so this has to come before
    // the converted columns are written back.
    if (!eq(X.attr("dtype"), nb::str("object"))) X = X.attr("astype")(global("object"));
    if (floats) {
        // A float table already holds Python floats everywhere once it is an object
        // array; selecting the columns checks their positions as the conversion would.
        nb::object checked = original[where];
        return X;
    }
    // Text that spells a number is converted too, so "1.5" becomes 1.5, while text that does not
    // raises an error here instead of deep inside a step.
    X[where] = X[where].attr("astype")(global("float"));
    return X;
}

// ---- fit-time data preparation -------------------------------------------------------------

nb::object add_exogenous_to_X(nb::object self, nb::object X, nb::object exogenous) {
    // Values for a single look-ahead column may come as a flat array. They become one column, so
    // that the row and column checks below work for both forms.
    if (length(exogenous.attr("shape")) == 1) exogenous = exogenous.attr("reshape")(-1, 1);
    nb::object pred_win = self.attr("pred_win"), look_ahead = self.attr("look_ahead_columns");
    check_assert(eq(pred_win, nb::int_(length(exogenous))), kExogenousRows);
    check_assert(eq(nb::int_(length(look_ahead)), exogenous.attr("shape")[1]), kExogenousCols);
    // NaN marks the columns whose future is not known. With 10 rows of 3 columns, pred_win 2 and
    // look_ahead_columns [2], the result has 12 rows, and the last two read NaN, NaN, value.
    // prediction_rows later turns the NaN into 0.0.
    nb::object future = global("np").attr("full")(nb::make_tuple(pred_win, col_count(X)), global("np").attr("nan"));
    Py_ssize_t k = 0;
    for (nb::handle column : look_ahead) {
        // Exogenous columns are matched by order and not by position in X: column k of the input
        // goes to the k-th entry of look_ahead_columns.
        future[nb::make_tuple(all_rows(), column)] = exogenous[nb::make_tuple(all_rows(), nb::int_(k))];
        ++k;
    }
    return global("np").attr("vstack")(nb::make_tuple(X, future));
}

// Keeps the tail of the training table for later predictions. It must get the table before any
// step has transformed it, because prediction puts these rows in front of raw input and sends both
// through the steps together.
void store_lookback_history_X(nb::object self, nb::object X) {
    if (!truthy(self.attr("store_lookback_history"))) raise(PyExc_Exception, kNoHistory);
    nb::object m = max_lookback(self);
    // Without this branch a look-back of 0 would make the slice below start at -0 and store the
    // whole training table.
    if (!lt(nb::int_(0), m)) {
        nb::setattr(self, "lookback_data_X", nb::none());
        return;
    }
    // A copy, so that the stored rows neither follow later changes to X nor keep the full table in
    // memory.
    nb::object history = X[nb::make_tuple(nb::slice(-m, nb::none(), nb::none()), all_rows())].attr("copy")();
    nb::setattr(self, "lookback_data_X", history);
    nb::object look_ahead = self.attr("look_ahead_columns");
    if (length(look_ahead) == 0) return;
    // The fallback for a forecast without supporting_features: each look-ahead column is assumed
    // to stay at its mean over the stored rows, with NaN left out. The mean is repeated pred_win
    // times to give the shape that _add_exogenous_to_X checks for.
    nb::object mean = global("np").attr("nanmean")(history[nb::make_tuple(all_rows(), look_ahead)], "axis"_a = 0);
    mean = mean.attr("reshape")(1, length(look_ahead));
    nb::setattr(self, "look_ahead_mean", global("np").attr("repeat")(mean, self.attr("pred_win"), "axis"_a = 0));
}

// Puts the stored rows before X, so that the first row of X already has a full window behind it.
// With a look-back of 4 and 10 new rows the result has 14. With X = None the history stands alone,
// which is how predict can forecast without input.
nb::object add_lookback_history_to_X(nb::object self, nb::object X) {
    if (!truthy(self.attr("store_lookback_history"))) raise(PyExc_Exception, kNoHistory);
    bool positive = lt(nb::int_(0), max_lookback(self));
    // Returned as a copy so that later work on the rows cannot alter the stored history.
    if (X.is_none()) return positive ? self.attr("lookback_data_X").attr("copy")() : nb::none();
    if (!positive) return X;
    return global("np").attr("concatenate")(list_of(self.attr("lookback_data_X"), X), "axis"_a = 0);
}

/// After a column-adding step at `position` (input of w_in columns, output of w_out),
/// the later transforming steps that window feature columns also take the new
/// columns, each with a look-back of one row.
void extend_later_steps(nb::object self, Py_ssize_t position, nb::object w_in, nb::object w_out) {
    nb::list steps = step_list(self);
    const Py_ssize_t last = static_cast<Py_ssize_t>(nb::len(steps)) - 1;
    // New columns are taken to stand behind the old ones, at positions w_in to w_out - 1. For 3
    // columns in and 5 out, a step with feature_columns [0, 1] and lookback_win 4 ends with [0, 1,
    // 3, 4] and [4, 4, 1, 1].
    const Py_ssize_t lo = nb::cast<Py_ssize_t>(w_in), hi = nb::cast<Py_ssize_t>(w_out);
    const Py_ssize_t n_new = hi - lo;
    for (Py_ssize_t i = position + 1; i < last; ++i) {
        nb::object step = steps[i][1];
        nb::object params = step.attr("get_params")();
        // Steps without both parameters do not choose columns by window, so there is nothing to
        // extend.
        if (!contains(params, nb::str("feature_columns")) || !contains(params, nb::str("lookback_win"))) continue;
        nb::object old_columns = step.attr("feature_columns");
        Py_ssize_t L = length(old_columns);
        // A new list, because the step may hold the very list that the pipeline pushed into it,
        // and appending to that one would change the pipeline's own feature_columns.
        nb::list columns = nb::list(old_columns);
        for (Py_ssize_t c = lo; c < hi; ++c) columns.append(nb::int_(c));
        nb::setattr(step, "feature_columns", columns);
        nb::object old_win = step.attr("lookback_win");
        nb::list windows;
        // A single look-back applies to all old columns, so it is written out once per column
        // before the new entries follow. The two lists have to stay equally long.
        if (is_list(old_win))
            windows = nb::list(old_win);
        else
            for (Py_ssize_t j = 0; j < L; ++j) windows.append(old_win);
        for (Py_ssize_t j = 0; j < n_new; ++j) windows.append(nb::int_(1));
        nb::setattr(step, "lookback_win", windows);
    }
}

/// (X, y) from a step's result: a tuple replaces both, anything else only X.
void take_result(nb::object result, nb::object& X, nb::object& y) {
    if (is_tuple(result)) {
        X = result[0];
        y = result[1];
    } else {
        X = result;
    }
}

// Fits and applies the steps before the last one in turn, each on the output of the one before. A
// step may replace y as well, and the next step then sees the new y. The final estimator is not
// touched here.
nb::object forward_fit_data_transformation(nb::object self, nb::object X, nb::object y) {
    nb::list steps = step_list(self);
    const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(steps)) - 1;
    for (Py_ssize_t pos = 0; pos < n; ++pos) {
        nb::object name = steps[pos][0], transformer = steps[pos][1];
        nb::object result;
        // fit_transform is preferred where it exists. Otherwise fit and transform are chained,
        // which relies on fit returning the step. An XYScaler also needs y in transform, because
        // it changes both.
        if (nb::hasattr(transformer, "fit_transform"))
            result = transformer.attr("fit_transform")(X, y);
        else if (is_instance(transformer, global("XYScaler")))
            result = transformer.attr("fit")(X, y).attr("transform")(X, y);
        else
            result = transformer.attr("fit")(X, y).attr("transform")(X);
        // The result goes into a second variable because the old X is still needed to compare
        // column counts.
        nb::object Xn = X;
        take_result(result, Xn, y);
        nb::object w_in = col_count(X), w_out = col_count(Xn);
        // This has to happen before the loop reaches the later steps, since they are fitted with
        // the extended columns.
        if (is_instance(transformer, nb::make_tuple(global("TSColumnTransformer"), global("FeatureUnion"))))
            extend_later_steps(self, pos, w_in, w_out);
        // Positions such as target_columns refer to the incoming table, so they may no longer fit
        // once columns are gone. That is only logged, and the fit goes on.
        if (lt(w_out, w_in))
            global("LOGGER").attr("info")("Applying %s has reduced the number of columns. It may results in violation",
                                          nb::str(name));
        X = Xn;
    }
    return nb::make_tuple(X, y);
}

// Hands the pipeline's settings to the steps, the final estimator included. An attribute that is
// None is pushed as well and overwrites the step's own value. Running this before each fit also
// resets columns that an earlier fit added through extend_later_steps.
void set_steps_for_fit(nb::object self) {
    for (nb::handle pair : self.attr("steps")) {
        nb::object estimator = pair[1];
        nb::object params = estimator.attr("get_params")();
        nb::dict pushed;
        for (const char* name : kPushed)
            if (contains(params, nb::str(name))) pushed[name] = self.attr(name);
        if (nb::len(pushed) == 0) continue;
        nb::object set_params = estimator.attr("set_params");
        set_params(**pushed);
    }
}

// Prepares data the way fit does but stops before the final estimator. The steps are really fitted
// and the history is stored, so the call changes the pipeline.
nb::object get_fit_X_y(nb::object self, nb::object X, nb::object y) {
    if (self.attr("lookback_win").is_none() && !state_space(self)) raise(PyExc_Exception, kNoLookbackShort);
    self.attr("_set_steps_for_fit")();
    if (!state_space(self) && truthy(self.attr("store_lookback_history"))) self.attr("_store_lookback_history_X")(X);
    return self.attr("_forward_fit_data_transformation")(X, y);
}

nb::object forecaster_fit(nb::object self, nb::object X, nb::object y) {
    X = self.attr("_check_X")(X);
    // Checked before the settings are pushed, so a missing look-back leaves the steps as they
    // were.
    if (self.attr("lookback_win").is_none() && !state_space(self)) raise(PyExc_Exception, kNoLookback);
    self.attr("_set_steps_for_fit")();
    if (!state_space(self) && truthy(self.attr("store_lookback_history"))) self.attr("_store_lookback_history_X")(X);
    nb::object pair = self.attr("_forward_fit_data_transformation")(X, y);
    nb::object Xt = pair[0], yt = pair[1];
    nb::object regressor = self.attr("pred_interval_regressor");
    // With an interval regressor set, a clone of the final estimator is trained inside it and the
    // final estimator itself stays unfitted. Setting or removing the regressor after fit therefore
    // calls for a new fit.
    if (truthy(regressor)) {
        nb::object clone = import_name("sklearn.base", "clone");
        nb::setattr(regressor, "estimator", clone(final_estimator(self)));
        regressor.attr("fit")(Xt, yt);
    } else {
        final_estimator(self).attr("fit")(Xt, yt);
    }
    return self;
}

// ---- predict-time data passes --------------------------------------------------------------

nb::object forward_data_transformation(nb::object self, nb::object X, nb::object y) {
    nb::list steps = step_list(self);
    const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(steps)) - 1;
    // transform gets only X, even when an earlier step returned a pair. y is just carried along
    // until a step returns a new one.
    for (Py_ssize_t pos = 0; pos < n; ++pos) take_result(steps[pos][1].attr("transform")(X), X, y);
    return nb::make_tuple(X, y);
}

nb::object inverse_data_transformation(nb::object self, nb::object y) {
    nb::list steps = step_list(self);
    // Starts at size - 2 to leave out the final estimator and runs backwards, because the
    // transform applied last has to be undone first. Steps of other kinds do not change the target
    // and are passed over.
    for (Py_ssize_t pos = static_cast<Py_ssize_t>(nb::len(steps)) - 2; pos >= 0; --pos) {
        nb::object t = steps[pos][1];
        if (is_instance(t, global("TargetTransformer"))) {
            Py_ssize_t n = length(self.attr("target_columns"));
            // With one future row per window there is no time order to restore, so a reshape to
            // one row per window and one column per target is enough.
            if (eq(self.attr("pred_win"), nb::int_(1))) {
                y = t.attr("inverse_transform")(y);
                y = y.attr("reshape")(-1, n);
                continue;
            }
            nb::object r = t.attr("inverse_transform")(y);
            // An integer division by zero in C++ would not raise, so Python's own error is raised
            // by hand.
            if (n == 0) raise(PyExc_ZeroDivisionError, "division by zero");
            const Py_ssize_t k = length(r) / n;  // whole windows; rows beyond them are dropped
            nb::list windows;
            for (Py_ssize_t c = 0; c < k; ++c) {
                // Each block holds one window with a row per target and a column per step.
                // Transposing before flattening puts the targets of one step side by side: for two
                // targets, [[1, 2, 3], [10, 20, 30]] becomes 1, 10, 2, 20, 3, 30. The later
                // reshape to one column per target depends on this order.
                nb::object block = r[nb::slice(nb::int_(c * n), nb::int_(c * n + n), nb::none())];
                windows.append(block.attr("T").attr("flatten")());
            }
            y = global("np").attr("array")(windows);
        } else if (is_instance(t, global("DualTransformer"))) {
            y = t.attr("inverse_transform")(y);
        }
    }
    return y;
}

/// Rows handed to the transforming steps for a prediction word (history, window
/// cut, zero rows for the horizon); `look_ahead` feeds the known future values of
/// the look-ahead columns into a forecast.
nb::object prediction_rows(nb::object self, nb::object X, nb::object prediction_type, bool look_ahead,
                           nb::object supporting_features) {
    // "training" is the exception because it asks for the windows that lie inside X alone.
    if (truthy(self.attr("store_lookback_history")) && !is_word(prediction_type, "training"))
        X = self.attr("_add_lookback_history_to_X")(X);
    nb::object pred_win = self.attr("pred_win");
    if (is_word(prediction_type, "forecast")) {
        nb::object m = max_lookback(self);
        if (look_ahead && length(self.attr("look_ahead_columns")) > 0) {
            // Must be checked before the future rows are added, since they would otherwise count
            // as look-back rows.
            if (row_count(X) - nb::cast<Py_ssize_t>(m) < 0) raise(PyExc_Exception, kTooFewRows);
            nb::object future = supporting_features.is_none() ? self.attr("look_ahead_mean") : supporting_features;
            X = self.attr("_add_exogenous_to_X")(X, future);
            // Look-back and horizon are kept together. With a look-back of 4, pred_win 2 and 10
            // rows, the table grows to 12 and rows 6 to 11 remain.
            Py_ssize_t keep = nb::cast<Py_ssize_t>(m + pred_win);
            X = X[rows_from(row_count(X) - keep)];
            // Clears the NaN in the unknown future columns, and any NaN in the look-back rows with
            // it. The write goes into the array that was just stacked, so neither the caller's
            // table nor the stored history changes.
            X[global("pd").attr("isnull")(X)] = 0.0;
            return X;
        }
        return append_zero_rows(last_rows(X, m), pred_win);
    }
    // Rolling keeps every row, so that each window gives a forecast, and the zero rows let the
    // last window have a horizon. Any other word, "sliding" and "training" included, leaves the
    // rows as they are.
    if (is_word(prediction_type, "rolling")) return append_zero_rows(X, pred_win);
    return X;
}

// Stops in front of the final estimator, which makes it possible to look at that estimator's
// input. For a state-space estimator the steps get X with no rows added.
nb::object get_predict_X(nb::object self, nb::object X, nb::object prediction_type) {
    X = self.attr("_check_X")(X);
    if (!state_space(self)) X = prediction_rows(self, X, prediction_type, false, nb::none());
    return self.attr("_forward_data_transformation")(X)[0];
}

// ---- prediction ------------------------------------------------------------------------------

nb::object rows_of(nb::object values, nb::object Xt) {
    // Estimators may return a flat array for a single output. One row per row of Xt is the form
    // that the inverse transforms and the side-by-side bounds rely on.
    return global("np").attr("reshape")(values, nb::make_tuple(Xt.attr("shape")[0], -1));
}

// A final estimator with an output_type parameter is taken to deliver its output in final form, so
// the callers leave out the inverse transforms for it.
bool shapes_own_output(nb::object self) {
    return contains(final_estimator(self).attr("get_params")(), nb::str("output_type"));
}

/// The point predictions and the interval array of the interval regressor.
std::pair<nb::object, nb::object> interval_prediction(nb::object self, nb::object Xt) {
    // alpha is fixed at 0.05, which by the usual convention asks for 95 percent intervals.
    auto items = unpack(self.attr("pred_interval_regressor").attr("predict")(Xt, "alpha"_a = 0.05), 2);
    return {items[0], items[1]};
}

/// Known future values that this prediction does not read: said in a warning, with
/// what would read them.
void warn_unused_future(nb::object self, nb::object prediction_type) {
    std::string why;
    // The first reason that applies is the one reported. The last branch is the case where the
    // values are used, and it returns without a warning.
    if (state_space(self)) {
        why = "the final estimator is a StateSpaceEstimator, which forecasts without look-ahead values.";
    } else if (length(self.attr("look_ahead_columns")) == 0) {
        why =
            "this Forecaster has no look_ahead_columns. Set look_ahead_columns to the positions of the columns "
            "whose future values are known: a \"forecast\" then writes the values into its future rows, which "
            "the steps transform for the final estimator.";
    } else if (!is_word(prediction_type, "forecast")) {
        why = "only prediction_type \"forecast\" reads them, not \"" + nb::cast<std::string>(nb::str(prediction_type)) +
              "\".";
    } else {
        return;
    }
    warn("supporting_features are not used: " + why, PyExc_UserWarning, 3);
}

nb::object forecaster_predict(nb::object self, nb::object X, nb::object supporting_features,
                              nb::object prediction_type) {
    nb::object npm = global("np");
    if (!supporting_features.is_none()) warn_unused_future(self, prediction_type);
    // A NumPy matrix stays 2-D when squeezed, so it is turned into a plain array first. A
    // one-column matrix then becomes flat, and _add_exogenous_to_X makes it a column again.
    if (is_instance(supporting_features, npm.attr("matrix")))
        supporting_features = npm.attr("squeeze")(npm.attr("asarray")(supporting_features));
    if (!X.is_none()) X = self.attr("_check_X")(X);
    nb::object y;
    // The estimator handles the horizon itself, so the prediction type is passed on and no rows
    // are added. On the other path the type has already shaped the rows, and the estimator sees
    // only X.
    if (state_space(self)) {
        nb::object Xt = self.attr("_forward_data_transformation")(X)[0];
        y = final_estimator(self).attr("predict")(Xt, "prediction_type"_a = prediction_type);
        y = self.attr("_inverse_data_transformation")(y);
    } else {
        X = prediction_rows(self, X, prediction_type, true, supporting_features);
        nb::object Xt = self.attr("_forward_data_transformation")(X)[0];
        if (truthy(self.attr("pred_interval_regressor")))
            y = interval_prediction(self, Xt).first;
        else
            y = final_estimator(self).attr("predict")(Xt);
        y = rows_of(y, Xt);
        if (!shapes_own_output(self)) y = self.attr("_inverse_data_transformation")(y);
    }
    // Splits each window into one row per future step. With pred_win 3 and two targets, a forecast
    // of shape 1 by 6 becomes 3 by 2, and a rolling forecast stacks such blocks, window after
    // window. The other types keep one row per window.
    if (is_word(prediction_type, "forecast") || is_word(prediction_type, "rolling"))
        y = y.attr("reshape")(-1, length(self.attr("target_columns")));
    return y;
}

nb::object forecaster_predict_interval(nb::object self, nb::object X, nb::object prediction_type) {
    // Bounds come from the interval regressor that fit trains in place of the final
    // estimator; a state-space final estimator is fitted itself and has none.
    if (state_space(self))
        raise(PyExc_ValueError,
              "predict_interval needs a pred_interval_regressor, which a Forecaster whose final estimator is a "
              "StateSpaceEstimator does not use: call predict for its point forecasts");
    // Tested before any data is prepared, since without the regressor there is nothing to take
    // bounds from.
    if (!truthy(self.attr("pred_interval_regressor")))
        raise(PyExc_ValueError,
              "predict_interval needs a pred_interval_regressor: set one and fit the Forecaster again");
    X = self.attr("_check_X")(X);
    X = prediction_rows(self, X, prediction_type, false, nb::none());
    nb::object Xt = self.attr("_forward_data_transformation")(X)[0];
    auto [y, intervals] = interval_prediction(self, Xt);
    // Column 0 holds the lower bounds and column 1 the upper ones. rows_of below also flattens any
    // further axis the regressor returns.
    nb::object lower = intervals[nb::make_tuple(all_rows(), nb::int_(0))];
    nb::object upper = intervals[nb::make_tuple(all_rows(), nb::int_(1))];
    y = rows_of(y, Xt);
    lower = rows_of(lower, Xt);
    upper = rows_of(upper, Xt);
    // The bounds are in the same transformed units as the predictions, so all three go through the
    // same inverse pass, each on its own.
    if (!shapes_own_output(self)) {
        y = self.attr("_inverse_data_transformation")(y);
        lower = self.attr("_inverse_data_transformation")(lower);
        upper = self.attr("_inverse_data_transformation")(upper);
    }
    if (is_word(prediction_type, "forecast")) {
        Py_ssize_t n = length(self.attr("target_columns"));
        y = y.attr("reshape")(-1, n);
        lower = lower.attr("reshape")(-1, n);
        upper = upper.attr("reshape")(-1, n);
    }
    // The blocks keep their width: for a forecast of two targets, columns 0 and 1 are lower
    // bounds, 2 and 3 predictions, 4 and 5 upper bounds.
    return global("np").attr("hstack")(list_of(lower, y, upper));
}

// ---- scoring -----------------------------------------------------------------------------------

nb::object forecaster_score(nb::object self, nb::object X, nb::object, nb::object sample_weight) {
    X = self.attr("_check_X")(X);
    nb::object truth = sliding_window_targets(X, self.attr("target_columns"), self.attr("pred_win"));
    // Without stored history the first window lies inside X. With a look-back of 4 it covers rows
    // 0 to 3 and predicts from row 4 on, so the first 4 targets have no prediction and are
    // dropped. With history the targets from row 0 on are predicted too.
    if (!truthy(self.attr("store_lookback_history")))
        truth = truth[nb::slice(max_lookback(self), nb::none(), nb::none())];
    nb::object predicted = self.attr("predict")(X, "prediction_type"_a = "sliding");
    nb::object scoring = self.attr("scoring");
    nb::dict kwargs;
    if (!sample_weight.is_none()) kwargs["sample_weight"] = sample_weight;
    // The scorer's metric is called directly because the predictions are already made. Options
    // stored in the scorer are added, and one that repeats sample_weight raises an error.
    nb::object value = call_with_mapping(scoring.attr("_score_func"), nb::make_tuple(truth, predicted), kwargs,
                                         scoring.attr("_kwargs"));
    // The sign is -1 for error metrics, so that higher is better for all scorers: a mean absolute
    // error of 0.4 scores -0.4 with the default.
    return scoring.attr("_sign") * value;
}

const char* kDoc =
    "Pipeline for look-back-window forecasting whose steps may transform X and y.\n\n"
    "Before every fit the pipeline's column and window parameters (feature_columns,\n"
    "target_columns, lookback_win, pred_win, time_column, id_column, look_ahead_columns) are\n"
    "pushed into every step that takes them. Transforming steps may return (X, y) pairs;\n"
    "predictions are mapped back through the target transformers in reverse order.\n\n"
    "Parameters\n----------\n"
    "steps : list of (name, estimator)\n    Transforming steps, then the final estimator.\n"
    "feature_columns, target_columns : list of int, default=None\n    Positions of the feature and target columns.\n"
    "time_column, id_column : int, default=None\n    Positions of the time and identifier columns.\n"
    "lookback_win : int or list, default=None\n    Look-back rows (per feature column for a list).\n"
    "pred_win : int, default=None\n    Future rows per target.\n"
    "store_lookback_history : bool, default=False\n    Keep the last look-back rows of the training data\n"
    "    and put them in front of prediction inputs.\n"
    "scoring : scorer, default=get_scorer(\"neg_mean_absolute_error\")\n    Scorer of score().\n"
    "pred_interval_regressor : regressor, default=None\n    Trained on a clone of the final estimator in its place;\n"
    "    predict(X, alpha) gives point predictions and [lower, upper] bounds.\n"
    "look_ahead_columns : list of int, default=[]\n    Exogenous columns whose future values are known.";

}  // namespace

// The names bound here are the ones that global() looks up in the functions above, so a name used
// there has to be imported or set in this block.
VELORA_MODULE(m) {
    m.import("logging");
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import_from("sklearn.metrics", {"get_scorer"});
    m.import_from("sklearn.pipeline", {"FeatureUnion", "Pipeline"});
    m.import_from("velora_ts_libs.deps.qarn.preprocessing.transformer", {"DualTransformer", "XYScaler"});
    m.import_from("velora_ts_libs.deps.qarn.preprocessing.ts_column_transformer", {"TSColumnTransformer"});
    m.import_from("velora_ts_libs.deps.qarn.preprocessing.ts_transformer", {"TargetTransformer"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.models.base", {"StateSpaceEstimator"});
    m.import_from("velora_ts_libs.deps.qarn.utils.time_series_utils", {"get_max_lookback"});
    m.set("LOGGER", global("logging").attr("getLogger")(m.name()));

    // Defaults built once with the class and shared by every instance built without them.
    nb::object scorer = global("get_scorer")("neg_mean_absolute_error");
    // The code here only reads this list. Changing it in place would show in every Forecaster
    // built without look_ahead_columns, so assign a new list instead.
    nb::object no_columns = nb::list();
    // The underscore methods are registered too because fit and predict call them through self,
    // which lets a subclass in Python replace a single stage.
    Class(m, "Forecaster", {global("Pipeline")}, kDoc)
        .def_init({"self", "steps", kwonly("feature_columns") = none(), kwonly("target_columns") = none(),
                   kwonly("time_column") = none(), kwonly("id_column") = none(), kwonly("lookback_win") = none(),
                   kwonly("pred_win") = none(), kwonly("store_lookback_history") = false, kwonly("scoring") = scorer,
                   kwonly("pred_interval_regressor") = none(), kwonly("look_ahead_columns") = no_columns})
        .def("set_scoring", set_scoring, {"self", "scoring"}, "Replace the scorer of score().")
        .def("_check_X", check_X, {"self", "X"})
        .def("_add_exogenous_to_X", add_exogenous_to_X, {"self", "X", "exogenous"})
        .def("_store_lookback_history_X", store_lookback_history_X, {"self", "X"})
        .def("_add_lookback_history_to_X", add_lookback_history_to_X, {"self", "X"})
        .def("_forward_fit_data_transformation", forward_fit_data_transformation, {"self", "X", arg("y") = none()})
        .def("_forward_data_transformation", forward_data_transformation, {"self", "X", arg("y") = none()})
        .def("_inverse_data_transformation", inverse_data_transformation, {"self", arg("y") = none()})
        .def("_get_fit_X_y", get_fit_X_y, {"self", "X", arg("y") = none()},
             "The (X, y) pair training hands to the final estimator; fits the transforming steps only.")
        .def("_set_steps_for_fit", set_steps_for_fit, {"self"})
        .def("fit", forecaster_fit, {"self", "X", arg("y") = none()},
             "Fit the transforming steps and the final estimator (or the interval regressor); returns self.")
        .def("_get_predict_X", get_predict_X, {"self", "X", arg("prediction_type") = "forecast"},
             "The input the final estimator gets for a prediction type.")
        .def("predict", forecaster_predict,
             {"self", arg("X") = none(), arg("supporting_features") = none(), arg("prediction_type") = "forecast"},
             "Predictions in target units.\n\n"
             "\"forecast\": the pred_win rows after the history (one row per future step, one column\n"
             "per target); \"rolling\": a forecast from every window; \"training\": one row per window of\n"
             "X alone; \"sliding\": one row per window of history and X. supporting_features holds the\n"
             "future values of the look_ahead_columns for a forecast.")
        .def("predict_interval", forecaster_predict_interval, {"self", "X", arg("prediction_type") = "forecast"},
             "Lower bounds, point predictions and upper bounds side by side, from the interval regressor.")
        .def("score", forecaster_score, {"self", "X", arg("y") = none(), arg("sample_weight") = none()},
             "The scorer applied to the sliding forecasts of X and the targets that follow each window.")
        // Pipeline members read these; the constructor leaves them to the class.
        .attr("memory", nb::none())
        .attr("verbose", nb::bool_(false))
        .attr("transform_input", nb::none())
        .finish();
}
