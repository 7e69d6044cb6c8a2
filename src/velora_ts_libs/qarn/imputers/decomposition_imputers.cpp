// Decomposition imputers: iterative low-rank reconstruction of a series' lag
// matrix. The missing cells start from a base imputer's fill; then, a few times
// over, a decomposition (PCA, kernel PCA, truncated SVD, incremental PCA, NMF) is
// fitted, the matrix is reconstructed from its components and the missing cells
// take the reconstructed values, until they change by less than `tol`.
#include "support/velora.h"

#include <algorithm>
#include <cmath>
#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

struct ClassRow {
    const char* name;
    const char* decomposer;                       // class of sklearn.decomposition
    std::initializer_list<const char*> keywords;  // decomposer keywords the class takes
    const char* doc;
};

const char* kParameters =
    "\n\nParameters\n----------\n"
    "time_column : int, default=-1\n    Position of the time column, never imputed; -1 for none.\n"
    "missing_values : float, default=np.nan\n    Marker of a missing cell.\n"
    "enable_fillna : bool, default=True\n    Fill the cells left missing forward, then backward.\n"
    "order : int, default=5\n    Rows per lag-matrix row (each row and the order - 1 rows before it).\n"
    "base_imputer : imputer, default=None\n    Initial fill of the lag matrix (a clone is fitted); None: "
    "PreMLImputer().\n"
    "scaler : transformer, default=None\n    Scaler of the lag matrix (a clone is fitted); None: no scaling.\n"
    "max_iter : int, default=10\n    Most reconstruction rounds.\n"
    "tol : float, default=0.001\n    Relative change of the missing cells that ends the rounds.\n"
    "n_components : int, default=3\n    Components of the decomposition (at most what the matrix allows).";

// ---- shared work ------------------------------------------------------------------------

long index_of(nb::handle v) {
    return nb::cast<long>(global("operator").attr("index")(v));
}

long order_of(nb::handle self) {
    long k = index_of(self.attr("order"));
    return k < 1 ? 1 : k;
}

/// A new, unfitted decomposition for a matrix of `rows` x `cols`.
nb::object make_decomposer(nb::handle self, long rows, long cols) {
    nb::object cls = global("decomposition").attr(nb::cast<const char*>(self.attr("_decomposer")));
    long k = index_of(self.attr("n_components"));
    long limit = rows < cols ? rows : cols;
    if (nb::cast<bool>(self.attr("_strictly_fewer_components"))) limit = cols - 1 < limit ? cols - 1 : limit;
    if (k > limit) k = limit;
    if (k < 1) k = 1;
    nb::dict kwargs;
    kwargs["n_components"] = nb::int_(k);
    for (nb::handle name : self.attr("_decomposer_keywords")) kwargs[name] = self.attr(nb::cast<const char*>(name));
    for (auto [key, value] : nb::borrow<nb::dict>(self.attr("_decomposer_settings"))) kwargs[key] = value;
    return cls(**kwargs);
}

/// Cells worked on at a time (rows reconstructed, columns filled or averaged): the
/// decomposition and the base imputer see a block of the lag matrix, never a full-size
/// copy of it.
constexpr long kBlockCells = 1L << 18;

/// Whether `base` fills each column on its own: the interpolation imputers without a
/// time column (their curves run down one column, their fit records the width only).
bool fills_by_column(nb::handle base) {
    nb::object cls = nb::borrow(base.type());
    if (!eq(cls.attr("__module__"), global("PreMLImputer").attr("__module__"))) return false;
    nb::object tc = base.attr("time_column");
    return tc.is_none() || lt(tc, nb::int_(0));
}

/// The base imputer's fill of `part`, a lag matrix of our own (fitting it first with `fit`).
/// One that fills column by column does it for blocks of columns through clones of itself,
/// written back into `part`: the same values, without its working copies of the whole
/// matrix. Its fit records the width alone, so the first row stands for the whole.
nb::object base_fill(nb::object base, nb::object part, bool fit) {
    if (!fills_by_column(base)) return fit ? base.attr("fit_transform")(part) : base.attr("transform")(part);
    if (fit) base.attr("fit")(part[nb::slice(nb::none(), nb::int_(1), nb::none())]);
    const long rows = nb::cast<long>(part.attr("shape")[0]), cols = nb::cast<long>(part.attr("shape")[1]);
    const long step = std::max(1L, kBlockCells / std::max(1L, rows));
    for (long at = 0; at < cols; at += step) {
        nb::object block = nb::make_tuple(all_rows(), nb::slice(nb::int_(at), nb::int_(std::min(at + step, cols)), nb::none()));
        part[block] = global("clone")(base).attr("fit_transform")(part[block]);
    }
    return part;
}

/// The mean of the values of each column `keep` of L, taken over a few columns at a time
/// (nanmean's working copy of the whole matrix would be the largest table of the fit).
nb::object column_means(nb::handle L, nb::handle keep) {
    nb::object np = global("np");
    const long rows = nb::cast<long>(L.attr("shape")[0]), n = long(nb::len(keep));
    const long step = std::max(2L, kBlockCells / std::max(1L, rows));
    nb::object means = np.attr("empty")(n, "dtype"_a = np.attr("float64"));
    for (long at = 0; at < n; at += step) {
        nb::object some = nb::slice(nb::int_(at), nb::int_(std::min(at + step, n)), nb::none());
        means[some] = np.attr("nanmean")(L[nb::make_tuple(all_rows(), keep[some])], "axis"_a = 0);
    }
    return means;
}

struct Lags {
    nb::object L, cols, Z, missing;
};

/// The lag matrix of `data` and, as a float matrix Z, its columns `keep` (those
/// holding values) with their missing cells filled by `base` and, where it leaves
/// gaps, by the column values `means`. L is kept only when `keep_lags` asks for it
/// and Z does not cover all its columns (else None): the tables are `order` times
/// the series, so none is held longer than it is needed.
Lags start(nb::handle self, nb::object L, nb::object keep, nb::object base, nb::object means, bool fit,
           bool keep_lags) {
    nb::object np = global("np");
    Lags s;
    s.L = std::move(L);
    const bool whole = nb::len(keep) == nb::cast<std::size_t>(s.L.attr("shape")[1]);
    s.cols = nb::make_tuple(all_rows(), keep);
    nb::object part = whole ? s.L : np.attr("ascontiguousarray")(s.L[s.cols]);
    if (whole || !keep_lags) s.L = nb::none();
    s.missing = np.attr("isnan")(part);
    nb::object filled = base_fill(base, part, fit);
    part = nb::none();
    // The rounds write Z in place: a fresh float64 array of the base imputer's is taken as it
    // is, anything else (a view, another type, read-only memory) copied.
    const bool fresh = is_instance(filled, np.attr("ndarray")) && eq(filled.attr("dtype"), np.attr("float64")) &&
                       truthy(filled.attr("flags").attr("writeable")) && truthy(filled.attr("flags").attr("owndata"));
    s.Z = fresh ? filled : np.attr("array")(filled, "dtype"_a = np.attr("float64"));
    filled = nb::none();
    nb::object left = np.attr("isnan")(s.Z);
    if (truthy(left.attr("any")())) s.Z[left] = means[np.attr("nonzero")(left)[1]];
    return s;
}

/// Rounds of reconstruct-and-replace on the missing cells of Z (scaled space), in
/// place; `refit` fits a new decomposition every round. Returns the last decomposition.
nb::object rounds(nb::handle self, nb::object Z, nb::object missing, nb::object decomposer, bool refit, long* done) {
    nb::object np = global("np");
    const long max_iter = index_of(self.attr("max_iter"));
    const double tol = nb::cast<double>(self.attr("tol"));
    nb::object shift = self.attr("_shift")(Z);
    const bool shifted_copy = !(is_float(shift) && nb::cast<double>(shift) == 0.0);
    *done = 0;
    if (!refit && max_iter < 1) return decomposer;
    // Rows holding a missing cell, in blocks; the other rows never change.
    nb::object rows = np.attr("flatnonzero")(missing.attr("any")("axis"_a = 1));
    const long n_rows = long(nb::len(rows));
    const long width = std::max(1L, nb::cast<long>(Z.attr("shape")[1]));
    const long block = std::max(1L, kBlockCells / width);
    for (long it = 0; it < (max_iter < 1 ? 1 : max_iter); ++it) {
        if (refit) decomposer = global("clone")(decomposer).attr("fit")(shifted_copy ? Z - shift : Z);
        *done = it + 1;
        if (n_rows == 0) break;
        // Every row's reconstruction depends on that row alone, so a block written back
        // before the next is read leaves the others' reconstruction as it was.
        double change2 = 0, size2 = 0;
        for (long at = 0; at < n_rows; at += block) {
            nb::object r = rows[nb::slice(nb::int_(at), nb::int_(std::min(at + block, n_rows)), nb::none())];
            nb::object part = Z[r], gaps = missing[r];
            nb::object R = decomposer.attr("inverse_transform")(decomposer.attr("transform")(part - shift)) + shift;
            nb::object old = part[gaps], now = R[gaps];
            nb::object diff = now - old;
            change2 += nb::cast<double>(np.attr("dot")(diff, diff));
            size2 += nb::cast<double>(np.attr("dot")(old, old));
            part[gaps] = now;
            Z[r] = part;
        }
        const double change = std::sqrt(change2), size = std::sqrt(size2);
        if (change <= tol * (size > 0 ? size : 1.0) || max_iter < 1) break;
    }
    return decomposer;
}

nb::object decomposition_fit(nb::object self, nb::object X, nb::object) {
    nb::object np = global("np");
    nb::object prepared = self.attr("_prepare")(X);
    nb::object data = prepared[1];
    nb::object base = self.attr("base_imputer");
    base = global("clone")(base.is_none() ? global("PreMLImputer")() : base);
    nb::object L = global("_lag_matrix")(data, order_of(self));
    nb::object keep = np.attr("flatnonzero")(~np.attr("all")(np.attr("isnan")(L), "axis"_a = 0));
    nb::object means = column_means(L, keep);
    Lags s = start(self, std::move(L), keep, base, means, true, false);
    nb::object scaler = self.attr("scaler");
    if (!scaler.is_none()) {
        scaler = global("clone")(scaler);
        s.Z = np.attr("array")(scaler.attr("fit_transform")(s.Z), "dtype"_a = np.attr("float64"));
    }
    long rows = nb::cast<long>(s.Z.attr("shape")[0]), cols = nb::cast<long>(s.Z.attr("shape")[1]);
    long done = 0;
    nb::object decomposer = rounds(self, s.Z, s.missing, make_decomposer(self, rows, cols), true, &done);
    nb::setattr(self, "lag_columns_", keep);
    nb::setattr(self, "fill_values_", means);
    nb::setattr(self, "base_imputer_", base);
    nb::setattr(self, "scaler_", scaler);
    nb::setattr(self, "decomposer_", decomposer);
    nb::setattr(self, "n_iter_", nb::int_(done));
    nb::setattr(self, "n_features_in_", nb::int_(nb::cast<long>(prepared[0].attr("shape")[1])));
    return self;
}

nb::object decomposition_impute(nb::object self, nb::object data, nb::object) {
    global("check_is_fitted")(self, "decomposer_");
    nb::object np = global("np");
    Lags s = start(self, global("_lag_matrix")(data, order_of(self)), self.attr("lag_columns_"), self.attr("base_imputer_"), self.attr("fill_values_"), false,
                   true);
    nb::object scaler = self.attr("scaler_");
    if (!scaler.is_none()) s.Z = np.attr("array")(scaler.attr("transform")(s.Z), "dtype"_a = np.attr("float64"));
    long done = 0;
    rounds(self, s.Z, s.missing, self.attr("decomposer_"), false, &done);
    if (!scaler.is_none()) s.Z = scaler.attr("inverse_transform")(s.Z);
    // Z covers the whole lag matrix unless some of its columns hold no value at all.
    if (!s.L.is_none()) {
        s.L[s.cols] = s.Z;
        s.Z = s.L;
    }
    return global("_from_lag_matrix")(s.Z, nb::cast<long>(data.attr("shape")[1]), order_of(self));
}

/// Offset taken off the matrix before the decomposition and added back after:
/// none, the column minimum (decompositions of non-negative data) or the column
/// mean (decompositions whose reconstruction has no mean term).
nb::object no_shift(nb::object self, nb::object Z) {
    return nb::float_(0.0);
}
nb::object min_shift(nb::object self, nb::object Z) {
    return global("np").attr("minimum")(global("np").attr("min")(Z, "axis"_a = 0), 0.0);
}
nb::object mean_shift(nb::object self, nb::object Z) {
    return global("np").attr("mean")(Z, "axis"_a = 0);
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("operator");
    m.import_from("sklearn", {"decomposition"});
    m.import_from("sklearn.base", {"clone"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.qarn.imputers.base", {"TimeSeriesImputer", "_lag_matrix", "_from_lag_matrix"});
    m.import_from("velora_ts_libs.qarn.imputers.interpolators", {"PreMLImputer"});

    Class(m, "DecompositionImputer", {global("TimeSeriesImputer")},
          "Base of the decomposition imputers: iterative low-rank reconstruction of the lag matrix.")
        .def("fit", decomposition_fit, {"self", "X", arg("y") = none()},
             "Reconstruct the training series, fitting clones of base_imputer and scaler and a new\n"
             "decomposition every round; returns self.")
        .def("_impute", decomposition_impute, {"self", "data", "time"})
        .def("_shift", no_shift, {"self", "Z"})
        .attr("_decomposer_settings", nb::dict())
        .attr("_strictly_fewer_components", nb::bool_(false))
        .finish();

    nb::object nan = global("np").attr("nan");
    auto common = [&]() -> Params {
        return {"self",
                arg("time_column") = -1,
                arg("missing_values") = nan,
                arg("enable_fillna") = true,
                arg("order") = 5,
                arg("base_imputer") = none(),
                arg("scaler") = none(),
                arg("max_iter") = 10,
                arg("tol") = 0.001,
                arg("n_components") = 3};
    };
    struct Extra {
        const char* name;
        nb::object value;
    };
    struct Row {
        const char *name, *decomposer, *doc;
        std::vector<Extra> extras;
        nb::object settings;
        bool strictly_fewer = false;
        nb::object (*shift)(nb::object, nb::object) = nullptr;
    };
    nb::dict kernel_settings;
    kernel_settings["fit_inverse_transform"] = nb::bool_(true);
    nb::dict nmf_settings;
    nmf_settings["init"] = nb::str("nndsvda");
    nmf_settings["max_iter"] = nb::int_(500);
    std::vector<Row> rows = {
        {"PCAImputer",
         "PCA",
         "Imputation by principal components.",
         {{"whiten", nb::bool_(false)}, {"svd_solver", nb::str("auto")}, {"random_state", nb::none()}},
         nb::dict()},
        {"KernelPCAImputer",
         "KernelPCA",
         "Imputation by kernel principal components (with a learned pre-image map).",
         {{"kernel", nb::str("linear")}, {"random_state", nb::none()}},
         kernel_settings,
         false,
         mean_shift},
        {"TruncatedSVDImputer",
         "TruncatedSVD",
         "Imputation by a truncated singular value decomposition.",
         {{"algorithm", nb::str("randomized")}},
         nb::dict(),
         true},
        {"NMFImputer",
         "NMF",
         "Imputation by non-negative matrix factorisation (of the series shifted to be non-negative).",
         {{"random_state", nb::none()}},
         nmf_settings,
         false,
         min_shift},
        {"IncrementalPCAImputer",
         "IncrementalPCA",
         "Imputation by incremental principal components.",
         {{"whiten", nb::bool_(false)}, {"batch_size", nb::none()}},
         nb::dict()},
    };
    static std::vector<std::string> docs;
    docs.reserve(rows.size());
    for (const Row& row : rows) {
        Params params = common();
        nb::list keywords;
        std::string doc = std::string(row.doc) + kParameters;
        for (const Extra& e : row.extras) {
            params.push_back(arg(e.name) = e.value);
            keywords.append(nb::str(e.name));
            doc += std::string("\n") + e.name + " : default=" + nb::cast<std::string>(nb::repr(e.value)) +
                   "\n    Keyword of sklearn.decomposition." + row.decomposer + ".";
        }
        docs.push_back(doc);
        Class c(m, row.name, {global("DecompositionImputer")}, docs.back().c_str());
        c.def_init(std::move(params))
            .attr("_decomposer", nb::str(row.decomposer))
            .attr("_decomposer_keywords", nb::tuple(keywords))
            .attr("_decomposer_settings", row.settings)
            .attr("_strictly_fewer_components", nb::bool_(row.strictly_fewer));
        if (row.shift) c.def("_shift", row.shift, {"self", "Z"});
        c.finish();
    }
}
