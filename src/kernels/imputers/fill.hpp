// Gap filling along the rows of a table: the last earlier value, the next later
// value, or one constant. One pass over a C-ordered or a Fortran-ordered float64 table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velora::imputers {

/// What a missing cell becomes.
enum class FillRule {
    Previous,  // the latest non-missing value above it in its column, else `fallback`
    Next,      // the earliest non-missing value below it in its column, else `fallback`
    Constant,  // `fallback`
};

/// A cell is missing when it is NaN or equals `marker` (a NaN marker means NaN only).
struct Missing {
    double marker;
};

/// Fills the missing cells of the columns flagged in `active` (one byte per
/// column; null means every column) of the rows x cols table `x` into `out`
/// (same layout; `out` may be `x`). Cells of other columns are copied.
/// `threads` > 1 splits the rows into that many chunks worked on in parallel.
void fill(const double* x, std::size_t rows, std::size_t cols, const std::uint8_t* active, Missing missing,
          FillRule rule, double fallback, double* out, unsigned threads = 1);

/// The same for a column-major (Fortran-ordered) table, column c at x + c * rows,
/// into `out` of that layout: each column is walked in its own memory order.
/// `threads` > 1 shares the columns out among that many threads.
void fill_columns(const double* x, std::size_t rows, std::size_t cols, const std::uint8_t* active, Missing missing,
                  FillRule rule, double fallback, double* out, unsigned threads = 1);

/// Number of threads worth using for a table of `cells` cells (1 below a few
/// hundred thousand cells, at most `limit`).
unsigned fill_threads(std::size_t cells, unsigned limit);

}  // namespace velora::imputers
