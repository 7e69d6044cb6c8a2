// The window cutting of the window-transformer module and what its source files share:
// the family's row kinds and class objects, the table's columns as kernel buffers, the
// checks every cutting makes, and the cuttings themselves (windows, targets and look-ahead
// blocks, or the whole history). ts_transformer.cpp builds the classes; the Flatten lag
// matrices and the per-variable rows live in ts_transformer_flatten.cpp and
// ts_transformer_rows.cpp.
#pragma once

#include "velora_ts_libs/qarn/transformers/preprocessing/ts_transformer.h"

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "kernels/windows/window_gather.hpp"

namespace lagshaper {

using velora::ArrayView;
namespace kw = velora::windows;

inline constexpr const char* kSkipMessage = "skip observation should be greater than 0";

/// The per-variable rows (of the class itself, or of an exogenous class's inner
/// transformer).
enum class Family { Normalized, Difference, DifferenceNormalized, Localized };

/// The family's rows, in the module's table order.
enum Row {
    kFlatten,
    kNormalized,
    kDifference,
    kDifferenceX,
    kDifferenceNormalized,
    kLocalized,
    kLocalizedX,
    kNormalizedX,
    kFamilySize
};
/// The class objects, in table order, set as each class is built.
extern nb::handle Classes[kFamilySize];

// ---- numpy arrays as kernel buffers (ts_transformer_cuts.cpp) -----------------------

/// np.empty(shape, dtype=dtype), and the empty result np.array([]).
nb::object empty(nb::object shape, nb::handle dtype);
nb::object empty_float_1d();
/// Column positions of `list` in a table of `ncols` columns (numpy's negative indexing).
std::vector<std::int64_t> columns(nb::handle list, Py_ssize_t ncols);
/// The positions as a Python list of int.
nb::list as_list(const std::vector<std::int64_t>& v);

/// The table's columns `cols` as a 2-D array the byte gathers can read: the table
/// itself when it holds `dtype` (by default its own type, float for an object
/// table), else its columns `cols` converted to it.
struct Source {
    ArrayView a;
    std::vector<std::int64_t> cols;
};

/// The table X's columns `cols` as a Source of element type `dtype` (see Source).
Source source(nb::object X, const std::vector<std::int64_t>& cols, nb::handle dtype = nb::handle());
/// The byte-gather view of a 2-D array.
kw::Table table_of(const ArrayView& a);
/// Blocks of `block_rows` rows from `first` on, one per window, of the columns `cols`
/// of X, as a new array of the given shape and X's element type.
nb::object gather(nb::object X, const std::vector<std::int64_t>& cols, std::size_t first, std::size_t n_blocks,
                  std::size_t block_rows, nb::object shape);
/// A shape tuple.
nb::object shape_of(std::initializer_list<Py_ssize_t> dims);

// ---- checks and the cuttings (ts_transformer_cuts.cpp) ------------------------------

struct Prepared {
    nb::object X;  // dense numpy table
    Py_ssize_t rows = 0, cols = 0;
    nb::object span;  // get_max_lookback(lookback_win)
};

enum class Mode { Window, History };

/// A cut read straight from the table, after the cutting's own checks: look-back
/// L, skip S, prediction rows P and N windows.
struct TableCut {
    Prepared p;
    Py_ssize_t L = 0, S = 0, P = 0, N = 0;
};

/// The columns and counts of a window cut: look-back L, skip S, prediction rows
/// P and N windows starting at rows S, S + 1, ...
struct Cut {
    std::vector<std::int64_t> fcols, tcols;
    Py_ssize_t L = 0, S = 0, P = 0, N = 0;
};

/// Steps shared by every cutting: row check, frame values, check_array, fitted check,
/// column count; `dtype_none` keeps the element type.
Prepared prepare(nb::object self, nb::object X, bool dtype_none);
/// Window mode for a positive row span, whole history for -1 or less, else the look-back error.
Mode mode_of(nb::object self, nb::handle span);
/// skip_observation and pred_win, refused when negative.
Py_ssize_t skip_of(nb::object self);
Py_ssize_t pred_win_of(nb::object self);
/// The error of per-variable rows asked of a whole-history look-back.
[[noreturn]] void raise_whole_history();
/// The cut read straight from the table, after the cutting's own checks.
TableCut table_cut(nb::object self, nb::object X);
/// The columns and counts of a window cut of look-back L from row `skip` on.
Cut cut_of(nb::object self, const Prepared& p, Py_ssize_t L, Py_ssize_t skip);
/// The cut's targets: (N, P, T), or (N, T) when P <= 1.
nb::object targets_of(const Cut& c, const Prepared& p);
/// Windows (N, L, F), targets and (with_look_ahead) look-ahead blocks (N, P, A).
nb::object cut_windows(nb::object self, const Prepared& p, Py_ssize_t L, Py_ssize_t skip, bool with_look_ahead);
/// Whole-history cut: rows skip .. R-1 of the feature columns, row after row.
nb::object cut_history(nb::object self, const Prepared& p, Py_ssize_t skip, bool with_look_ahead);

// ---- Flatten's lag matrices (ts_transformer_flatten.cpp) -----------------------------

nb::object flatten_old_transform(nb::object self, nb::object X, nb::object y);
nb::object flatten_transform(nb::object self, nb::object X, nb::object y);
nb::object flatten_new_transform(nb::object self, nb::object X, nb::object y);
void flatten_setstate(nb::object self, nb::object state);

// ---- the per-variable rows (ts_transformer_rows.cpp) ---------------------------------

/// True when the cutting that `cls`'s transform reaches through super() is this
/// module's own, so the rows can be built from the table in one pass.
bool fused_cut_ok(nb::handle self, nb::handle cls);
/// The family's rows of X (feature rows, target rows), one per window and variable.
nb::object per_variable_rows(nb::object self, nb::handle cls, Family fam, nb::object X);
/// DifferenceNormalizedFlatten's rows: DifferenceFlatten's scaled by their own statistics.
nb::object difference_normalized_rows(nb::object self, nb::object X);
/// Predicted target rows back on the scale of the table.
nb::object per_variable_inverse(nb::object self, Family fam, nb::object y);

}  // namespace lagshaper
