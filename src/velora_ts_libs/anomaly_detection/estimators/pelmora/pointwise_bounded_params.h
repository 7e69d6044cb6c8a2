// The hyperparameters of the pointwise bounded anomaly detector: its module and the
// vado operator that wraps it declare the same constructor.
#pragma once

#include "support/velora.h"

namespace velora::pointwise_bounded {

/// The hyperparameters, in the order of the constructor.
inline constexpr const char* kParams[] = {"confidence_interval",   "algorithm",
                                          "algorithm_type",        "ts_icol_loc",
                                          "log_transform",         "lookback_win",
                                          "target_column_indices", "feature_column_indices",
                                          "error_history_length",  "use_full_error_history",
                                          "error_horizon_length",  "max_anomaly_count",
                                          "update_with_anomaly",   "run_mode"};

/// The constructor's parameters: self, the hyperparameters with their defaults (run_mode
/// the module's RUNMODE_TEST), then **kwargs.
inline Params init_params() {
    return {"self",
            arg("confidence_interval") = 0.95,
            arg("algorithm") = "hw",
            arg("algorithm_type") = "additive",
            arg("ts_icol_loc") = -1,
            arg("log_transform") = false,
            arg("lookback_win") = 1,
            arg("target_column_indices") = -1,
            arg("feature_column_indices") = -1,
            arg("error_history_length") = 2,
            arg("use_full_error_history") = false,
            arg("error_horizon_length") = 2,
            arg("max_anomaly_count") = -1,
            arg("update_with_anomaly") = true,
            arg("run_mode") = global("RUNMODE_TEST"),
            varkw("kwargs")};
}

/// fit's parameters: self, X, y=None, _reset_model=True, **fit_params.
inline Params fit_params() {
    return {"self", "X", arg("y") = none(), arg("_reset_model") = true, varkw("fit_params")};
}

}  // namespace velora::pointwise_bounded
