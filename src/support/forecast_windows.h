// What the sliding-window forecasts of a forecaster are measured against.
#pragma once

#include "support/velora.h"

namespace velora {

/// The targets of every window of a table: for a 2-D numpy array X of n rows, the
/// columns `target_columns` (t of them) and the horizon `pred_win` (p), an array of
/// n - p + 1 rows and p * t columns whose row r holds the target values of rows r,
/// r + 1, ..., r + p - 1, step by step (the t targets of row r in target_columns order,
/// then those of row r + 1, ...). Row k is the truth of the k-th sliding forecast.
nb::object sliding_window_targets(nb::handle X, nb::handle target_columns, nb::handle pred_win);

}  // namespace velora
