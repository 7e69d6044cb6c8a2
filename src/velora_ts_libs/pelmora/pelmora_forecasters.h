// Pieces of the statistical-forecaster module shared by its source files: small
// Python-semantics helpers, and the steps one file defines and another calls.
#pragma once

#include "kernels/engine/forecaster_algorithms.hpp"
#include "support/velora.h"

#include <functional>
#include <optional>
#include <string>

namespace pelmora {

using namespace velora;

// ---- small Python-semantics helpers ----------------------------------------

inline bool is_minus1(nb::handle o) {
    return eq(o, nb::int_(-1));
}

inline bool has(nb::handle o, const char* name) {
    return nb::hasattr(o, name);
}

/// X[:, col]
inline nb::object column(nb::handle X, nb::handle col) {
    return X[nb::make_tuple(all_rows(), col)];
}

inline long n_columns(nb::handle X) {
    return nb::cast<long>(to_int(X.attr("shape")[1]));
}

/// Messages.get_message(*values, message_id=id)
template <class... V> inline nb::object message(const char* id, V&&... values) {
    return global("Messages").attr("get_message")(std::forward<V>(values)..., nb::arg("message_id") = id);
}

inline void warn_log(const char* text, nb::handle exc = nb::handle()) {
    if (exc.is_valid())
        global("logger").attr("warning")(text, nb::arg("exc_info") = exc);
    else
        global("logger").attr("warning")(text);
}

inline bool any_nan(nb::handle X) {
    nb::object np = global("np");
    return lt(nb::int_(0), np.attr("count_nonzero")(np.attr("isnan")(X)));
}

/// Older objects lack some switches: give them their values by presence test.
inline void fill_flags(nb::handle self, bool difference_all_data) {
    if (!has(self, "is_exogenous_pipeline_")) nb::setattr(self, "is_exogenous_pipeline_", nb::bool_(false));
    if (!has(self, "feature_column_indices")) nb::setattr(self, "feature_column_indices", nb::list());
    if (!has(self, "difference_all_data")) nb::setattr(self, "difference_all_data", nb::bool_(difference_all_data));
    if (!has(self, "diff_eta")) nb::setattr(self, "diff_eta", nb::bool_(true));
    if (!has(self, "disable_difference")) nb::setattr(self, "disable_difference", nb::bool_(false));
}

/// Distinct positions of `features` that are not in `targets`, in first-seen order.
inline nb::list exogenous_positions(nb::handle features, nb::handle targets) {
    nb::set target_set(targets);
    nb::list out;
    for (nb::handle f : features)
        if (!contains(target_set, f) && !contains(out, f)) out.append(f);
    return out;
}

inline bool is_exogenous_name(nb::handle name) {
    return contains(global("EXOGENOUS_MODELS"), name);
}

/// Turns each row of a result array into a plain list and appends it.
inline void append_rows(nb::list& out, nb::handle result) {
    for (nb::handle row : result) out.append(has(row, "tolist") ? row.attr("tolist")() : nb::list(row));
}

// ---- construction (pelmora_forecasters.cpp) ----------------------------------------

/// Whether a training afresh models the targets on the log scale: the engine keyword
/// log_transform when given, else the constructor's log_transformed. A forecaster saved before
/// that choice was kept apart chooses what its log_transformed flag says, as it did.
nb::object log_scale_choice(nb::handle self);

// ---- engine model factory (pelmora_forecasters_models.cpp) ----------------------

/// True once the forecaster itself has written a season into all_args (derived from the rows or
/// found in the data): that season is not the caller's.
bool season_from_data(nb::handle self);
void mark_season_from_data(nb::handle self);
/// The caller's season of kw_args as a number of rows (a share of the rows below 1, as for
/// Holt-Winters), or an invalid object when the caller gave none.
nb::object caller_season(nb::handle self, const nb::dict& kw_args);
/// The engine model of the algorithm named in kw["algorithm"], built as its row of the table says.
nb::object get_model(nb::object self, nb::dict kw);
nb::object get_model_id(nb::object, nb::object algorithm_name, nb::dict params);
nb::object get_estimators(nb::object cls, nb::object log_transform, nb::object target_column_indices,
                          nb::object time_column_index, nb::object prediction_horizon, nb::object lookback_win);

// ---- fitted state and fitting (pelmora_forecasters_fit.cpp) ---------------------

/// The not-fitted error of a prediction: Exception with the text of the fitted check's error.
void check_fitted(nb::handle self);
/// The attribute of the forecaster's own lock (never pickled).
inline constexpr const char* kPredictionLock = "_prediction_lock";
/// body() holding the forecaster's lock.
nb::object locked(nb::handle self, const std::function<nb::object()>& body);
void set_model_fitted(nb::object self);
/// TypeError naming a column of dates or durations (numpy's, or pandas' with or without a time
/// zone): the forecaster trains on numbers, time stamps included.
void check_numeric_columns(nb::handle X);
nb::object fit(nb::object self, nb::object X, nb::object y, nb::object _reset_model);

// ---- prediction (pelmora_forecasters_predict.cpp) -------------------------------

nb::object get_models_copy(nb::object self, nb::object);
nb::object predict(nb::object self, nb::object X, nb::object prediction_horizon, nb::object ts_col_loc,
                   nb::object prediction_type, nb::object supporting_features);
nb::object predict_sliding_window(nb::object self, nb::object X, nb::object prediction_horizon,
                                  nb::object ts_col_loc, nb::object supporting_features);
nb::object predict_multi_step_sliding_window(nb::object self, nb::object X, nb::object prediction_horizon,
                                             nb::object ts_col_loc, nb::object supporting_features);
nb::object get_exogenous_matrix(nb::object self, nb::object X, nb::object feature_column_indices,
                                nb::object ts_col, nb::object future_exog);
nb::object predict_on_history_single(nb::object self, nb::object X, nb::object prediction_horizon,
                                     nb::object ts_col_loc, nb::object supporting_features,
                                     nb::object ph_offset);

}  // namespace pelmora
