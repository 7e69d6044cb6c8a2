// Window transformers: cutting a table of rows (time) by columns (variables)
// into look-back windows, and flattening the windows into lag matrices (one row
// per window, or one row per window and variable: raw, normalised, differenced
// or localised, with exogenous blocks), with inverse_transform back to the
// table scale. The window feature-extraction transformers of the same module
// live in ts_transformer_features.cpp.
#include "support/keep.h"
#include "velora_ts_libs/qarn/transformers/preprocessing/ts_transformer.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kernels/windows/variable_rows.hpp"
#include "kernels/windows/window_gather.hpp"
#include "support/mro.h"

using namespace velora;
using namespace nb::literals;
namespace kw = velora::windows;

namespace lagshaper {

nb::handle TimeTensorTransformer;

nb::object fmt(nb::handle value) {
    return global("format")(value);
}

void raise_message(PyObject* type, const char* id, nb::tuple args) {
    nb::object get_message = global("Messages").attr("get_message");
    nb::dict kwargs;
    kwargs["message_id"] = id;
    raise(nb::handle(type), get_message(*args, **kwargs));
}

}  // namespace lagshaper

using namespace lagshaper;

namespace {

const char* kSkipMessage = "skip observation should be greater than 0";
const char* kMappingMessage = "1 or more feature columns should have mapping lookback window";

// ---- the flatten family: one row per class --------------------------------------

/// What a class's transform returns: the lag matrix (one row per window), the
/// rows of one window and variable, or those joined with the flattened
/// exogenous columns.
enum class Kind { Lags, PerVariable, Exogenous };
/// The per-variable rows (of the class itself, or of an exogenous class's inner
/// transformer).
enum class Family { Normalized, Difference, DifferenceNormalized, Localized };
/// The constructor's look_ahead_fcol_index parameter: none, or a default of None,
/// or of one shared empty list (each instance still gets a list of its own).
enum class LookAhead { Absent, NoneDefault, ListDefault };

struct FlattenClass {
    const char* name;
    const char* bases;  // module globals, in order
    Kind kind;
    Family rows;  // per-variable and exogenous classes
    LookAhead look_ahead;
    bool skip;            // the constructor takes skip_observation
    const char* methods;  // methods after __init__, in definition order
    const char* doc;
    const char* inner_attr = nullptr;  // exogenous: attribute holding the inner transformer
    const char* inner_class = nullptr;
};

constexpr const char* kTTT = "TimeTensorTransformer";
constexpr const char* kTTTTarget = "TimeTensorTransformer TargetTransformer";
constexpr const char* kExoMethods = "_pre_fit _check_meta_data _check_window_params fit transform inverse_transform";

// Module order: Flatten, then (after the feature-extraction transformers) the rest.
constexpr FlattenClass kFamily[] = {
    {"Flatten", kTTT, Kind::Lags, Family::Localized, LookAhead::NoneDefault, true,
     "old_transform transform new_transform __setstate__",
     "Lag matrix: one row per look-back window holding the window's feature values\n"
     "(oldest row first), then the look-ahead values of its prediction rows; the\n"
     "second result holds the window's target rows."},
    {"NormalizedFlatten", kTTTTarget, Kind::PerVariable, Family::Normalized, LookAhead::Absent, true,
     "transform inverse_transform",
     "One row per window and variable, scaled by the row's own mean and standard\n"
     "deviation; the variable's next pred_win values on the same scale.\n"
     "feature_col_index and target_col_index must be equal."},
    {"DifferenceFlatten", kTTTTarget, Kind::PerVariable, Family::Difference, LookAhead::Absent, true,
     "transform inverse_transform",
     "One row per window and variable holding the first differences of the look-back;\n"
     "targets relative to the window's last value."},
    {"DifferenceFlattenX", kTTTTarget, Kind::Exogenous, Family::Difference, LookAhead::NoneDefault, true, kExoMethods,
     "Rows of one window and one target column: the target's first differences\n"
     "(DifferenceFlatten) followed by the window's flattened exogenous columns.",
     "tmp_difference_flatten_", "DifferenceFlatten"},
    {"DifferenceNormalizedFlatten", "DifferenceFlatten", Kind::PerVariable, Family::DifferenceNormalized,
     LookAhead::Absent, false, "transform inverse_transform",
     "One row per window and variable holding the look-back's first differences scaled\n"
     "by their own mean and standard deviation; targets on the same scale."},
    {"LocalizedFlatten", kTTTTarget, Kind::PerVariable, Family::Localized, LookAhead::Absent, true,
     "transform inverse_transform", "One row per window and variable holding the raw look-back values; raw targets."},
    {"LocalizedFlattenX", kTTTTarget, Kind::Exogenous, Family::Localized, LookAhead::ListDefault, true,
     "_pre_fit _check_window_params _check_meta_data fit transform inverse_transform",
     "Rows of one window and one target column: the target's raw look-back\n"
     "(LocalizedFlatten) followed by the window's flattened exogenous columns.",
     "tmp_localized_flatten_", "LocalizedFlatten"},
    {"NormalizedFlattenX", kTTTTarget, Kind::Exogenous, Family::Normalized, LookAhead::Absent, true, kExoMethods,
     "Rows of one window and one target column: the target's normalised look-back\n"
     "(NormalizedFlatten) followed by the window's flattened exogenous columns.",
     "tmp_localized_flatten_", "NormalizedFlatten"},
};
constexpr int kFamilySize = sizeof(kFamily) / sizeof(kFamily[0]);
enum Row {
    kFlatten,
    kNormalized,
    kDifference,
    kDifferenceX,
    kDifferenceNormalized,
    kLocalized,
    kLocalizedX,
    kNormalizedX
};

/// The class objects, in table order, set as each class is built.
nb::handle Classes[kFamilySize];
/// The one empty list a LookAhead::ListDefault signature shows as its default.
nb::handle SharedEmptyLookAhead;

// ---- small Python helpers ----------------------------------------------------

nb::object np() {
    return global("np");
}

bool has(nb::handle obj, const char* name) {
    return nb::hasattr(obj, name);
}

// ---- numpy arrays as kernel buffers -------------------------------------------

nb::object empty(nb::object shape, nb::handle dtype) {
    return np().attr("empty")(shape, "dtype"_a = dtype);
}
nb::object empty_float_1d() {
    return np().attr("array")(nb::list());
}

/// Column positions of `list` in a table of `ncols` columns, negative positions
/// counting from the end as numpy's indexing does.
std::vector<std::int64_t> columns(nb::handle list, Py_ssize_t ncols) {
    std::vector<std::int64_t> out;
    for (nb::handle h : list) {
        Py_ssize_t c;
        try {
            c = to_ssize(h);
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_TypeError)) throw;
            raise(PyExc_IndexError, "arrays used as indices must be of integer (or boolean) type");
        }
        if (c < -ncols || c >= ncols)
            raise(PyExc_IndexError,
                  "index " + std::to_string(c) + " is out of bounds for axis 1 with size " + std::to_string(ncols));
        out.push_back(c < 0 ? c + ncols : c);
    }
    return out;
}

nb::list as_list(const std::vector<std::int64_t>& v) {
    nb::list l;
    for (auto c : v) l.append(nb::int_(c));
    return l;
}

/// The table's columns `cols` as a 2-D array the byte gathers can read: the table
/// itself when it holds `dtype` (by default its own type, float for an object
/// table), else its columns `cols` converted to it.
struct Source {
    ArrayView a;
    std::vector<std::int64_t> cols;
};

Source source(nb::object X, const std::vector<std::int64_t>& cols, nb::handle dtype = nb::handle()) {
    ArrayView a = array_view(X);
    if (!dtype.is_valid() && !a.object) return {a, cols};
    if (!dtype.is_valid()) dtype = nb::handle((PyObject*)&PyFloat_Type);
    if (!a.object && eq(X.attr("dtype"), dtype)) return {a, cols};
    nb::object sub = X[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), as_list(cols))];
    sub = np().attr("asarray")(sub, "dtype"_a = dtype);
    std::vector<std::int64_t> seq(cols.size());
    for (std::size_t j = 0; j < seq.size(); ++j) seq[j] = static_cast<std::int64_t>(j);
    return {array_view(sub), seq};
}

kw::Table table_of(const ArrayView& a) {
    return {a.data, a.itemsize, a.strides[0], a.strides[1]};
}

/// Copies blocks of `block_rows` rows from `first` on, one per window, of the
/// columns `cols` of the source into `dst`, blocks `dst_stride` bytes apart.
void gather_into(const Source& s, std::size_t first, std::size_t n_blocks, std::size_t block_rows, char* dst,
                 std::ptrdiff_t dst_stride) {
    nb::gil_scoped_release nogil;
    kw::gather_blocks(table_of(s.a), s.cols.data(), s.cols.size(), first, n_blocks, block_rows, dst, dst_stride);
}

/// Blocks of `block_rows` rows from `first` on, one per window, of the columns
/// `cols` of X, as a new array of the given shape and X's element type.
nb::object gather(nb::object X, const std::vector<std::int64_t>& cols, std::size_t first, std::size_t n_blocks,
                  std::size_t block_rows, nb::object shape) {
    Source s = source(X, cols);
    nb::object out = empty(shape, s.a.owner.attr("dtype"));
    if (n_blocks == 0 || block_rows == 0 || cols.empty()) return out;
    gather_into(s, first, n_blocks, block_rows, array_data(out),
                static_cast<std::ptrdiff_t>(block_rows * cols.size() * s.a.itemsize));
    return out;
}

nb::object shape_of(std::initializer_list<Py_ssize_t> dims) {
    nb::list l;
    for (auto d : dims) l.append(nb::int_(d));
    return nb::tuple(l);
}

// ---- checks and conversion shared by the cuttings ------------------------------

struct Prepared {
    nb::object X;  // dense numpy table
    Py_ssize_t rows = 0, cols = 0;
    nb::object span;  // get_max_lookback(lookback_win)
};

/// Steps shared by every cutting: row check (through the instance), frame values,
/// check_array, fitted check, column count; `dtype_none` keeps the element type.
Prepared prepare(nb::object self, nb::object X, bool dtype_none) {
    self.attr("_check_meta_data")(X.attr("shape"));
    if (is_instance(X, global("pd").attr("DataFrame"))) X = X.attr("values");
    if (dtype_none)
        X = global("check_array")(X, "accept_sparse"_a = true, "dtype"_a = nb::none());
    else
        X = global("check_array")(X, "accept_sparse"_a = true);
    global("check_is_fitted")(self, "n_features_");
    nb::object shape = X.attr("shape");
    if (!eq(item(shape, 1), self.attr("n_features_"))) raise_message(PyExc_ValueError, "VELORATSLIBS0032E");
    // Sparse tables pass the conversion; windows are cut from their dense form.
    if (!is_instance(X, np().attr("ndarray"))) X = X.attr("toarray")();
    Prepared p;
    p.X = X;
    p.rows = to_ssize(item(shape, 0));
    p.cols = to_ssize(item(shape, 1));
    return p;
}

enum class Mode { Window, History };

/// Window mode for a positive row span, whole history for -1 or less, else the
/// look-back error.
Mode mode_of(nb::object self, nb::handle span) {
    if (lt(nb::int_(0), span)) return Mode::Window;
    if (le(span, nb::int_(-1))) return Mode::History;
    raise_message(PyExc_Exception, "VELORATSLIBS0033E", nb::make_tuple(fmt(self.attr("lookback_win"))));
}

Py_ssize_t skip_of(nb::object self) {
    Py_ssize_t s = to_ssize(self.attr("skip_observation"));
    // A negative skip would make windows wrap around to the end of the table.
    if (s < 0) raise(PyExc_Exception, kSkipMessage);
    return s;
}

Py_ssize_t pred_win_of(nb::object self) {
    Py_ssize_t p = to_ssize(self.attr("pred_win"));
    if (p < 0) raise(PyExc_ValueError, "pred_win must not be negative");
    return p;
}

[[noreturn]] void raise_whole_history() {
    raise(PyExc_ValueError,
          "per-variable rows need look-back windows: lookback_win must span at least one row, "
          "not the whole history");
}

/// A cut read straight from the table, after the cutting's own checks: look-back
/// L, skip S, prediction rows P and N windows.
struct TableCut {
    Prepared p;
    Py_ssize_t L = 0, S = 0, P = 0, N = 0;
};

TableCut table_cut(nb::object self, nb::object X) {
    TableCut c;
    c.p = prepare(self, X, true);
    nb::object span = global("get_max_lookback")(self.attr("lookback_win"));
    if (mode_of(self, span) == Mode::History) raise_whole_history();
    c.L = to_ssize(span);
    c.S = skip_of(self);
    c.P = pred_win_of(self);
    c.N = c.p.rows - c.L - c.P - c.S + 1;
    return c;
}

/// The columns and counts of a window cut: look-back L, skip S, prediction rows
/// P and N windows starting at rows S, S + 1, ...
struct Cut {
    std::vector<std::int64_t> fcols, tcols;
    Py_ssize_t L = 0, S = 0, P = 0, N = 0;
};

Cut cut_of(nb::object self, const Prepared& p, Py_ssize_t L, Py_ssize_t skip) {
    Cut c;
    c.fcols = columns(self.attr("feature_col_index"), p.cols);
    c.tcols = columns(self.attr("target_col_index"), p.cols);
    c.L = L, c.S = skip, c.P = pred_win_of(self);
    c.N = p.rows - L - c.P - skip + 1;
    return c;
}

/// The cut's targets: (N, P, T), or (N, T) when P <= 1.
nb::object targets_of(const Cut& c, const Prepared& p) {
    if (c.N <= 0) return empty_float_1d();
    const Py_ssize_t T = c.tcols.size();
    if (c.P > 1) return gather(p.X, c.tcols, c.L + c.S, c.N, c.P, shape_of({c.N, c.P, T}));
    return gather(p.X, c.tcols, c.L + c.S + c.P - 1, c.N, 1, shape_of({c.N, T}));
}

/// Cuts windows (N, L, F), targets (N, P, T) or (N, T) and look-ahead blocks
/// (N, P, A) starting at row `skip`; `with_look_ahead` adds the third array.
nb::object cut_windows(nb::object self, const Prepared& p, Py_ssize_t L, Py_ssize_t skip, bool with_look_ahead) {
    const Cut c = cut_of(self, p, L, skip);
    nb::object x =
        c.N > 0 ? gather(p.X, c.fcols, skip, c.N, L, shape_of({c.N, L, (Py_ssize_t)c.fcols.size()})) : empty_float_1d();
    nb::object y = targets_of(c, p), lx = empty_float_1d();
    if (!with_look_ahead) return nb::make_tuple(x, y);
    auto acols = columns(self.attr("look_ahead_fcol_index"), p.cols);
    if (!acols.empty() && c.N > 0)
        lx = gather(p.X, acols, L + skip, c.N, c.P, shape_of({c.N, c.P, (Py_ssize_t)acols.size()}));
    return nb::make_tuple(x, y, lx);
}

/// Whole-history cut: rows skip .. R-1 of the feature columns, row after row.
nb::object cut_history(nb::object self, const Prepared& p, Py_ssize_t skip, bool with_look_ahead) {
    auto fcols = columns(self.attr("feature_col_index"), p.cols);
    const Py_ssize_t n = skip < p.rows ? p.rows - skip : 0;
    nb::object x = gather(p.X, fcols, skip, 1, n, shape_of({n * (Py_ssize_t)fcols.size()}));
    nb::object y = x.attr("copy")();
    if (!with_look_ahead) return nb::make_tuple(x, y);
    return nb::make_tuple(x, y, empty_float_1d());
}

// ---- TimeTensorTransformer ----------------------------------------------------

void ttt_init(nb::object self, nb::object feature_col_index, nb::object target_col_index,
              nb::object look_ahead_fcol_index, nb::object lookback_win, nb::object pred_win,
              nb::object skip_observation) {
    nb::setattr(self, "feature_col_index", feature_col_index);
    nb::setattr(self, "target_col_index", target_col_index);
    nb::setattr(self, "lookback_win", lookback_win);
    nb::setattr(self, "pred_win", pred_win);
    nb::setattr(self, "skip_observation", skip_observation);
    if (look_ahead_fcol_index.is_none()) look_ahead_fcol_index = nb::list();
    nb::setattr(self, "look_ahead_fcol_index", look_ahead_fcol_index);
    nb::object n = nb::int_(nb::len(feature_col_index));
    nb::setattr(self, "_input_data_dim", nb::make_tuple(nb::none(), n));
    nb::setattr(self, "_output_data_dim", nb::make_tuple(nb::none(), nb::make_tuple(lookback_win, n)));
}

void ttt_check_meta_data(nb::object self, nb::object data_shape) {
    if (self.attr("feature_col_index").is_none()) raise_message(PyExc_Exception, "VELORATSLIBS0027E");
    if (self.attr("target_col_index").is_none()) raise_message(PyExc_Exception, "VELORATSLIBS0028E");
    nb::object lookback_win = self.attr("lookback_win"), pred_win = self.attr("pred_win");
    nb::object needed;
    if (has(self, "skip_observation"))
        needed = global("get_max_lookback")(lookback_win) + pred_win + self.attr("skip_observation");
    else
        needed = lookback_win + pred_win;
    nb::object rows = item(data_shape, 0);
    if (lt(rows, needed))
        raise_message(PyExc_Exception, "VELORATSLIBS0029E",
                      nb::make_tuple(fmt(lookback_win), fmt(pred_win), fmt(rows)));
}

void ttt_adjust_indices(nb::object self, nb::object target_columns, nb::object feature_columns) {
    nb::setattr(self, "feature_col_index", feature_columns.is_none() ? nb::list() : feature_columns);
    nb::setattr(self, "target_col_index", target_columns.is_none() ? nb::list() : target_columns);
}

void ttt_check_window_params(nb::object self) {
    nb::object lookback_win = self.attr("lookback_win");
    if (is_list(lookback_win) && nb::len(nb::object(self.attr("feature_col_index"))) != nb::len(lookback_win))
        raise(PyExc_Exception, kMappingMessage);
    if (has(self, "lookback_win_min")) {
        nb::object bound = self.attr("lookback_win_min");
        if (le(global("get_max_lookback")(lookback_win), bound))
            raise_message(PyExc_Exception, "VELORATSLIBS0030E", nb::make_tuple(fmt(bound)));
    }
    if (has(self, "pred_win_min")) {
        nb::object bound = self.attr("pred_win_min");
        if (le(self.attr("pred_win"), bound))
            raise_message(PyExc_Exception, "VELORATSLIBS0031E", nb::make_tuple(fmt(bound)));
    }
    if (lt(self.attr("skip_observation"), nb::int_(0))) raise(PyExc_Exception, kSkipMessage);
}

nb::object ttt_apply_custom_transformer_func(nb::object self, nb::object func_list, nb::object values,
                                             nb::object col_prefix) {
    nb::list features, names;
    nb::object mapper = global("mapper");
    nb::object ndarray = np().attr("ndarray");
    for (nb::handle func : func_list) {
        nb::object result = mapper(func)(values);
        if (is_list(result) || is_instance(result, ndarray)) {
            Py_ssize_t k = 0;
            for (nb::handle element : result) {
                names.append(col_prefix + nb::borrow(func) + nb::str("_") + nb::str(nb::int_(k++)));
                features.append(element);
            }
        } else {
            names.append(col_prefix + nb::borrow(func));
            features.append(result);
        }
    }
    nb::list rows;
    rows.append(features);
    return global("pd").attr("DataFrame")(np().attr("array")(rows), "columns"_a = names);
}

nb::object ttt_apply_transformer_func(nb::object self, nb::object df, nb::object func_list, nb::object pd_func_list) {
    nb::object result = nb::none();
    nb::object pd = global("pd");
    auto join = [&](nb::object part) {
        if (is_instance(result, pd.attr("DataFrame")))
            result = pd.attr("concat")(nb::make_tuple(result, part), "axis"_a = 1);
        else
            result = part;
    };
    for (nb::handle col : df.attr("columns")) {
        nb::object prefix = nb::str("c") + nb::str(col) + nb::str("_");
        nb::object values = df[col];
        if (!func_list.is_none()) join(self.attr("_apply_custom_transformer_func")(func_list, values, prefix));
        if (!pd_func_list.is_none()) {
            nb::list names;
            for (nb::handle name : pd_func_list) names.append(prefix + nb::borrow(name));
            nb::object aggregates = values.attr("agg")(pd_func_list).attr("tolist")();
            join(pd.attr("DataFrame")(aggregates, "index"_a = names).attr("T"));
        }
    }
    return result;
}

nb::object ttt_fit(nb::object self, nb::object X, nb::object y) {
    self.attr("_check_meta_data")(X.attr("shape"));
    if (has(self, "skip_observation")) {
        self.attr("_check_window_params")();
        X = global("check_array")(X, "accept_sparse"_a = true, "dtype"_a = nb::none());
    } else {
        X = global("check_array")(X, "accept_sparse"_a = true);
    }
    nb::setattr(self, "n_features_", nb::int_(to_ssize(item(X.attr("shape"), 1))));
    return self;
}

nb::object ttt_o_transform(nb::object self, nb::object X, nb::object y) {
    Prepared p = prepare(self, X, false);
    nb::object lookback_win = self.attr("lookback_win");
    if (lt(nb::int_(0), lookback_win)) return cut_windows(self, p, to_ssize(lookback_win), 0, false);
    if (le(lookback_win, nb::int_(-1))) return cut_history(self, p, 0, false);
    raise_message(PyExc_Exception, "VELORATSLIBS0033E", nb::make_tuple(fmt(lookback_win)));
}

nb::object ttt_transform(nb::object self, nb::object X, nb::object y) {
    if (has(self, "skip_observation")) return self.attr("n_transform")(X, y);
    return self.attr("o_transform")(X, y);
}

nb::object ttt_n_transform(nb::object self, nb::object X, nb::object y) {
    Prepared p = prepare(self, X, true);
    nb::object span = global("get_max_lookback")(self.attr("lookback_win"));
    if (mode_of(self, span) == Mode::Window) {
        Py_ssize_t L = to_ssize(span);
        return cut_windows(self, p, L, skip_of(self), true);
    }
    return cut_history(self, p, skip_of(self), true);
}

void ttt_setstate(nb::object self, nb::object state) {
    super_(TimeTensorTransformer, self).attr("__setstate__")(state);
    if (!has(self, "skip_observation")) nb::setattr(self, "skip_observation", nb::int_(0));
    if (!has(self, "look_ahead_fcol_index")) nb::setattr(self, "look_ahead_fcol_index", nb::list());
}

// ---- Flatten -------------------------------------------------------------------

/// Positions (row in the window, column) of the values that a lag-matrix row
/// takes from its window, in the row's order.
struct Picks {
    std::vector<std::int64_t> rows, cols;
    void add(std::int64_t r, std::int64_t c) {
        rows.push_back(r);
        cols.push_back(c);
    }
    /// Rows first .. first + nrows - 1 of columns col0 .. col0 + ncols - 1, row after row.
    void block(Py_ssize_t first, Py_ssize_t nrows, Py_ssize_t col0, Py_ssize_t ncols) {
        for (Py_ssize_t r = first; r < first + nrows; ++r)
            for (Py_ssize_t j = col0; j < col0 + ncols; ++j) add(r, j);
    }
};

/// Rows and columns of a window (`rows` long, F columns) that a list look-back
/// selects: for entry j, the last e rows (int e) or the rows L - p for lag
/// positions p, of window column j, entries in list order.
void lag_picks(nb::handle lookback_win, Py_ssize_t L, Py_ssize_t rows, Py_ssize_t F, Picks& picks) {
    Py_ssize_t j = 0;
    for (nb::handle entry : lookback_win) {
        if (j >= F)
            raise(PyExc_IndexError,
                  "index " + std::to_string(j) + " is out of bounds for axis 1 with size " + std::to_string(F));
        if (is_list(entry)) {
            for (nb::handle pos : entry) {
                Py_ssize_t r;
                try {
                    r = L - to_ssize(pos);
                } catch (nb::python_error& e) {
                    if (!e.matches(PyExc_TypeError)) throw;
                    raise(PyExc_IndexError, "arrays used as indices must be of integer (or boolean) type");
                }
                if (r < -rows || r >= rows)
                    raise(PyExc_IndexError, "index " + std::to_string(r) + " is out of bounds for axis 0 with size " +
                                                std::to_string(rows));
                picks.add(r < 0 ? r + rows : r, j);
            }
        } else {
            // window[-e:]: Python slice semantics over the window's rows
            Py_ssize_t start = -to_ssize(entry);
            if (start < 0) {
                start += rows;
                if (start < 0) start = 0;
            } else if (start > rows) {
                start = rows;
            }
            picks.block(start, rows - start, j, 1);
        }
        ++j;
    }
}

/// Windows a lag matrix reads, in the matrix's element type: an array kept alive
/// by `owner`, its strides, and the picks taken from each window.
struct Part {
    nb::object owner;
    kw::Windows w;
    Picks picks;
};

/// The windows of an array (N, rows, columns) -- a 2-D array is N windows of one row.
Part array_part(nb::object a, Picks picks) {
    ArrayView v = array_view(a);
    const std::ptrdiff_t rs = v.shape.size() == 3 ? v.strides[1] : 0;
    return {a, {v.data, v.itemsize, v.strides[0], rs, v.strides.back()}, std::move(picks)};
}

/// One row per window of `dtype`: the picks of the parts side by side, each part
/// one gather.
nb::object lag_matrix(Py_ssize_t n, nb::handle dtype, const std::vector<Part>& parts) {
    std::size_t width = 0;
    for (const Part& part : parts) width += part.picks.rows.size();
    nb::object out = empty(shape_of({n, (Py_ssize_t)width}), dtype);
    const std::size_t es = to_ssize(out.attr("itemsize"));
    char* o = array_data(out);
    nb::gil_scoped_release nogil;
    for (const Part& part : parts) {
        const Picks& p = part.picks;
        kw::gather_picks(part.w, p.rows.data(), p.cols.data(), p.rows.size(), n, o, width * es);
        o += p.rows.size() * es;
    }
    return out;
}

/// A block of `width` columns over the prediction rows regrouped to one row per
/// window (step-major when pred_win > 1).
nb::object block_rows(nb::object self, nb::object block, Py_ssize_t width) {
    nb::object pred_win = self.attr("pred_win");
    if (eq(pred_win, nb::int_(1))) {
        if (width > 1) return block.attr("reshape")(-1, width);
        return np().attr("array")(block.attr("ravel")()).attr("reshape")(-1, 1);
    }
    if (width == 1) return block.attr("reshape")(-1, pred_win);
    return block.attr("reshape")(-1, pred_win * nb::int_(width));
}

nb::object target_rows(nb::object self, nb::object targets) {
    return block_rows(self, targets, nb::len(nb::object(self.attr("target_col_index"))));
}

/// Look-ahead blocks as rows; without look-ahead columns the block as it is.
nb::object look_ahead_rows(nb::object self, nb::object block) {
    Py_ssize_t A = nb::len(nb::object(self.attr("look_ahead_fcol_index")));
    return A > 0 ? block_rows(self, block, A) : block;
}

/// The lag matrix over what a cutting returned -- windows (N, L, F) or, for a
/// whole-history cut, single values -- and its targets and look-ahead blocks: the
/// values of each window row after row for an int look-back, its picked lags for
/// a list one, then the look-ahead rows.
nb::object cut_lag_matrix(nb::object self, nb::object lookback_win, const std::vector<nb::object>& parts) {
    nb::object npm = np(), f64 = npm.attr("float64");
    nb::object windows = npm.attr("asarray")(parts[0]), dtype, rows;
    const Py_ssize_t n = nb::len(windows);
    const bool list = is_list(lookback_win);
    if (list) dtype = npm.attr("result_type")(f64, windows.attr("dtype"));
    const Py_ssize_t width = n > 0 ? to_ssize(windows.attr("size")) / n : 0;
    const Py_ssize_t ndim = to_ssize(windows.attr("ndim"));
    Picks picks;
    if (n == 0) {
        rows = empty_float_1d();
    } else if (list && ndim < 3) {
        if (nb::len(lookback_win) > 0) raise(PyExc_IndexError, "invalid index to scalar variable.");
        rows = npm.attr("empty")(shape_of({n, 0}));
    } else if (list) {
        ArrayView v = array_view(windows);
        lag_picks(lookback_win, to_ssize(global("get_max_lookback")(lookback_win)), v.shape[1], v.shape[2], picks);
        if (ndim > 3 || v.object) {  // trailing axes or references to objects: numpy takes the picks
            nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
            rows = windows[nb::make_tuple(all, npm.attr("asarray")(as_list(picks.rows), "dtype"_a = "intp"),
                                          npm.attr("asarray")(as_list(picks.cols), "dtype"_a = "intp"))]
                       .attr("astype")(dtype);
        }
    } else if (width == 0) {  // windows without values: rows of nothing
        rows = npm.attr("empty")(shape_of({n, 0}));
    } else {
        dtype = windows.attr("dtype");
        if (array_view(windows).object) {
            rows = windows.attr("reshape")(n, width);
        } else {
            if (ndim != 3) windows = windows.attr("reshape")(n, 1, width);
            ArrayView v = array_view(windows);
            picks.block(0, v.shape[1], 0, v.shape[2]);
        }
    }
    nb::object targets = target_rows(self, parts[1]);
    nb::object ahead = parts.size() > 2 ? look_ahead_rows(self, parts[2]) : nb::object(nb::list());
    const bool with_ahead = nb::len(ahead) > 0;
    nb::object block = with_ahead ? npm.attr("asarray")(ahead) : nb::none();
    if (!rows.is_valid()) {
        // The windows' picks and the look-ahead rows side by side, in their common
        // type; look-ahead blocks of other shapes are joined as numpy joins them.
        const bool beside =
            with_ahead && to_ssize(block.attr("ndim")) == 2 && nb::len(block) == n && !array_view(block).object;
        if (beside) dtype = npm.attr("result_type")(dtype, block.attr("dtype"));
        std::vector<Part> all = {array_part(windows.attr("astype")(dtype, "copy"_a = false), std::move(picks))};
        if (beside) {
            Picks each;
            each.block(0, 1, 0, to_ssize(item(block.attr("shape"), 1)));
            all.push_back(array_part(block.attr("astype")(dtype, "copy"_a = false), std::move(each)));
        }
        rows = lag_matrix(n, dtype, all);
        if (beside || !with_ahead) return nb::make_tuple(rows, targets);
    }
    if (with_ahead) rows = npm.attr("hstack")(nb::make_tuple(rows, ahead));
    return nb::make_tuple(rows, targets);
}

/// The lag matrix read straight from the table while the cutting is this module's
/// own: per window the lags the look-back picks from its L rows of the feature
/// columns, then the look-ahead columns of its P prediction rows; and the target
/// rows. A list look-back's values are float (or wider), an int look-back keeps the
/// table's element type (float for an object table).
nb::object table_lag_matrix(nb::object self, nb::object X, nb::object lookback_win, nb::object span) {
    const bool list = is_list(lookback_win);
    Prepared p = prepare(self, X, true);
    if (mode_of(self, span) == Mode::History)
        return cut_lag_matrix(self, lookback_win, unpack(cut_history(self, p, skip_of(self), true), 3));
    const Py_ssize_t L = to_ssize(span), S = skip_of(self);
    if (list) pred_win_of(self);  // a list look-back's cut checks pred_win before the columns
    const Cut c = cut_of(self, p, L, S);
    nb::object f64 = np().attr("float64"), dtype = array_view(p.X).object ? f64 : p.X.attr("dtype");
    // An object table converts to float one selection at a time, in this order (the
    // first that fails is reported): an int look-back's feature columns before the
    // targets unless look-ahead rows follow them, the look-ahead columns, then a list
    // look-back's feature columns once its lags are known.
    std::optional<Source> lags;
    const bool ahead = nb::len(nb::object(self.attr("look_ahead_fcol_index"))) > 0 && c.P > 0;
    if (!list && !ahead && c.N > 0) lags = source(p.X, c.fcols, dtype);
    nb::object targets = targets_of(c, p);
    if (!list && !lags && c.N > 0) lags = source(p.X, c.fcols, dtype);
    const auto acols = columns(self.attr("look_ahead_fcol_index"), p.cols);
    if (c.N <= 0) return nb::make_tuple(empty_float_1d(), target_rows(self, targets));
    Source look = source(p.X, acols);
    const Py_ssize_t F = c.fcols.size(), A = acols.size();
    Picks picks, after;
    if (list) {
        lag_picks(lookback_win, L, L, F, picks);
        dtype = np().attr("result_type")(f64, dtype);
        lags = source(p.X, c.fcols, dtype);
    } else {
        picks.block(0, L, 0, F);
        if (F == 0) dtype = A > 0 ? np().attr("result_type")(f64, dtype) : f64;  // rows without values are float
    }
    if (!eq(look.a.owner.attr("dtype"), dtype)) look = source(p.X, acols, dtype);
    after.block(L, c.P, 0, A);
    for (auto& j : picks.cols) j = lags->cols[j];
    for (auto& j : after.cols) j = look.cols[j];
    std::vector<Part> parts = {{lags->a.owner, kw::table_windows(table_of(lags->a), S), std::move(picks)},
                               {look.a.owner, kw::table_windows(table_of(look.a), S), std::move(after)}};
    return nb::make_tuple(lag_matrix(c.N, dtype, parts), target_rows(self, targets));
}

nb::object flatten_old_transform(nb::object self, nb::object X, nb::object y) {
    return cut_lag_matrix(self, nb::none(), unpack(super_(Classes[kFlatten], self).attr("transform")(X), 2));
}

nb::object flatten_transform(nb::object self, nb::object X, nb::object y) {
    if (has(self, "skip_observation")) return self.attr("new_transform")(X, y);
    return self.attr("old_transform")(X, y);
}

bool fused_cut_ok(nb::handle self, nb::handle cls);

nb::object flatten_new_transform(nb::object self, nb::object X, nb::object y) {
    nb::handle cls = Classes[kFlatten];
    nb::object lookback_win = self.attr("lookback_win");
    // While the cutting is this module's own the windows are read from the table.
    if (fused_cut_ok(self, cls))
        return table_lag_matrix(self, X, lookback_win, global("get_max_lookback")(lookback_win));
    return cut_lag_matrix(self, lookback_win, unpack(super_(cls, self).attr("transform")(X), 3));
}

void flatten_setstate(nb::object self, nb::object state) {
    super_(Classes[kFlatten], self).attr("__setstate__")(state);
    if (!has(self, "look_ahead_fcol_index")) nb::setattr(self, "look_ahead_fcol_index", nb::list());
    if (!has(self, "skip_observation")) nb::setattr(self, "skip_observation", nb::int_(0));
}

// ---- per-variable flatten family -------------------------------------------------

/// Where the rows are read from: element (w, v, r) of the look-back and (w, v, s)
/// of the targets, both in one typed buffer kept alive by `owners`.
struct RowsInput {
    std::vector<nb::object> owners;
    nb::object dtype;
    DType type = DType::None;
    const char *fbase = nullptr, *tbase = nullptr;
    std::ptrdiff_t fw = 0, fv = 0, fr = 0, tw = 0, tv = 0, ts = 0;  // element strides
    std::size_t n = 0, nv = 0, lb = 0, pw = 0;
};

struct RowsOutput {
    nb::object feat, targ, last, mean, sd;
};

/// Runs the row kernel of `fam` on `in`.
RowsOutput run_rows(Family fam, const RowsInput& in) {
    RowsOutput out;
    const std::size_t m = in.n * in.nv;
    const std::size_t k = fam == Family::Difference || fam == Family::DifferenceNormalized ? in.lb - 1 : in.lb;
    nb::object fdt = in.dtype;  // float type of the scaled rows
    if (fam == Family::Normalized || fam == Family::DifferenceNormalized)
        fdt = in.type == DType::F32 ? np().attr("float32") : np().attr("float64");
    const bool scaled = fam == Family::Normalized || fam == Family::DifferenceNormalized;
    out.feat = empty(shape_of({(Py_ssize_t)m, (Py_ssize_t)k}), scaled ? fdt : in.dtype);
    out.targ = empty(shape_of({(Py_ssize_t)m, (Py_ssize_t)in.pw}), scaled ? fdt : in.dtype);
    if (scaled) {
        out.mean = empty(shape_of({(Py_ssize_t)m, 1}), fdt);
        out.sd = empty(shape_of({(Py_ssize_t)m, 1}), fdt);
    }
    if (fam == Family::Difference || fam == Family::DifferenceNormalized)
        out.last = empty(shape_of({(Py_ssize_t)m, 1}), in.dtype);
    char *fo = array_data(out.feat), *to = array_data(out.targ);
    char *mo = scaled ? array_data(out.mean) : nullptr, *so = scaled ? array_data(out.sd) : nullptr;
    char* lo = out.last.is_valid() ? array_data(out.last) : nullptr;
    nb::gil_scoped_release nogil;
    dispatch(in.type, [&](auto zero) {
        using T = decltype(zero);
        using U = std::conditional_t<std::is_same_v<T, float>, float, double>;
        kw::VarView<T> fv{reinterpret_cast<const T*>(in.fbase), in.fw, in.fv, in.fr};
        kw::VarView<T> tv{reinterpret_cast<const T*>(in.tbase), in.tw, in.tv, in.ts};
        switch (fam) {
            case Family::Localized:
                kw::localized_rows(fv, tv, in.n, in.nv, in.lb, in.pw, (T*)fo, (T*)to);
                break;
            case Family::Difference:
                kw::difference_rows(fv, tv, in.n, in.nv, in.lb, in.pw, (T*)fo, (T*)to, (T*)lo);
                break;
            case Family::Normalized:
                kw::normalized_rows<T, U>(fv, tv, in.n, in.nv, in.lb, in.pw, (U*)fo, (U*)to, (U*)mo, (U*)so);
                break;
            case Family::DifferenceNormalized:
                kw::difference_normalized_rows<T, U>(fv, tv, in.n, in.nv, in.lb, in.pw, (U*)fo, (U*)to, (T*)lo, (U*)mo,
                                                     (U*)so);
                break;
        }
    });
    return out;
}

/// The windows (N, L, V) and targets ((N, V), or (N, P, V) when P > 1) of the
/// cutting as views of the table: the cutting's checks, then the selected columns
/// packed column-major (one contiguous series per variable). False for the cases
/// the cutting itself reports.
bool table_windows(nb::object self, nb::object X, nb::object& windows, nb::object& targets) {
    TableCut c = table_cut(self, X);
    const Prepared& p = c.p;
    auto fcols = columns(self.attr("feature_col_index"), p.cols);
    auto tcols = columns(self.attr("target_col_index"), p.cols);
    if (c.N <= 0 || c.P < 1 || fcols.size() != tcols.size()) return false;
    nb::object dtype = array_view(p.X).object ? np().attr("float64") : p.X.attr("dtype");
    auto pack = [&](const std::vector<std::int64_t>& cols) {
        nb::object sub = p.X[nb::make_tuple(nb::slice(nb::int_(c.S), nb::none(), nb::none()), as_list(cols))];
        return as_contiguous(sub.attr("T"), dtype);
    };
    nb::object fs = pack(fcols);
    nb::object ts = fcols == tcols ? fs : pack(tcols);
    const Py_ssize_t es = to_ssize(fs.attr("itemsize")), ld = (p.rows - c.S) * es, V = fcols.size();
    nb::object view = np().attr("lib").attr("stride_tricks").attr("as_strided");
    windows =
        view(fs, "shape"_a = shape_of({c.N, c.L, V}), "strides"_a = shape_of({es, es, ld}), "writeable"_a = false);
    nb::object ahead = ts[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()),
                                         nb::slice(nb::int_(c.L), nb::none(), nb::none()))];
    if (c.P == 1)
        targets = view(ahead, "shape"_a = shape_of({c.N, V}), "strides"_a = shape_of({es, ld}), "writeable"_a = false);
    else
        targets = view(ahead, "shape"_a = shape_of({c.N, c.P, V}), "strides"_a = shape_of({es, es, ld}),
                       "writeable"_a = false);
    return true;
}

/// An array of `a` whose strides the kernels can step by: `a` itself when they are
/// whole, non-negative element steps and it is aligned, else a C-ordered copy.
nb::object element_strided(nb::object a) {
    nb::object r = np().attr("asarray")(a);
    ArrayView x = array_view(r);
    bool ok = x.itemsize > 0 && truthy(r.attr("flags").attr("aligned"));
    for (auto st : x.strides) ok = ok && st >= 0 && st % (Py_ssize_t)x.itemsize == 0;
    return ok ? r : as_contiguous(r);
}

/// Where the row kernels read the windows and targets, when they take them.
bool window_input(nb::object self, nb::object windows, nb::object targets, RowsInput& in) {
    windows = element_strided(windows);
    targets = element_strided(targets);
    ArrayView w = array_view(windows), t = array_view(targets);
    if (w.shape.size() != 3) raise_whole_history();
    const Py_ssize_t N = w.shape[0], L = w.shape[1], V = w.shape[2];
    const Py_ssize_t T = nb::len(nb::object(self.attr("target_col_index")));
    const bool one = eq(self.attr("pred_win"), nb::int_(1));
    if (!one && !(t.shape.size() == 3 && t.shape[0] == N && t.shape[2] == T)) return false;
    if (one && !(t.shape.size() == 2 && t.shape[0] == N && t.shape[1] == T)) return false;
    if (V != T || w.dtype() == DType::None || t.dtype() != w.dtype() || (!one && t.shape[1] < 1)) return false;
    const Py_ssize_t es = w.itemsize;
    in.owners = {windows, targets};
    in.dtype = windows.attr("dtype");
    in.type = w.dtype();
    in.fbase = w.data;
    in.tbase = t.data;
    in.fw = w.strides[0] / es, in.fr = w.strides[1] / es, in.fv = w.strides[2] / es;
    if (one)
        in.tw = t.strides[0] / es, in.tv = t.strides[1] / es, in.ts = 0;
    else
        in.tw = t.strides[0] / es, in.ts = t.strides[1] / es, in.tv = t.strides[2] / es;
    in.n = N, in.nv = V, in.lb = L, in.pw = one ? 1 : t.shape[1];
    return true;
}

/// The family's rows with numpy operations, for element types the kernels do not
/// take and for shapes they do not cover.
RowsOutput numpy_rows(nb::object self, Family fam, nb::object windows, nb::object targets) {
    nb::object npm = np();
    windows = npm.attr("asarray")(windows);
    if (to_ssize(windows.attr("ndim")) != 3) raise_whole_history();
    Py_ssize_t L = to_ssize(item(windows.attr("shape"), 1));
    nb::object A = windows.attr("transpose")(0, 2, 1).attr("reshape")(-1, L);
    nb::object pred_win = self.attr("pred_win");
    nb::object B;
    if (eq(pred_win, nb::int_(1)))
        B = npm.attr("asarray")(targets).attr("reshape")(-1, 1);
    else if (nb::len(nb::object(self.attr("target_col_index"))) == 1)
        B = npm.attr("asarray")(targets).attr("reshape")(-1, pred_win);
    else
        B = npm.attr("asarray")(targets).attr("transpose")(0, 2, 1).attr("reshape")(-1, pred_win);
    RowsOutput out;
    auto stats = [&](nb::object rows) {
        out.mean = npm.attr("mean")(rows, "axis"_a = 1).attr("reshape")(-1, 1);
        out.sd = npm.attr("std")(rows, "axis"_a = 1).attr("reshape")(-1, 1);
        out.sd[out.sd.attr("__eq__")(0)] = nb::float_(1.0);
    };
    switch (fam) {
        case Family::Localized:
            out.feat = A, out.targ = B;
            break;
        case Family::Normalized:
            stats(A);
            out.feat = (A - out.mean) / out.sd;
            out.targ = (B - out.mean) / out.sd;
            break;
        case Family::Difference:
        case Family::DifferenceNormalized:
            out.last =
                A[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), nb::int_(-1))].attr("reshape")(-1, 1);
            out.feat = npm.attr("diff")(A, "axis"_a = 1);
            out.targ = B - out.last;
            if (fam == Family::DifferenceNormalized) {
                stats(out.feat);
                out.feat = (out.feat - out.mean) / out.sd;
                out.targ = (out.targ - out.mean) / out.sd;
            }
            break;
    }
    return out;
}

/// True when the cutting that `cls`'s transform reaches through super() is this
/// module's own, so the rows can be built from the table in one pass.
bool fused_cut_ok(nb::handle self, nb::handle cls) {
    return has(self, "skip_observation") && reaches_own(self, "transform", TimeTensorTransformer, cls) &&
           reaches_own(self, "n_transform", TimeTensorTransformer);
}

/// The family's rows of X: from the windows and targets -- views of the table while
/// the cutting is this module's own, else what the cutting returns -- through the
/// row kernels, or numpy for what they do not take.
nb::object per_variable_rows(nb::object self, nb::handle cls, Family fam, nb::object X) {
    nb::object windows, targets;
    if (!fused_cut_ok(self, cls) || !table_windows(self, X, windows, targets)) {
        nb::object cut = super_(cls, self).attr("transform")(X);
        auto parts = unpack(cut, has(self, "skip_observation") ? 3 : 2);
        if (eq(self.attr("pred_win"), nb::int_(0)) || lt(self.attr("pred_win"), nb::int_(0)))
            raise(PyExc_ValueError, "pred_win must be at least 1 to build target rows");
        windows = parts[0];
        targets = parts[1];
    }
    RowsInput in;
    RowsOutput out =
        window_input(self, windows, targets, in) ? run_rows(fam, in) : numpy_rows(self, fam, windows, targets);
    if (fam == Family::Difference || fam == Family::DifferenceNormalized) nb::setattr(self, "_x_last", out.last);
    if (fam == Family::Normalized || fam == Family::DifferenceNormalized) {
        nb::setattr(self, "_x_mean", out.mean);
        nb::setattr(self, "_x_std", out.sd);
    }
    return nb::make_tuple(out.feat, out.targ);
}

nb::object difference_normalized_rows(nb::object self, nb::object X) {
    nb::handle cls = Classes[kDifferenceNormalized], base = Classes[kDifference];
    // One pass over the table when the differencing is DifferenceFlatten's own.
    if (reaches_own(self, "transform", base, cls))
        return per_variable_rows(self, base, Family::DifferenceNormalized, X);
    auto parts = unpack(super_(cls, self).attr("transform")(X), 2);
    nb::object D = parts[0], E = parts[1];
    nb::object npm = np();
    nb::object mean = npm.attr("mean")(D, "axis"_a = 1).attr("reshape")(-1, 1);
    nb::object sd = npm.attr("std")(D, "axis"_a = 1).attr("reshape")(-1, 1);
    sd[sd.attr("__eq__")(0)] = nb::float_(1.0);
    nb::setattr(self, "_x_mean", mean);
    nb::setattr(self, "_x_std", sd);
    return nb::make_tuple((D - mean) / sd, (E - mean) / sd);
}

nb::object reshape_predictions(nb::object self, nb::object y) {
    nb::object pred_win = self.attr("pred_win");
    if (eq(pred_win, nb::int_(1))) return y.attr("reshape")(-1, 1);
    return y.attr("reshape")(-1, pred_win);
}

/// Float arrays the inverse kernels take: same native float type, 2-D
/// predictions and (rows, 1) statistics that pair up or broadcast one row.
bool inverse_kernel_ok(const std::vector<ArrayView>& as) {
    const ArrayView& y = as[0];
    if (y.shape.size() != 2 || y.dtype() != DType::F32 && y.dtype() != DType::F64) return false;
    for (std::size_t i = 1; i < as.size(); ++i) {
        const ArrayView& s = as[i];
        if (s.dtype() != y.dtype() || s.shape.size() != 2 || s.shape[1] != 1 || s.shape[0] != as[1].shape[0])
            return false;
    }
    return kw::broadcast_rows(y.shape[0], as[1].shape[0]) != 0;
}

/// Runs the inverse kernel on arrays inverse_kernel_ok accepted: predictions, then
/// the scale when `scaled`, then the shift.
template <class T> void inverse_rows(const std::vector<ArrayView>& as, bool scaled, std::size_t ny, std::size_t pw,
                                     std::size_t ns, char* out) {
    const T *y = reinterpret_cast<const T*>(as[0].data), *first = reinterpret_cast<const T*>(as[1].data);
    if (scaled)
        kw::inverse_affine(y, ny, pw, first, reinterpret_cast<const T*>(as[2].data), ns, reinterpret_cast<T*>(out));
    else
        kw::inverse_shift(y, ny, pw, first, ns, reinterpret_cast<T*>(out));
}

/// y * scale + shift, or y + shift when scale is null; numpy does the cases the
/// kernels do not take (and raises numpy's errors).
nb::object affine(nb::object y, nb::object scale, nb::object shift) {
    nb::object npm = np();
    nb::object ndarray = npm.attr("ndarray");
    bool arrays =
        is_instance(y, ndarray) && is_instance(shift, ndarray) && (!scale.is_valid() || is_instance(scale, ndarray));
    if (arrays) {
        nb::object yc = as_contiguous(y), hc = as_contiguous(shift);
        nb::object sc = scale.is_valid() ? as_contiguous(scale) : nb::object();
        std::vector<ArrayView> as = {array_view(yc)};
        if (sc.is_valid()) as.push_back(array_view(sc));
        as.push_back(array_view(hc));
        if (inverse_kernel_ok(as)) {
            const std::size_t ny = as[0].shape[0], pw = as[0].shape[1], ns = as.back().shape[0];
            nb::object out =
                empty(shape_of({(Py_ssize_t)kw::broadcast_rows(ny, ns), (Py_ssize_t)pw}), yc.attr("dtype"));
            char* o = array_data(out);
            nb::gil_scoped_release nogil;
            if (as[0].itemsize == 8)
                inverse_rows<double>(as, sc.is_valid(), ny, pw, ns, o);
            else
                inverse_rows<float>(as, sc.is_valid(), ny, pw, ns, o);
            return out;
        }
    }
    if (scale.is_valid()) return y * scale + shift;
    return y + shift;
}

/// Predicted target rows back on the scale of the table.
nb::object per_variable_inverse(nb::object self, Family fam, nb::object y) {
    y = reshape_predictions(self, y);
    if (fam == Family::Localized) return y;
    if (fam == Family::Difference) return affine(y, nb::object(), self.attr("_x_last"));
    nb::object sd = self.attr("_x_std");
    y = affine(y, sd, self.attr("_x_mean"));
    if (fam == Family::Normalized) return y;
    return super_(Classes[kDifferenceNormalized], self).attr("inverse_transform")(y);
}

// ---- exogenous flatten family ------------------------------------------------------

void exo_check_meta_data(nb::object self) {
    nb::object f = self.attr("feature_col_index"), t = self.attr("target_col_index");
    if (f.is_none())
        raise(PyExc_Exception, "`feature_col_index` is set to `None`. Set the value for `feature_col_index`");
    if (t.is_none())
        raise(PyExc_Exception, "`target_col_index` is set to `None`. Set the value for `target_col_index`");
    nb::set ts(t), fs(f);
    if (!nb::cast<bool>(ts.attr("issubset")(fs)))
        raise(PyExc_Exception, "1 or more `target_col_index` are not present in `feature_col_index`");
}

void exo_check_window_params(nb::object self) {
    nb::object lookback_win = self.attr("lookback_win");
    if (is_list(lookback_win) && nb::len(nb::object(self.attr("feature_col_index"))) != nb::len(lookback_win))
        raise(PyExc_Exception, kMappingMessage);
}

void exo_pre_fit(const FlattenClass& kind, nb::object self) {
    nb::object gml = global("get_max_lookback");
    nb::object lookback_win = self.attr("lookback_win");
    nb::object fci = self.attr("feature_col_index"), tci = self.attr("target_col_index");
    const bool with_look_ahead = kind.look_ahead != LookAhead::Absent;
    nb::object look_ahead = with_look_ahead ? nb::object(self.attr("look_ahead_fcol_index")) : nb::list();
    const bool ahead = nb::len(look_ahead) > 0;
    nb::setattr(self, "diff_lookback_win_", lookback_win);
    nb::setattr(self, "flatten_lookback_win_", lookback_win);
    nb::list features;
    nb::setattr(self, "flatten_features_", features);
    if (!ahead && nb::len(tci) < nb::len(fci)) {
        for (nb::handle f : fci)
            if (!contains(tci, f)) features.append(f);
    } else if (!ahead) {
        raise(PyExc_Exception, "feature columns should be larger");
    }
    if (is_list(lookback_win)) {
        nb::list diff, flat;
        nb::setattr(self, "diff_lookback_win_", diff);
        nb::setattr(self, "flatten_lookback_win_", flat);
        for (Py_ssize_t i = 0, n = nb::len(fci); i < n; ++i) {
            if (contains(tci, item(fci, i)))
                diff.append(item(lookback_win, i));
            else
                flat.append(item(lookback_win, i));
        }
    }
    nb::object span = gml(lookback_win);
    nb::object diff_lookback = self.attr("diff_lookback_win_");
    nb::object target_skip = span - gml(diff_lookback);
    nb::object inner = global(kind.inner_class)("feature_col_index"_a = tci, "target_col_index"_a = tci,
                                                "pred_win"_a = self.attr("pred_win"), "lookback_win"_a = diff_lookback,
                                                "skip_observation"_a = target_skip);
    nb::setattr(self, kind.inner_attr, inner);
    nb::object exo_skip = span - gml(self.attr("flatten_lookback_win_"));
    if (with_look_ahead && ahead) {
        nb::object target_span = gml(diff_lookback);
        // The look-ahead block is cut from the target look-back's first window on;
        // a longer look-back of a non-target column would start the target block
        // later and leave the two blocks with different windows.
        if (!eq(target_span, span))
            raise(PyExc_ValueError,
                  "with look-ahead columns the longest look-back must belong to a target column: "
                  "lookback_win " +
                      nb::cast<std::string>(nb::str(lookback_win)) + " spans " + nb::cast<std::string>(nb::str(span)) +
                      " rows but the target columns span " + nb::cast<std::string>(nb::str(target_span)));
        nb::setattr(self, "flatten_lookback_win_", target_span);
        exo_skip = nb::int_(0);
    }
    nb::object flatten;
    if (with_look_ahead)
        flatten =
            global("Flatten")("feature_col_index"_a = self.attr("flatten_features_"), "target_col_index"_a = tci,
                              "look_ahead_fcol_index"_a = look_ahead, "pred_win"_a = self.attr("pred_win"),
                              "lookback_win"_a = self.attr("flatten_lookback_win_"), "skip_observation"_a = exo_skip);
    else
        flatten =
            global("Flatten")("feature_col_index"_a = self.attr("flatten_features_"), "target_col_index"_a = tci,
                              "pred_win"_a = self.attr("pred_win"),
                              "lookback_win"_a = self.attr("flatten_lookback_win_"), "skip_observation"_a = exo_skip);
    nb::setattr(self, "tmp_flatten_", flatten);
}

nb::object exo_fit(const FlattenClass& kind, nb::object self, nb::object X, nb::object y) {
    self.attr("_check_meta_data")();
    self.attr("_check_window_params")();
    self.attr("_pre_fit")(X, y);
    nb::getattr(self, kind.inner_attr).attr("fit")(X, y);
    self.attr("tmp_flatten_").attr("fit")(X, y);
    return self;
}

nb::object exo_transform(const FlattenClass& kind, nb::object self, nb::object X, nb::object y) {
    global("check_is_fitted")(self, kind.inner_attr);
    global("check_is_fitted")(self, "tmp_flatten_");
    auto target = unpack(nb::getattr(self, kind.inner_attr).attr("transform")(X, y), 2);
    auto exo = unpack(self.attr("tmp_flatten_").attr("transform")(X, y), 2);
    nb::object npm = np();
    nb::object repeated =
        npm.attr("repeat")(exo[0], "repeats"_a = nb::len(nb::object(self.attr("target_col_index"))), "axis"_a = 0);
    nb::object joined = npm.attr("concatenate")(nb::make_tuple(target[0], repeated), "axis"_a = 1);
    return nb::make_tuple(joined, target[1]);
}

nb::object exo_inverse_transform(const FlattenClass& kind, nb::object self, nb::object y) {
    global("check_is_fitted")(self, kind.inner_attr);
    return nb::getattr(self, kind.inner_attr).attr("inverse_transform")(y);
}

// ---- the family's classes, built from the table ------------------------------------

/// The constructor's parameters after self, in order.
std::vector<const char*> init_names(const FlattenClass& c) {
    std::vector<const char*> names = {"feature_col_index", "target_col_index"};
    if (c.look_ahead != LookAhead::Absent) names.push_back("look_ahead_fcol_index");
    names.push_back("lookback_win");
    names.push_back("pred_win");
    if (c.skip) names.push_back("skip_observation");
    return names;
}

constexpr std::size_t init_arity(const FlattenClass& c) {
    return 4 + (c.look_ahead != LookAhead::Absent ? 1 : 0) + (c.skip ? 1 : 0);
}

Params init_params(const FlattenClass& c) {
    Params params = {"self"};
    for (const char* name : init_names(c)) {
        Param p(name);
        if (!std::strcmp(name, "look_ahead_fcol_index"))
            p = c.look_ahead == LookAhead::ListDefault ? SharedEmptyLookAhead : nb::handle(Py_None);
        else if (!std::strcmp(name, "lookback_win") || !std::strcmp(name, "pred_win"))
            p = 1;
        else if (!std::strcmp(name, "skip_observation"))
            p = 0;
        params.push_back(p);
    }
    return params;
}

/// The per-variable transformers scale the target rows with the statistics of the
/// feature rows, so both lists must name the same variables in the same order.
void check_same_columns(nb::object self, nb::object feature_col_index, nb::object target_col_index) {
    auto differ = [&]() {
        nb::object f = self.attr("feature_col_index"), t = self.attr("target_col_index");
        for (Py_ssize_t i = 0, n = nb::len(f); i < n; ++i)
            if (!eq(item(f, i), item(t, i))) return true;
        return false;
    };
    if (nb::len(feature_col_index) != nb::len(target_col_index) ||
        !eq(py_set(feature_col_index), py_set(target_col_index)) || differ())
        raise_message(PyExc_Exception, "VELORATSLIBS0035E");
}

/// __init__ of table row `row`: every parameter handed to the base's __init__ by
/// name (a None or shared-default look-ahead list replaced by a list of the
/// instance's own), then the row's own checks and dimensions.
void family_init(int row, nb::object self, const std::vector<nb::object>& values) {
    const FlattenClass& c = kFamily[row];
    const auto names = init_names(c);
    nb::dict kwargs;
    for (std::size_t i = 0; i < names.size(); ++i) kwargs[names[i]] = values[i];
    if (c.look_ahead != LookAhead::Absent) {
        nb::object look_ahead = kwargs["look_ahead_fcol_index"];
        if (look_ahead.is_none() || look_ahead.is(SharedEmptyLookAhead)) kwargs["look_ahead_fcol_index"] = nb::list();
    }
    super_(Classes[row], self).attr("__init__")(**kwargs);
    // Exogenous classes keep the dimensions their base sets; DifferenceNormalizedFlatten's
    // base (DifferenceFlatten) has checked and set them already.
    if (c.kind == Kind::Exogenous || split_fields(c.bases, ' ')[0] != kTTT) return;
    nb::object feature_col_index = values[0], lookback_win = kwargs["lookback_win"];
    if (c.kind == Kind::PerVariable) check_same_columns(self, feature_col_index, values[1]);
    nb::object n = nb::int_(nb::len(feature_col_index));
    nb::setattr(self, "_input_data_dim", nb::make_tuple(nb::none(), n));
    nb::setattr(self, "_output_data_dim", nb::make_tuple(nb::none(), lookback_win * n));
}

template <std::size_t> using Obj = nb::object;

template <int I, std::size_t... K> auto init_body(std::index_sequence<K...>) {
    return [](nb::object self, Obj<K>... values) { family_init(I, self, {values...}); };
}

template <int I> nb::object family_transform(nb::object self, nb::object X, nb::object y) {
    const FlattenClass& c = kFamily[I];
    if (c.kind == Kind::Exogenous) return exo_transform(c, self, X, y);
    if (c.kind == Kind::Lags) return flatten_transform(self, X, y);
    if (c.rows == Family::DifferenceNormalized) return difference_normalized_rows(self, X);
    return per_variable_rows(self, Classes[I], c.rows, X);
}

template <int I> nb::object family_inverse(nb::object self, nb::object y) {
    const FlattenClass& c = kFamily[I];
    if (c.kind == Kind::Exogenous) return exo_inverse_transform(c, self, y);
    return per_variable_inverse(self, c.rows, y);
}

template <int I> void family_pre_fit(nb::object self, nb::object X, nb::object y) {
    exo_pre_fit(kFamily[I], self);
}
template <int I> nb::object family_fit(nb::object self, nb::object X, nb::object y) {
    return exo_fit(kFamily[I], self, X, y);
}

/// Builds row I's class with its methods in the table's order.
template <int I> void define_row(Module& m) {
    const FlattenClass& c = kFamily[I];
    const Params xy = {"self", "X", arg("y") = none()};
    const Params inverse = {"self", "y"};
    nb::list bases;
    for (const std::string& base : split_fields(c.bases, ' ')) bases.append(global(base.c_str()));
    Class cls = Class::with_bases(m, c.name, nb::tuple(bases), c.doc);
    cls.def("__init__", init_body<I>(std::make_index_sequence<init_arity(kFamily[I])>{}), init_params(c));
    const bool exo = c.kind == Kind::Exogenous;
    for (const std::string& name : split_fields(c.methods, ' ')) {
        if (name == "transform" && c.kind == Kind::Lags)
            cls.def("transform", family_transform<I>, xy, "Lag matrix and target rows of X.");
        else if (name == "transform")
            cls.def("transform", family_transform<I>, xy,
                    exo ? "Target block rows joined with the exogenous rows, and the target rows."
                        : "Feature rows and target rows of X, one per window and variable.");
        else if (name == "inverse_transform")
            cls.def("inverse_transform", family_inverse<I>, inverse,
                    "Map predicted target rows back to the scale of the table.");
        else if (name == "old_transform")
            cls.def("old_transform", flatten_old_transform, xy, "Lag matrix and target rows, older cutting.");
        else if (name == "new_transform")
            cls.def("new_transform", flatten_new_transform, xy,
                    "Lag matrix (with look-ahead columns) and target rows of X.");
        else if (name == "__setstate__")
            cls.def("__setstate__", flatten_setstate, {"self", "state"},
                    "Restore a pickled state, filling attributes that older states lack.");
        else if (name == "_pre_fit")
            cls.def("_pre_fit", family_pre_fit<I>, xy, "Build the per-variable transformer and the exogenous Flatten.");
        else if (name == "_check_meta_data")
            cls.def("_check_meta_data", exo_check_meta_data, {"self"},
                    "Check that the column lists are set and the targets are feature columns.");
        else if (name == "_check_window_params")
            cls.def("_check_window_params", exo_check_window_params, {"self"},
                    "Check that a list look-back has one entry per feature column.");
        else if (name == "fit")
            cls.def("fit", family_fit<I>, xy, "Build and fit the inner transformers; returns self.");
        else
            throw std::logic_error(std::string("no method '") + name + "' for " + c.name);
    }
    Classes[I] = keep(cls.finish());
}

/// The rows after Flatten, in order.
template <int... I> void define_rest(Module& m, std::integer_sequence<int, I...>) {
    (define_row<I + 1>(m), ...);
}

// ---- docstrings -------------------------------------------------------------------

const char* kTTTDoc =
    "Base of the window transformers: cuts a table of rows (time steps) by columns\n"
    "(variables) into look-back windows of the feature columns, the following rows\n"
    "of the target columns and the look-ahead columns over the prediction rows.\n\n"
    "Parameters\n----------\n"
    "feature_col_index : list of int, positions of the feature columns.\n"
    "target_col_index : list of int, positions of the target columns.\n"
    "look_ahead_fcol_index : list of int or None, columns whose values over the\n"
    "    prediction rows travel with each window.\n"
    "lookback_win : int or list, rows per window, or one entry per feature column\n"
    "    (a length or a list of lag positions); -1 takes the whole history.\n"
    "pred_win : int, number of future rows per target.\n"
    "skip_observation : int, leading rows that no window may use.";

const char* kAdjustDoc =
    "Adjust the feature and target columns.\n\n"
    "Meant for non-exogenous pipelines, so that only the required columns are needed\n"
    "in calls to fit and predict. Both arguments default to empty lists.";

nb::list str_list(std::initializer_list<const char*> names) {
    nb::list l;
    for (const char* n : names) l.append(nb::str(n));
    return l;
}

}  // namespace

VELORA_MODULE(m) {
    m.import_from("typing", {"List", "Optional"});
    m.import_from("multiprocessing", {"cpu_count"});
    m.import_from("joblib", {"Parallel", "delayed"});
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import_from("sklearn.utils.validation", {"check_array", "check_is_fitted"});
    m.import_from("sklearn.utils", {"check_random_state"});
    m.import_from("velora_ts_libs.qarn.transformers.feature_engineering.base",
                  {"DataTransformer", "TargetTransformer"});
    m.import_from("velora_ts_libs.qarn.transformers.feature_engineering.timeseries.function_map", {"mapper"});
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});
    m.import_from("velora_ts_libs.qarn.estimators.utils.time_series", {"get_max_lookback"});

    // Feature-name tables of the feature-extraction transformers.
    m.set("PD_FUNC_LIST_SS", str_list({"mean", "max", "min", "median", "sum", "std", "var"}));
    m.set("FUNC_LIST_ASS",
          str_list({"rate_of_change", "sum_of_change", "absoluate_sum_of_change", "trend_slop", "abs_energy",
                    "mean_abs_change", "mean_change", "mean_second_derivate_central", "count_above_mean",
                    "count_below_mean", "last_location_of_maximum", "first_location_of_maximum", "corr_coefficient"}));
    m.set("FUNC_LIST_WT", str_list({"wavelet_feature_haar"}));
    m.set("FUNC_LIST_FFT", str_list({"fft_coefficient_real"}));
    m.set("FUNC_LIST_HOF", str_list({"quantile_25", "quantile_75", "quantile_range"}));
    m.set("PD_FUNC_LIST_HOF", str_list({"sum", "skew", "kurt"}));
    m.set("FUNC_LIST_UNION",
          global("FUNC_LIST_ASS") + global("FUNC_LIST_WT") + global("FUNC_LIST_FFT") + global("FUNC_LIST_HOF"));
    m.set("PD_FUNC_LIST_UNION", global("PD_FUNC_LIST_SS") + global("PD_FUNC_LIST_HOF"));

    const Params ttt_params = {"self",
                               "feature_col_index",
                               "target_col_index",
                               arg("look_ahead_fcol_index") = none(),
                               arg("lookback_win") = 1,
                               arg("pred_win") = 1,
                               arg("skip_observation") = 0};
    const Params xy = {"self", "X", arg("y") = none()};

    // typing.Optional[typing.List[int]]
    nb::object typing = nb::module_::import_("typing");
    nb::object optional_int_list =
        typing.attr("Optional")[typing.attr("List")[nb::borrow(reinterpret_cast<PyObject*>(&PyLong_Type))]];

    TimeTensorTransformer =
        keep(Class(m, "TimeTensorTransformer", {global("DataTransformer")}, kTTTDoc)
                 .def("__init__", ttt_init, ttt_params)
                 .def("_check_meta_data", ttt_check_meta_data, {"self", "data_shape"},
                      "Check the column lists and that the table has rows for one window.")
                 .def("_adjust_indices", ttt_adjust_indices,
                      {"self", arg("target_columns").annotate(optional_int_list) = none(),
                       arg("feature_columns").annotate(optional_int_list) = none()},
                      kAdjustDoc)
                 .def("_check_window_params", ttt_check_window_params, {"self"},
                      "Check the look-back, prediction window and skip against their bounds.")
                 .def("_apply_custom_transformer_func", ttt_apply_custom_transformer_func,
                      {"self", "func_list", "values", arg("col_prefix") = ""},
                      "Named feature functions of one column as a one-row data frame.")
                 .def("_apply_transformer_func", ttt_apply_transformer_func,
                      {"self", "df", arg("func_list") = none(), arg("pd_func_list") = none()},
                      "Features of every column of one window as a one-row data frame.")
                 .def("fit", ttt_fit, xy, "Check the parameters against X and record its column count; returns self.")
                 .def("o_transform", ttt_o_transform, xy, "Windows and targets of X, cut from the first row.")
                 .def("transform", ttt_transform, xy, "Windows, targets and look-ahead blocks of X.")
                 .def("n_transform", ttt_n_transform, xy,
                      "Windows (N, L, F), targets and look-ahead blocks (N, pred_win, A) of X.")
                 .def("__setstate__", ttt_setstate, {"self", "state"},
                      "Restore a pickled state, filling attributes that older states lack.")
                 .finish());
    SharedEmptyLookAhead = keep(nb::list());
    define_row<kFlatten>(m);
    define_feature_extraction_classes(m);
    define_rest(m, std::make_integer_sequence<int, kFamilySize - 1>{});
}
