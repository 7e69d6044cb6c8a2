// Flatten's lag matrices: one row per look-back window holding the values the
// look-back picks from it (every row for an int look-back, the listed lags for a
// list one), then the look-ahead values of its prediction rows; read straight from
// the table while the cutting is the module's own, else from what the cutting returns.
#include "velora_ts_libs/qarn/transformers/preprocessing/ts_transformer_cuts.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernels/windows/window_gather.hpp"
#include "support/mro.h"

using namespace velora;
using namespace nb::literals;

namespace lagshaper {

namespace {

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
        return global("np").attr("array")(block.attr("ravel")()).attr("reshape")(-1, 1);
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
    nb::object npm = global("np"), f64 = npm.attr("float64");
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
    nb::object f64 = global("np").attr("float64"), dtype = array_view(p.X).object ? f64 : p.X.attr("dtype");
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
        dtype = global("np").attr("result_type")(f64, dtype);
        lags = source(p.X, c.fcols, dtype);
    } else {
        picks.block(0, L, 0, F);
        // rows without values are float
        if (F == 0) dtype = A > 0 ? global("np").attr("result_type")(f64, dtype) : f64;
    }
    if (!eq(look.a.owner.attr("dtype"), dtype)) look = source(p.X, acols, dtype);
    after.block(L, c.P, 0, A);
    for (auto& j : picks.cols) j = lags->cols[j];
    for (auto& j : after.cols) j = look.cols[j];
    std::vector<Part> parts = {{lags->a.owner, kw::table_windows(table_of(lags->a), S), std::move(picks)},
                               {look.a.owner, kw::table_windows(table_of(look.a), S), std::move(after)}};
    return nb::make_tuple(lag_matrix(c.N, dtype, parts), target_rows(self, targets));
}

}  // namespace

nb::object flatten_old_transform(nb::object self, nb::object X, nb::object y) {
    return cut_lag_matrix(self, nb::none(), unpack(super_(Classes[kFlatten], self).attr("transform")(X), 2));
}

nb::object flatten_transform(nb::object self, nb::object X, nb::object y) {
    if (nb::hasattr(self, "skip_observation")) return self.attr("new_transform")(X, y);
    return self.attr("old_transform")(X, y);
}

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
    if (!nb::hasattr(self, "look_ahead_fcol_index")) nb::setattr(self, "look_ahead_fcol_index", nb::list());
    if (!nb::hasattr(self, "skip_observation")) nb::setattr(self, "skip_observation", nb::int_(0));
}

}  // namespace lagshaper
