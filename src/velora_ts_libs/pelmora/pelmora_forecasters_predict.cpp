// Prediction of the statistical forecaster: forecasts after the training rows or after given
// rows, and forecasts over windows sliding over the rows.
#include "velora_ts_libs/pelmora/pelmora_forecasters.h"

#include "kernels/engine/model.hpp"
#include "support/integers.h"
#include "support/interrupt.h"

using namespace velora;

namespace pelmora {

// ---- prediction ------------------------------------------------------------

nb::object get_models_copy(nb::object self, nb::object) {
    // Copies the trained models by a pickle round trip, so that updating the copies with new rows
    // leaves the trained models as they were. The result is None, after a warning, when there are
    // no models or when copying fails.
    nb::object models = self.attr("model");
    if (models.is_none() || eq(models, nb::list())) {
        warn_log("No model defined");
        return none();
    }
    try {
        nb::object pickle = global("pickle");
        nb::list blobs, copies;
        for (nb::handle m : models) blobs.append(pickle.attr("dumps")(m));
        for (nb::handle b : blobs) copies.append(pickle.attr("loads")(b));
        return copies;
    } catch (nb::python_error& e) {
        // KeyboardInterrupt does not derive from Exception, so Ctrl-C passes on instead of being
        // reported as a failed copy.
        if (!is_exception(e)) throw;
        warn_log("Model Copy failed", e.value());
        return none();
    }
}

/// Rows of another width than the training rows are refused, as scikit-learn does (forecasters
/// fitted before the width was kept, and a time column given only with the call, pass).
static void check_width(nb::handle self, nb::handle X, nb::handle ts_col_loc) {
    if (!has(self, "n_features_in_") || nb::cast<long>(to_int(X.attr("ndim"))) != 2) return;
    if (!is_minus1(ts_col_loc) && is_minus1(self.attr("ts_icol_loc"))) return;
    long expected = nb::cast<long>(to_int(self.attr("n_features_in_")));
    long got = n_columns(X);
    if (got != expected)
        raise(PyExc_ValueError, "X has " + std::to_string(got) + " features, but PelMoraForecaster is expecting " +
                                    std::to_string(expected) + " features as input.");
}

nb::object predict(nb::object self, nb::object X, nb::object prediction_horizon, nb::object ts_col_loc,
                   nb::object prediction_type, nb::object supporting_features) {
    // The sliding methods called from here lock the same forecaster again, so the lock has to
    // allow re-entry by the thread that holds it.
    return locked(self, [&]() -> nb::object {
    fill_flags(self, false);
    if (!X.is_none()) {
        check_numeric_columns(X);
        nb::dict kw;
        kw["dtype"] = global("np").attr("float64");
        // One-dimensional and empty input is let through. An empty X later counts as no rows in
        // predict_on_history_single, which then forecasts from the end of the training rows.
        kw["ensure_2d"] = false;
        kw["ensure_min_samples"] = 0;
        X = check_array_allow_nonfinite(X, kw);
        if (any_nan(X)) raise(PyExc_Exception, message("VELORATSLIBS0067E"));
        check_width(self, X, ts_col_loc);
    }
    bool sliding = eq(prediction_type.attr("lower")(), global("Score").attr("PREDICT_SLIDING_WINDOW"));
    auto call = [&](const char* method) {
        return self.attr(method)(nb::arg("X") = X, nb::arg("prediction_horizon") = prediction_horizon,
                                 nb::arg("ts_col_loc") = ts_col_loc,
                                 nb::arg("supporting_features") = supporting_features);
    };
    // A horizon of -1 also takes this branch; horizon_steps later replaces it with the
    // forecaster's own horizon.
    if (sliding && le(prediction_horizon, nb::int_(1))) return call("predict_sliding_window");
    if (sliding && lt(nb::int_(1), prediction_horizon)) return call("predict_multi_step_sliding_window");
    check_fitted(self);
    // Fresh copies are needed for each call: forecast_history updates them with X, and reusing
    // them would carry the rows of an earlier call into this one.
    nb::setattr(self, "model_update_predict", self.attr("get_models_copy")());
    return call("predict_on_history_single");
    });
}

namespace {

/// Inverse of the log scale: e^z - 2.
nb::object from_log_scale(nb::handle forecasts) {
    return global("np").attr("expm1")(forecasts) - nb::int_(1);
}

// An empty list becomes -1, the mark for no time column.
nb::object first_if_list(nb::object v) {
    if (is_list(v)) return nb::len(v) == 0 ? nb::object(nb::int_(-1)) : nb::object(v[nb::int_(0)]);
    return v;
}

}  // namespace

/// One pass of forecasts over the rows of X; `multi_step` stops where the horizon
/// would run past the rows.
static nb::object sliding_pass(nb::object self, nb::object X, nb::object h, nb::object ts_col_loc,
                               nb::object supporting_features, bool multi_step) {
    nb::object np = global("np");
    // The sliding methods can be called directly, without the checks in predict, so NaN is tested
    // here too.
    if (!X.is_none() && any_nan(X)) raise(PyExc_Exception, message("VELORATSLIBS0067E"));
    check_fitted(self);
    nb::list result;
    X = np.attr("asarray")(X);
    nb::object ts_icol_loc = self.attr("ts_icol_loc");
    if (is_minus1(ts_col_loc) && !is_minus1(ts_icol_loc))
        ts_col_loc = first_if_list(ts_icol_loc);  // an empty list names no time column
    // One set of copies serves the whole pass. Without exogenous features each row updates them in
    // turn, so the forecast made after row i builds on rows 0 to i.
    nb::setattr(self, "model_update_predict", self.attr("get_models_copy")());
    bool exogenous = truthy(self.attr("is_exogenous_pipeline_"));
    nb::object one_step = self.attr("predict_on_history_single");
    if (!exogenous) {
        // This forecast uses no row of X: it starts at the end of the training rows and so covers
        // the first rows of X.
        nb::object first =
            multi_step ? one_step(none(), nb::arg("prediction_horizon") = h, nb::arg("ts_col_loc") = ts_col_loc,
                                  nb::arg("supporting_features") = supporting_features)
                       : one_step(none(), nb::arg("prediction_horizon") = h, nb::arg("ts_col_loc") = ts_col_loc);
        append_rows(result, first);
    }
    std::size_t n = nb::len(X);
    if (n != 0) {
        // L is the number of windows that fit in the rows: 10 rows with a horizon of 3 give 8. A
        // horizon longer than X gives 0 or less, and the loop does not run.
        long L = multi_step ? (long)n - nb::cast<long>(to_int(h)) + 1 : (long)n;
        for (long i = 0; i < L; ++i) {
            // The forecast made before the loop is already one of the L windows. In the example,
            // rows 0 to 6 give the other seven, and the last of these forecasts ends at row 9; one
            // more would run past X.
            if (i + 1 == L && !exogenous) continue;
            nb::list history;
            history.append(X[nb::int_(i)]);
            // The offset tells exogenous models how far the row lies after training: for i = 4 the
            // first step is forecast 5 steps ahead. With the default of -1 the offset would be the
            // length of history, which is 1 here.
            append_rows(result, one_step(history, nb::arg("prediction_horizon") = h, nb::arg("ts_col_loc") = ts_col_loc,
                                         nb::arg("ph_offset") = i));
        }
    }
    return np.attr("asarray")(result);
}

nb::object predict_sliding_window(nb::object self, nb::object X, nb::object prediction_horizon,
                                  nb::object ts_col_loc, nb::object supporting_features) {
    return locked(self, [&] { return sliding_pass(self, X, prediction_horizon, ts_col_loc, supporting_features, false); });
}

nb::object predict_multi_step_sliding_window(nb::object self, nb::object X, nb::object prediction_horizon,
                                             nb::object ts_col_loc, nb::object supporting_features) {
    return locked(self, [&] { return sliding_pass(self, X, prediction_horizon, ts_col_loc, supporting_features, true); });
}

// Gathers the feature columns and transposes them, so the result is a list of rows with one value
// per feature: two columns of three rows become three rows of two values. Without feature columns
// the result is an empty list, which the caller tests for.
nb::object get_exogenous_matrix(nb::object self, nb::object X, nb::object feature_column_indices,
                                nb::object ts_col, nb::object future_exog) {
    nb::list features_matrix;
    if (nb::len(feature_column_indices) == 0) return features_matrix;
    // With False, X has the layout of the training rows, so features are picked by index and the
    // time column is left out. Otherwise X holds features only, and its first n_features_ columns
    // are taken by position.
    if (future_exog.ptr() == Py_False) {
        for (nb::handle f : feature_column_indices)
            if (!eq(f, ts_col)) features_matrix.append(column(X, f));
    } else {
        nb::object n_features = self.attr("n_features_");
        long ncols = n_columns(X);
        for (long f = 0; f < ncols; ++f)
            if (lt(nb::int_(f), n_features)) features_matrix.append(column(X, nb::int_(f)));
    }
    nb::object np = global("np");
    return np.attr("asarray")(features_matrix, nb::arg("dtype") = global("float")).attr("T").attr("tolist")();
}

/// The number of forecast steps: the call's horizon, or the forecaster's for -1. TypeError for
/// a horizon that is no whole number, ValueError below 1 step or beyond engine::kMaxHorizon.
static nb::object horizon_steps(nb::handle self, nb::handle prediction_horizon) {
    bool own = is_minus1(prediction_horizon);
    nb::object h = own ? self.attr("prediction_horizon") : nb::borrow(prediction_horizon);
    // The upper limit is tested on the Python integer, before the conversion to long long, so that
    // a huge number gets the limit message as well.
    if (is_index(h) && lt(nb::int_(engine::kMaxHorizon), h))
        raise(PyExc_ValueError,
              engine::horizon_limit_message("prediction_horizon", nb::cast<std::string>(to_str(to_int(h)))));
    long long steps = to_index(h, "prediction_horizon");
    // A forecaster whose own horizon is still -1 ends up here too, which is why the message then
    // says where to give one.
    if (steps < 1)
        raise(PyExc_ValueError, "prediction_horizon must be at least 1 step, got " + repr_string(h) +
                                    (own ? ": give the horizon to predict or to the constructor" : ""));
    return nb::int_(steps);
}

// Forecasts from the trained models themselves, without updating them. Exogenous models are asked
// by number of steps and a feature row, the others by timestamp.
static nb::object forecast_only(nb::object self, nb::object prediction_horizon, long x_offset,
                                nb::list exogenous_features) {
    nb::object np = global("np");
    nb::list forecasts;
    nb::object prev_ts = self.attr("get_last_updated")();
    // Resolved before the try block, so that a bad horizon reaches the caller instead of being
    // logged as a warning.
    nb::object h = horizon_steps(self, prediction_horizon);
    try {
        bool exogenous = contains(global("EXOGENOUS_MODELS"), self.attr("model_name"));
        nb::object steps = global("range")(h);
        long i = 0;
        for (nb::handle step : steps) {
            (void)step;
            nb::list per_model;
            // Steps are counted from the end of training. After 10 given rows the first forecast
            // is 11 steps ahead; without rows it is 1 step ahead.
            nb::object f_ahead = nb::int_(i + 1 + x_offset);
            // Time moves on before the forecast, so the first one lies one training interval after
            // the last training row.
            if (!exogenous) prev_ts = prev_ts + self.attr("get_train_interval")();
            for (nb::handle m : self.attr("model")) {
                nb::object fr_val;
                if (exogenous) {
                    // When there are fewer feature rows than steps, the last row is repeated for
                    // the remaining steps.
                    nb::object row = i < (long)nb::len(exogenous_features) ? item(exogenous_features, i)
                                                                           : item(exogenous_features, -1);
                    fr_val = m.attr("forecast_ahead")(f_ahead, row);
                } else {
                    fr_val = m.attr("forecast_at")(prev_ts);
                }
                if (!truthy(np.attr("isfinite")(fr_val))) fr_val = nb::int_(0);
                per_model.append(fr_val);
            }
            forecasts.append(per_model);
            check_signals();  // a long horizon stops on Ctrl-C
            ++i;
        }
    } catch (nb::python_error& e) {
        // An ordinary exception ends the loop with a warning, and the steps finished so far are
        // returned, so the result can have fewer rows than the horizon. An interrupt is passed on.
        if (!is_exception(e)) throw;
        global("logger").attr("warning")(e.value());
    }
    if (truthy(self.attr("log_transformed"))) return np.attr("asarray")(from_log_scale(forecasts));
    return np.attr("asarray")(forecasts);
}

// Feeds the rows of X to the copies in model_update_predict and then forecasts from where those
// copies stand. The copies must therefore be set before the call, as predict and sliding_pass do.
static nb::object forecast_history(nb::object self, nb::object X, nb::object prediction_horizon,
                                   nb::object ts_col_loc) {
    nb::object np = global("np");
    nb::object ts_icol_loc = self.attr("ts_icol_loc");
    nb::object tci = self.attr("target_column_indices");
    nb::object n_targets = self.attr("n_targets_");
    long ncols = n_columns(X);
    std::size_t nrows = nb::len(X);
    nb::object mup = self.attr("model_update_predict");
    nb::object h = horizon_steps(self, prediction_horizon);

    nb::list pred_timestamps;
    nb::object ts_col = nb::int_(-1);
    // A time column given with the call counts even when training had none.
    bool no_time_column = is_minus1(ts_col_loc) && is_minus1(ts_icol_loc);
    if (!no_time_column && !is_minus1(ts_icol_loc)) no_time_column = nb::len(ts_icol_loc) == 0;
    nb::object timestamps;
    if (no_time_column) {
        // Without a time column the rows are numbered on from the last update: after 99, three
        // rows get 100, 101 and 102.
        nb::object last_update = self.attr("get_last_updated")(mup) + nb::int_(1);
        nb::object len_ts = nb::int_(nrows) + last_update;
        for (nb::handle t : np.attr("arange")(last_update, len_ts)) pred_timestamps.append(to_int(t));
        timestamps = pred_timestamps;
    } else {
        // Without explicit target columns, every column but the time column counts as a target.
        nb::object pred_cols = is_minus1(tci) ? nb::int_(ncols - 1) : nb::int_(nb::len(tci));
        ts_col = first_if_list(is_minus1(ts_col_loc) ? ts_icol_loc : ts_col_loc);
        if (lt(ts_col, nb::int_(0)) || le(nb::int_(ncols), ts_col))
            raise(PyExc_RuntimeError, message("VELORATSLIBS0005E", to_str(ts_col)));
        if (lt(pred_cols, n_targets))
            raise(PyExc_RuntimeError, message("VELORATSLIBS0006E", to_str(pred_cols), to_str(n_targets)));
        timestamps = column(X, ts_col);
    }

    nb::list vals_df_array;
    for (long v = 0; v < ncols; ++v) {
        nb::object vi = nb::int_(v);
        // Values are collected in column order, and the position in this list selects the model
        // that receives them. Without a time column ts_col is -1, which matches no column, so none
        // is left out.
        if ((!eq(vi, ts_col) && is_minus1(tci)) || (!is_minus1(tci) && contains(tci, vi)))
            vals_df_array.append(column(X, vi));
    }
    nb::object vals = vals_df_array;
    if (truthy(self.attr("log_transformed"))) {
        // This is ln(x + 2), which from_log_scale undoes: 3 becomes ln 5, and e to that power
        // minus 2 is 3 again. Values of -2 and below have no finite result and raise the error.
        nb::object lg = np.attr("log1p")(nb::int_(1) + np.attr("array")(vals_df_array));
        if (truthy(np.attr("any")(np.attr("logical_not")(np.attr("isfinite")(lg)))))
            raise(PyExc_Warning, message("VELORATSLIBS0007E"));
        vals = lg;
    }
    if (truthy(self.attr("debug")))
        py_print(to_str(self.attr("__class__")) + nb::str(" fit \n X==") + to_str(X));

    nb::object last_update = self.attr("get_last_updated")(mup);
    long n_t = nb::cast<long>(to_int(n_targets));
    for (std::size_t row = 0; row < nrows; ++row) {
        check_signals();
        nb::object t = timestamps[nb::int_(row)];
        // A row must be strictly newer than the one before it. After a last update at 10, the
        // timestamps 9, 11, 11 and 12 lead to updates at 11 and 12 only.
        if (lt(last_update, t)) {
            for (long col = 0; col < n_t; ++col) {
                // The try block covers a single target, so a failed update is printed and the
                // models of the other targets still get the row.
                try {
                    mup[nb::int_(col)].attr("update_model")(to_int(t),
                                                            global("float")(vals[nb::int_(col)][nb::int_(row)]));
                } catch (nb::python_error& e) {
                    if (!is_exception(e)) throw;
                    py_print("Skipping Update model, current Timestamp", to_str(t), "Current Value ",
                             to_str(vals[nb::int_(col)][nb::int_(row)]));
                }
            }
            last_update = t;
        } else {
            py_print("Skipping Update model, current timestamp is older than previous one.");
            py_print("Current Timestamp", to_str(t), "Previous Timestamp was ", to_str(last_update));
        }
    }

    nb::list forecasts;
    // Read again from the models, because last_update above also moves on when an update failed.
    // The forecasts must start from the time the models have reached.
    last_update = self.attr("get_last_updated")(mup);
    for (nb::handle step : global("range")(h)) {
        (void)step;
        nb::list per_model;
        last_update = last_update + self.attr("get_train_interval")();
        for (nb::handle m : mup) per_model.append(m.attr("forecast_at")(last_update));
        forecasts.append(per_model);
        check_signals();
    }
    if (truthy(self.attr("log_transformed"))) return np.attr("asarray")(from_log_scale(forecasts));
    return np.attr("asarray")(forecasts);
}

nb::object predict_on_history_single(nb::object self, nb::object X, nb::object prediction_horizon,
                                     nb::object ts_col_loc, nb::object supporting_features,
                                     nb::object ph_offset) {
    long x_offset = 0;
    bool skip_update = X.is_none() || nb::len(X) == 0;
    if (!skip_update) {
        nb::dict kw;
        kw["accept_sparse"] = true;
        X = global("check_array")(X, **kw);
        // Rows given without an offset count as lying directly after training, so their number is
        // the offset.
        x_offset = is_minus1(ph_offset) ? (long)nb::len(X) : nb::cast<long>(to_int(ph_offset));
    }
    // A forecaster without these attributes gets None for both, so that the reads below do not
    // fail.
    if (!has(self, "last_exogenous_values")) {
        nb::setattr(self, "last_exogenous_values", none());
        nb::setattr(self, "exog_column_indices", none());
    }
    if (!has(self, "n_targets_"))
        nb::setattr(self, "n_targets_", nb::int_(nb::len(nb::object(self.attr("target_column_indices")))));

    nb::list exogenous_features;
    // The default is a single row of the last known feature values, which forecast_only repeats
    // for all steps unless better rows are found below.
    exogenous_features.append(self.attr("last_exogenous_values"));
    if (truthy(self.attr("is_exogenous_pipeline_"))) {
        // Exogenous models are not updated with the rows of X; the rows supply feature values, and
        // the forecast goes through forecast_only.
        skip_update = true;
        nb::object ts_c = first_if_list(is_minus1(ts_col_loc) ? self.attr("ts_icol_loc") : ts_col_loc);
        nb::object ph = lt(nb::int_(0), prediction_horizon) ? prediction_horizon : self.attr("prediction_horizon");
        nb::object exog = self.attr("exog_column_indices");
        // Supporting features take precedence over X. They describe the steps to forecast, so the
        // first ph rows are used.
        if (!supporting_features.is_none() && nb::len(supporting_features) != 0) {
            nb::dict kw;
            kw["accept_sparse"] = true;
            supporting_features = global("check_array")(supporting_features, **kw);
            nb::object ex_matrix =
                self.attr("_get_exogenous_matrix")(supporting_features, exog, ts_c, nb::arg("future_exog") = true);
            if (nb::len(ex_matrix) >= 1) {
                nb::object head = ex_matrix[slice_of(none(), ph)];
                exogenous_features = nb::list(head);
            }
        } else if (!X.is_none() && nb::len(X) >= 1) {
            nb::object ex_matrix = self.attr("_get_exogenous_matrix")(X, exog, ts_c);
            if (nb::len(ex_matrix) >= 1) {
                // From X the most recent ph rows are taken: a horizon of 3 and 10 rows give rows 7
                // to 9. A shorter X is used whole, and forecast_only repeats its last row.
                if (le(ph, nb::int_(nb::len(ex_matrix)))) {
                    nb::object start = nb::int_(0) - ph;
                    exogenous_features = nb::list(nb::object(ex_matrix[slice_of(start, none())]));
                } else {
                    exogenous_features = nb::list(ex_matrix);
                }
            }
        }
    }

    if (truthy(self.attr("debug")))
        py_print(to_str(self.attr("__class__")) + nb::str(" predict \n X==") + to_str(X));
    check_fitted(self);

    // Without new rows the trained models can be used directly; forecast_history works on the
    // copies because it updates them.
    if (skip_update) return forecast_only(self, prediction_horizon, x_offset, exogenous_features);
    return forecast_history(self, X, prediction_horizon, ts_col_loc);
}

}  // namespace pelmora
