// The per-variable rows of the flatten family: one row per window and variable,
// raw, differenced, normalised or both, through the row kernels (numpy for element
// types and shapes they do not take), and the inverse back to the table's scale.
#include "velora_ts_libs/qarn/transformers/preprocessing/ts_transformer_cuts.h"

#include <string>
#include <type_traits>
#include <vector>

#include "kernels/windows/variable_rows.hpp"
#include "support/mro.h"

using namespace velora;
using namespace nb::literals;

namespace lagshaper {

namespace {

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
        fdt = in.type == DType::F32 ? global("np").attr("float32") : global("np").attr("float64");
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
    nb::object dtype = array_view(p.X).object ? global("np").attr("float64") : p.X.attr("dtype");
    auto pack = [&](const std::vector<std::int64_t>& cols) {
        nb::object sub = p.X[nb::make_tuple(nb::slice(nb::int_(c.S), nb::none(), nb::none()), as_list(cols))];
        return as_contiguous(sub.attr("T"), dtype);
    };
    nb::object fs = pack(fcols);
    nb::object ts = fcols == tcols ? fs : pack(tcols);
    const Py_ssize_t es = to_ssize(fs.attr("itemsize")), ld = (p.rows - c.S) * es, V = fcols.size();
    nb::object view = global("np").attr("lib").attr("stride_tricks").attr("as_strided");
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
    nb::object r = global("np").attr("asarray")(a);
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
    nb::object npm = global("np");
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
        out.sd[equal(out.sd, nb::int_(0))] = nb::float_(1.0);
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

}  // namespace

/// True when the cutting that `cls`'s transform reaches through super() is this
/// module's own, so the rows can be built from the table in one pass.
bool fused_cut_ok(nb::handle self, nb::handle cls) {
    return nb::hasattr(self, "skip_observation") && reaches_own(self, "transform", TimeTensorTransformer, cls) &&
           reaches_own(self, "n_transform", TimeTensorTransformer);
}

/// The family's rows of X: from the windows and targets -- views of the table while
/// the cutting is this module's own, else what the cutting returns -- through the
/// row kernels, or numpy for what they do not take.
nb::object per_variable_rows(nb::object self, nb::handle cls, Family fam, nb::object X) {
    nb::object windows, targets;
    if (!fused_cut_ok(self, cls) || !table_windows(self, X, windows, targets)) {
        nb::object cut = super_(cls, self).attr("transform")(X);
        auto parts = unpack(cut, nb::hasattr(self, "skip_observation") ? 3 : 2);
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
    nb::object npm = global("np");
    nb::object mean = npm.attr("mean")(D, "axis"_a = 1).attr("reshape")(-1, 1);
    nb::object sd = npm.attr("std")(D, "axis"_a = 1).attr("reshape")(-1, 1);
    sd[equal(sd, nb::int_(0))] = nb::float_(1.0);
    nb::setattr(self, "_x_mean", mean);
    nb::setattr(self, "_x_std", sd);
    return nb::make_tuple((D - mean) / sd, (E - mean) / sd);
}

namespace {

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
    nb::object npm = global("np");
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

}  // namespace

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

}  // namespace lagshaper
