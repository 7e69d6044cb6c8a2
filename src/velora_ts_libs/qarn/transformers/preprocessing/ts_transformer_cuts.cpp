// The window cutting of the window-transformer module: the table's columns as
// buffers the byte gathers read, the checks every cutting makes, and the cuttings
// into windows, targets and look-ahead blocks (or the whole history).
#include "velora_ts_libs/qarn/transformers/preprocessing/ts_transformer_cuts.h"

#include <cstring>
#include <string>

#include "kernels/windows/window_gather.hpp"

using namespace velora;
using namespace nb::literals;

namespace lagshaper {

// ---- numpy arrays as kernel buffers -------------------------------------------

nb::object empty(nb::object shape, nb::handle dtype) {
    return global("np").attr("empty")(shape, "dtype"_a = dtype);
}
nb::object empty_float_1d() {
    return global("np").attr("array")(nb::list());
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


Source source(nb::object X, const std::vector<std::int64_t>& cols, nb::handle dtype) {
    ArrayView a = array_view(X);
    if (!dtype.is_valid() && !a.object) return {a, cols};
    if (!dtype.is_valid()) dtype = nb::handle((PyObject*)&PyFloat_Type);
    if (!a.object && eq(X.attr("dtype"), dtype)) return {a, cols};
    nb::object sub = X[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), as_list(cols))];
    sub = global("np").attr("asarray")(sub, "dtype"_a = dtype);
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
    if (!is_instance(X, global("np").attr("ndarray"))) X = X.attr("toarray")();
    Prepared p;
    p.X = X;
    p.rows = to_ssize(item(shape, 0));
    p.cols = to_ssize(item(shape, 1));
    return p;
}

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

}  // namespace lagshaper
