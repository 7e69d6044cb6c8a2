// Training of the statistical forecaster: the rows checked, one engine model per target column
// made and fed, and the lock that fit and prediction share.
#include "velora_ts_libs/pelmora/pelmora_forecasters.h"

#include "support/integers.h"
#include "support/locks.h"

using namespace velora;

namespace pelmora {

// ---- fitted state shared by fit and prediction ------------------------------

void check_fitted(nb::handle self) {
    try {
        global("check_is_fitted")(self, "is_fitted_", nb::arg("msg") = message("VELORATSLIBS0056E"));
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        raise_during(PyExc_Exception, to_str(e.value()), e);
    }
}

// Predictions feed their rows into the model copies kept in model_update_predict, so predictions
// (and the update of fit) on one forecaster take turns on its own lock: threads sharing a fitted
// forecaster get the forecasts a single thread gets.
nb::object locked(nb::handle self, const std::function<nb::object()>& body) {
    return holding_own_lock(self, body, kPredictionLock);
}

// ---- fitting ---------------------------------------------------------------

void set_model_fitted(nb::object self) {
    nb::setattr(self, "is_fitted_", nb::bool_(true));
}

/// True for the engine's own online models, whose list form of update_model
/// absorbs the rows one after the other exactly as the per-row calls would.
static bool is_native_model(nb::handle model) {
    nb::handle type = model.type();
    nb::object module = nb::getattr(type, "__module__", none());
    return eq(module, nb::str("velora_ts_libs.deps.qivo.forecasters")) &&
           eq(nb::getattr(type, "__name__"), nb::str("ForecastingModel"));
}

/// Feeds one column row by row: update_model(time, value) per row.
static void train_row_by_row(nb::handle model, nb::handle timestamps, nb::handle vals) {
    if (is_native_model(model)) {
        model.attr("update_model")(timestamps, vals);
        return;
    }
    nb::object update = model.attr("update_model");
    std::size_t n = nb::len(vals);
    for (std::size_t r = 0; r < n; ++r) update(timestamps[r], vals[r]);
}

static void train_column(nb::object self, const engine::ForecasterAlgorithm* a, long col, nb::list& vals_df_array,
                         const std::optional<long>& ts_l, nb::object exogenous_matrix) {
    nb::object all_args = self.attr("all_args");
    nb::object model = self.attr("model");
    nb::object timestamps = self.attr("_timestamps");
    nb::object c = nb::int_(col);
    auto rows = [&]() {
        if (!ts_l) raise(PyExc_UnboundLocalError, "no target column was found in the training data");
        return *ts_l;
    };
    if (a && a->retries && rows() > 50) {
        bool model_initialized = false;
        nb::object exc = none();
        for (int itr = 0; !model_initialized && itr < 5;) {
            nb::object size = global("PelMoraUtils").attr("get_arima_init_size")(itr, rows());
            ++itr;
            try {
                all_args["min_training_data"] = size;
                model[c] = self.attr("_getModel")(**nb::borrow<nb::dict>(all_args));
                train_row_by_row(model[c], timestamps, vals_df_array[col].attr("tolist")());
                model_initialized = truthy(model[c].attr("is_initialized")());
            } catch (nb::python_error& e) {
                if (!is_exception(e)) throw;
                exc = nb::borrow(e.value());
            }
        }
        if (!truthy(model[c].attr("is_initialized")())) warn_log("Failed to train/update Model.", exc);
    } else if (a && a->setup == engine::Setup::Exogenous) {
        model[c].attr("update_model")(vals_df_array[col].attr("tolist")(), exogenous_matrix);
        nb::setattr(self, "is_exogenous_pipeline_", nb::bool_(true));
    } else if (eq(self.attr("algorithm"), global("pm").attr("Forecasters").attr("hw")) &&
               eq(self.attr("algorithm_type"), nb::str("multiplicative"))) {
        self.attr("initialize_hw_multiplicative")(c, vals_df_array);
    } else {
        nb::object vals = vals_df_array[col];
        train_row_by_row(model[c], timestamps, has(vals, "tolist") ? vals.attr("tolist")() : vals);
    }
    vals_df_array[col] = none();
}

/// The algorithm's row of the table, nullptr for a name it does not hold.
static const engine::ForecasterAlgorithm* algorithm_of(nb::handle self) {
    std::string name = nb::cast<std::string>(to_str(self.attr("algorithm").attr("lower")()));
    return engine::find_forecaster_algorithm(name.c_str());
}

/// Older objects lack some attributes of a fit: give them their starting values.
static void fill_fit_attributes(nb::object self, nb::object X) {
    fill_flags(self, false);
    if (has(self, "n_targets_")) return;
    nb::object tci = self.attr("target_column_indices");
    nb::object n = is_minus1(tci) ? nb::int_(nb::len(nb::object(X[nb::int_(0)]))) : nb::int_(nb::len(tci));
    nb::setattr(self, "n_targets_", n);
    nb::setattr(self, "n_features_", nb::int_(-1));
    nb::setattr(self, "exog_column_indices", nb::list());
    nb::setattr(self, "last_exogenous_values", nb::list());
    nb::setattr(self, "feature_column_indices", nb::list());
}

/// A forecaster with models: with _reset_model they are dropped (and fit starts afresh);
/// otherwise copies moved forward by the rows of X replace them. True when that ends the fit.
static bool update_fitted(nb::object self, nb::object X, nb::object reset_model) {
    nb::object models = self.attr("model");
    if (models.is_none() || eq(models, nb::list())) {
        nb::setattr(self, "model", nb::list());
        return false;
    }
    if (truthy(reset_model)) {
        for (nb::handle m : models) m.attr("reset_model")();
        nb::setattr(self, "model", nb::list());
        return false;
    }
    // the copies predict moved forward are taken before another prediction replaces them
    locked(self, [&]() -> nb::object {
        // the horizon is no matter here (the forecast is not kept), but must be one predict takes
        nb::object h = self.attr("prediction_horizon");
        if (is_int(h) && lt(h, nb::int_(1)))
            self.attr("predict")(X, nb::arg("prediction_horizon") = 1);
        else
            self.attr("predict")(X);
        nb::object updated = self.attr("model_update_predict");
        if (updated.is_none())
            warn_log("The models could not be updated with the new rows; the previous models are kept.");
        else
            nb::setattr(self, "model", updated);
        return none();
    });
    return true;
}

/// The algorithm's row of the table; TypeError or ValueError naming the valid algorithms for a
/// name the engine does not have.
static const engine::ForecasterAlgorithm* checked_algorithm(nb::handle self) {
    nb::object name = self.attr("algorithm");
    if (!is_str(name))
        raise(PyExc_TypeError, "algorithm must be a text, got " + repr_string(name) + ". " +
                                   nb::cast<std::string>(to_str(message("VELORATSLIBS0004E"))));
    const engine::ForecasterAlgorithm* a = algorithm_of(self);
    if (!a)
        raise(PyExc_ValueError, "algorithm " + repr_string(name) + " is not known. " +
                                    nb::cast<std::string>(to_str(message("VELORATSLIBS0004E"))));
    return a;
}

/// The forecaster's horizon: a whole number of steps, at least 1, or -1 (the horizon given with
/// each prediction).
static void check_horizon_parameter(nb::handle self) {
    nb::object h = self.attr("prediction_horizon");
    long long steps = to_index(h, "prediction_horizon");
    if (steps == 0 || steps < -1)
        raise(PyExc_ValueError, "prediction_horizon must be at least 1 step (or -1 to give it with each "
                                "prediction), got " + repr_string(h));
}

void check_numeric_columns(nb::handle X) {
    auto is_time = [](nb::handle dtype) {
        nb::object kind = nb::getattr(dtype, "kind", none());
        return eq(kind, nb::str("M")) || eq(kind, nb::str("m"));
    };
    auto refuse = [](const std::string& column, nb::handle dtype) {
        raise(PyExc_TypeError, "PelMoraForecaster needs numeric columns, but column " + column + " has dtype " +
                                   nb::cast<std::string>(to_str(dtype)) +
                                   "; give time stamps as numbers (for example seconds) in the column named by "
                                   "ts_icol_loc");
    };
    nb::object dtypes = nb::getattr(X, "dtypes", none());
    if (!dtypes.is_none() && has(dtypes, "items")) {  // a DataFrame: one dtype per column
        long position = 0;
        for (nb::handle pair : dtypes.attr("items")()) {
            if (is_time(pair[nb::int_(1)]))
                refuse(std::to_string(position) + " (" + repr_string(pair[nb::int_(0)]) + ")", pair[nb::int_(1)]);
            ++position;
        }
        return;
    }
    nb::object dtype = nb::getattr(X, "dtype", none());
    if (!dtype.is_none() && is_time(dtype)) refuse("0", dtype);
}

constexpr const char* kFillGaps = "fill the gaps first, for example with an imputer of velora_ts_libs.transforms.imputers";

/// The first row of column `c` of X that holds NaN (with `infinite`: any value that is not
/// finite), or None. Sparse rows are not looked at: the engine reads them as given.
static nb::object first_gap(nb::handle X, nb::handle c, bool infinite) {
    nb::object np = global("np");
    if (!is_instance(X, np.attr("ndarray"))) return none();
    nb::object col = column(X, c);
    nb::object bad = infinite ? np.attr("logical_not")(np.attr("isfinite")(col)) : np.attr("isnan")(col);
    nb::object rows = np.attr("flatnonzero")(bad);
    return nb::len(rows) == 0 ? none() : nb::object(rows[nb::int_(0)]);
}

/// ValueError naming the first column among `columns` of X that holds a missing or infinite
/// value (with `missing` false: an infinite value; missing values are then the engine's).
static void check_complete(nb::handle X, const nb::list& columns, const char* what, bool missing = true) {
    nb::object np = global("np");
    for (nb::handle c : columns) {
        nb::object row = missing ? first_gap(X, c, true) : nb::object(none());
        if (!missing && is_instance(X, np.attr("ndarray"))) {
            nb::object rows = np.attr("flatnonzero")(np.attr("isinf")(column(X, c)));
            if (nb::len(rows) > 0) row = rows[nb::int_(0)];
        }
        if (row.is_none()) continue;
        raise(PyExc_ValueError, std::string(what) + " column " + nb::cast<std::string>(to_str(c)) + " holds " +
                                    (missing ? "missing or infinite" : "infinite") + " values (first at row " +
                                    nb::cast<std::string>(to_str(row)) + "): " + kFillGaps);
    }
}

/// X checked as training rows; their width and the exogenous positions kept.
static nb::object check_training_rows(nb::object self, nb::object X, nb::object y) {
    if (truthy(self.attr("debug"))) {
        py_print(to_str(self.attr("__class__")) + nb::str(" fit \n X==") + to_str(X));
        py_print(nb::str("Y=") + to_str(y));
    }
    check_numeric_columns(X);
    nb::dict kw;
    kw["accept_sparse"] = true;
    X = check_array_allow_nonfinite(X, kw);
    nb::setattr(self, "n_features_", nb::int_(-1));
    nb::setattr(self, "n_features_in_", nb::int_(n_columns(X)));
    nb::object features = self.attr("feature_column_indices");
    nb::object tci = self.attr("target_column_indices");
    if (!is_minus1(features) && !is_minus1(tci)) {
        nb::list exog = exogenous_positions(features, tci);
        nb::setattr(self, "exog_column_indices", exog);
        if (nb::len(exog) > 0) nb::setattr(self, "n_features_", nb::int_(nb::len(exog)));
    }
    return X;
}

/// ValueError when the algorithm needs more training rows than X has.
static void check_enough_rows(nb::handle self, std::size_t nrows) {
    const engine::ForecasterAlgorithm* a = algorithm_of(self);
    if (a && nrows < a->min_rows)
        raise(PyExc_ValueError, nb::cast<std::string>(to_str(self.attr("algorithm"))) + " needs at least " +
                                    std::to_string(a->min_rows) + " training rows, got " + std::to_string(nrows));
}

/// The time of each row (the time column's values, or the row positions) into _timestamps, and
/// the number of targets; returns the position of the time column, -1 for none.
static long read_times(nb::object self, nb::object X) {
    nb::list timestamps;
    nb::setattr(self, "_timestamps", timestamps);
    long ncols = n_columns(X);
    nb::object ts_icol_loc = self.attr("ts_icol_loc");
    nb::object tci = self.attr("target_column_indices");
    bool no_time_column = is_minus1(ts_icol_loc) || nb::len(ts_icol_loc) == 0;
    if (!is_minus1(tci))
        nb::setattr(self, "n_targets_", nb::int_(nb::len(tci)));
    else  // an empty time-column list names no time column
        nb::setattr(self, "n_targets_", nb::int_(no_time_column ? ncols : ncols - 1));
    std::size_t nrows = nb::len(X);
    check_enough_rows(self, nrows);
    if (no_time_column) {
        for (std::size_t r = 0; r < nrows; ++r) timestamps.append(nb::int_(r));
        return -1;
    }
    nb::object tc = ts_icol_loc[nb::int_(0)];
    if (lt(tc, nb::int_(0)) || le(nb::int_(ncols), tc))
        raise(PyExc_RuntimeError, message("VELORATSLIBS0005E", to_str(tc)));
    nb::list time_column;
    time_column.append(tc);
    check_complete(X, time_column, "The time");
    for (nb::handle v : column(X, tc)) timestamps.append(to_int(v));
    return nb::cast<long>(to_int(tc));
}

/// The exogenous columns of X as rows (an empty list without them); the last row kept.
static nb::object exogenous_rows(nb::object self, nb::object X, long ts_col) {
    nb::object exogenous_matrix = nb::list();
    nb::setattr(self, "_totalsamples", nb::int_(nb::len(nb::object(self.attr("_timestamps")))));
    nb::setattr(self, "last_exogenous_values", none());
    nb::object exog = self.attr("exog_column_indices");
    if (!is_minus1(exog) && nb::len(exog) > 0 && nb::len(nb::object(self.attr("feature_column_indices"))) > 0) {
        nb::list used;
        for (nb::handle c : exog)
            if (!eq(c, nb::int_(ts_col))) used.append(c);
        check_complete(X, used, "The exogenous");
        exogenous_matrix = self.attr("_get_exogenous_matrix")(X, exog, ts_col);
        nb::setattr(self, "last_exogenous_values", exogenous_matrix[nb::int_(-1)]);
    }
    return exogenous_matrix;
}

/// For algorithms that find the season in the data: the caller's season, or the one found in
/// the column, and the training size, into all_args.
static void season_from_column(nb::object self, nb::object col_vals, long rows) {
    nb::object all_args = self.attr("all_args");
    nb::object init = global("PelMoraUtils")
                          .attr("get_init_samples")(col_vals.attr("tolist")(), nb::arg("upper_limit") = 200,
                                                    nb::arg("lower_limit") = 8);
    nb::object ac_per = caller_season(self, nb::borrow<nb::dict>(all_args));
    if (!ac_per.is_valid()) {
        ac_per = init[1];
        all_args["samples_per_season"] = ac_per;
        mark_season_from_data(self);
    }
    all_args["initial_training_seasons"] = to_int(nb::int_(rows) / ac_per);
    all_args["error_history_length"] = 2;
    all_args["error_horizon_length"] = 2;
    all_args["min_training_data"] = init[2];
    all_args["training_sample_size"] = init[2];
}

/// The positions of the target columns of X, in column order: every column but the time column,
/// or those of target_column_indices.
static nb::list target_columns(nb::handle self, nb::handle X, long ts_col) {
    nb::object tci = self.attr("target_column_indices");
    nb::list out;
    long ncols = n_columns(X);
    for (long c = 0; c < ncols; ++c)
        if ((c != ts_col && is_minus1(tci)) || (!is_minus1(tci) && contains(tci, nb::int_(c))))
            out.append(nb::int_(c));
    return out;
}

/// One engine model per target column of X (a model that cannot be built is left out with a
/// warning); the targets' values go to vals_df_array. Returns the number of rows once a target
/// is found.
static std::optional<long> make_models(nb::object self, nb::object X, long ts_col, const engine::ForecasterAlgorithm* a,
                                       nb::list& vals_df_array) {
    std::optional<long> ts_l;
    for (nb::handle c : target_columns(self, X, ts_col)) {
        nb::object col_vals = column(X, c);
        vals_df_array.append(col_vals);
        ts_l = (long)nb::len(nb::object(self.attr("_timestamps")));
        if (truthy(self.attr("compute_periodicity"))) {
            if (a && a->season_from_data) {
                season_from_column(self, col_vals, *ts_l);
            } else {
                self.attr("all_args")["error_history_length"] = 2;
                self.attr("all_args")["error_horizon_length"] = 2;
            }
        }
        try {
            self.attr("model").attr("append")(self.attr("_getModel")(**nb::borrow<nb::dict>(self.attr("all_args"))));
        } catch (nb::python_error& e) {
            if (!is_exception(e)) throw;
            warn_log("Failed to instantiate Model.", e.value());
        }
    }
    return ts_l;
}

/// The targets on the scale ln(2 + y) when log_transformed; a value of -2 or below has no
/// finite log, and then the natural scale is kept (log_transformed set false).
static void to_log_scale(nb::object self, nb::list& vals_df_array) {
    if (!truthy(self.attr("log_transformed"))) return;
    nb::object np = global("np");
    nb::object lg = np.attr("log1p")(nb::int_(1) + np.attr("array")(vals_df_array));
    if (truthy(np.attr("any")(np.attr("logical_not")(np.attr("isfinite")(lg)))))
        nb::setattr(self, "log_transformed", nb::bool_(false));
    else
        vals_df_array = nb::list(lg);
}

/// is_fitted_ set when every model is initialised. Otherwise is_fitted_ is removed and a
/// ValueError names the first target whose model could not be fitted, and its first missing
/// value (`gaps`: one per target, None for none) when it has one.
static void mark_fitted(nb::object self, const nb::list& gaps) {
    long k = 0, failed = -1;
    for (nb::handle m : self.attr("model")) {
        if (failed < 0 && !truthy(m.attr("is_initialized")())) failed = k;
        ++k;
    }
    if (failed < 0) {
        self.attr("set_model_fitted")();
        return;
    }
    if (has(self, "is_fitted_")) nb::delattr(self, "is_fitted_");
    std::string text = "The " + repr_string(self.attr("algorithm")) + " model could not be fitted to target " +
                       std::to_string(failed) + " on " + nb::cast<std::string>(to_str(self.attr("_totalsamples"))) +
                       " training rows: ";
    nb::object gap = failed < (long)nb::len(gaps) ? item(gaps, failed) : nb::object(none());
    if (!gap.is_none())
        text += "it holds missing values (first at row " + nb::cast<std::string>(to_str(gap)) + "); " + kFillGaps;
    else
        text += "the series is too short or too irregular for it; give more rows or choose another algorithm";
    raise(PyExc_ValueError, text);
}

nb::object fit(nb::object self, nb::object X, nb::object y, nb::object _reset_model) {
    fill_fit_attributes(self, X);
    if (update_fitted(self, X, _reset_model)) return self;
    // training afresh: from the caller's log-scale choice, not what the last fit found
    nb::setattr(self, "log_transformed", log_scale_choice(self));
    const engine::ForecasterAlgorithm* a = checked_algorithm(self);
    check_horizon_parameter(self);
    X = check_training_rows(self, X, y);
    long ts_col = read_times(self, X);
    nb::list targets = target_columns(self, X, ts_col);
    check_complete(X, targets, "The target", false);
    nb::list gaps;  // the first missing value of each target: the models that take none say so
    for (nb::handle c : targets) gaps.append(first_gap(X, c, false));
    nb::object exogenous_matrix = exogenous_rows(self, X, ts_col);
    nb::list vals_df_array;
    std::optional<long> ts_l = make_models(self, X, ts_col, a, vals_df_array);
    to_log_scale(self, vals_df_array);
    if (truthy(self.attr("debug")))
        py_print(to_str(self.attr("__class__")) + nb::str(" fit \n X==") + to_str(X) + nb::str("\n y=") + to_str(y));
    long n_targets = nb::cast<long>(to_int(self.attr("n_targets_")));
    for (long col = 0; col < n_targets; ++col) {
        try {
            if (col >= (long)nb::len(vals_df_array)) raise(PyExc_IndexError, "list index out of range");
            train_column(self, a, col, vals_df_array, ts_l, exogenous_matrix);
        } catch (nb::python_error& e) {
            if (!is_exception(e)) throw;
            raise_during(PyExc_Exception, nb::str("Failed to Fit Model.") + self.attr("model_name"), e);
        }
    }
    mark_fitted(self, gaps);
    return self;
}

}  // namespace pelmora
