// Lag matrices of a table whose early rows have no history, and the way back.
//
// For a rows x vars table Y and an order k the lag matrix L has rows x (k * vars)
// columns, lag-major: L[i][l * vars + j] = Y[i - l][j], NaN where i - l < 0. Its
// first `vars` columns are Y itself.
#pragma once

#include <cstddef>

namespace velora::imputers {

/// Writes the lag matrix of the C-ordered rows x vars table `y` into `out`
/// (rows x order*vars, C-ordered). `order` < 1 counts as 1.
void lag_matrix(const double* y, std::size_t rows, std::size_t vars, std::size_t order, double* out);

/// The table back from a lag matrix: every cell Y[i][j] appears as
/// L[i + l][l * vars + j] for each lag l with i + l < rows; out[i][j] is the mean
/// of those copies that are not NaN, NaN when all are.
void from_lag_matrix(const double* lags, std::size_t rows, std::size_t vars, std::size_t order, double* out);

}  // namespace velora::imputers
