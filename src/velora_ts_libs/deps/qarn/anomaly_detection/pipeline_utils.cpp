// Fold generators for judging anomaly detectors without labels: each plants
// synthetic anomalies of one kind into copies of the holdout data and labels the
// rows it changed, once per iteration.
//
//   gen = TrendOutlier(n_iteration=5, random_state=0, anomaly_size=0.01, n_consecutive=12)
//   for train, holdout, labels in gen.generate((train, holdout)): ...
//   anomalous, labels = gen.inject(X)      one planting (labels: 1 changed row, 0 other)
//
// Point kinds change single values (about anomaly_size of the rows, at least one);
// segment kinds change runs of n_consecutive rows (as many runs as cover about
// anomaly_size of the rows, at least one). Every change happens in one randomly
// chosen column that columns_to_ignore does not name (positions, or names of a
// data frame). The kinds, with s the column's standard deviation:
//   ExtremeOutlier               the column's max (min) + (-) anomaly_factor * s
//   DeviationbasedExtremeOutlier the value +- anomaly_factor * s
//   LocalizedExtremeOutlier      the max (min) of the 21 rows around it +- anomaly_factor * their deviation
//   LevelShiftOutlier            +- anomaly_factor * s from the run's start (to the end without n_consecutive)
//   VarianceOutlier              the run's deviations from its mean scaled by anomaly_factor
//   TrendOutlier                 a ramp from 0 to +- anomaly_factor * s over the run
//   JitterOutlier                normal noise of deviation outlier_factor * s over the run
//   FlatLineOutlier              the run held at its first value
#include "support/velora.h"
#include "support/keep.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

using namespace velora;
using namespace nb::literals;

namespace {

enum class Kind { Extreme, Deviation, Localized, LevelShift, Variance, Trend, Jitter, FlatLine };

struct Extra {
    const char* name;
    double value;  // NaN: None
};

struct KindRow {
    const char* name;
    Kind kind;
    bool segment;
    Extra extra[2];
    int n_extra;
    const char* doc;
};

constexpr double kNone = NAN;

// The generators, in the module's class order.
const KindRow kKinds[] = {
    {"DeviationbasedExtremeOutlier",
     Kind::Deviation,
     false,
     {{"anomaly_factor", 2}},
     1,
     "Point anomalies: a value moved by anomaly_factor standard deviations of its column."},
    {"LocalizedExtremeOutlier",
     Kind::Localized,
     false,
     {{"anomaly_factor", 2}},
     1,
     "Point anomalies: a value pushed beyond the extremes of its neighbourhood (21 rows) by anomaly_factor\n"
     "deviations of that neighbourhood."},
    {"TrendOutlier",
     Kind::Trend,
     true,
     {{"anomaly_factor", 2}, {"n_consecutive", 10}},
     2,
     "Segment anomalies: a ramp rising to anomaly_factor standard deviations over n_consecutive rows."},
    {"VarianceOutlier",
     Kind::Variance,
     true,
     {{"n_consecutive", 10}, {"anomaly_factor", 3}},
     2,
     "Segment anomalies: the variation within n_consecutive rows scaled by anomaly_factor."},
    {"FlatLineOutlier",
     Kind::FlatLine,
     true,
     {{"n_consecutive", 10}},
     1,
     "Segment anomalies: n_consecutive rows held at the first of them."},
    {"ExtremeOutlier",
     Kind::Extreme,
     false,
     {{"anomaly_factor", 2}},
     1,
     "Point anomalies: a value beyond the column's extremes by anomaly_factor standard deviations."},
    {"JitterOutlier",
     Kind::Jitter,
     true,
     {{"outlier_factor", 2}, {"n_consecutive", 10}},
     2,
     "Segment anomalies: normal noise of outlier_factor standard deviations over n_consecutive rows."},
    {"LevelShiftOutlier",
     Kind::LevelShift,
     true,
     {{"anomaly_factor", 2}, {"n_consecutive", kNone}},
     2,
     "Segment anomalies: a shift of anomaly_factor standard deviations from a random row on, for\n"
     "n_consecutive rows (None: to the end of the data)."},
};
constexpr std::size_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);
nb::handle kClasses[kKindCount];

nb::object default_of(const Extra& e) {
    if (std::isnan(e.value)) return none();
    if (e.value == std::floor(e.value)) return nb::int_(long(e.value));
    return nb::float_(e.value);
}

const KindRow& row_of(nb::handle self) {
    nb::object name = self.attr("_kind");
    for (const KindRow& r : kKinds)
        if (eq(name, nb::str(r.name))) return r;
    raise(PyExc_TypeError, "not a fold generator");
}

double number(nb::handle self, const char* name) {
    return nb::cast<double>(global("float")(self.attr(name)));
}

/// Plants anomalies of the generator's kind into the float matrix v (n rows, k columns,
/// only `allowed` columns changed); returns the changed rows.
std::vector<char> plant(nb::handle self, const KindRow& row, std::vector<double>& v, std::size_t n, std::size_t k,
                        const std::vector<std::size_t>& allowed, nb::handle rng) {
    std::vector<char> changed(n, 0);
    if (n == 0 || allowed.empty()) return changed;
    auto at = [&](std::size_t r, std::size_t c) -> double& { return v[r * k + c]; };
    auto uniform_int = [&](long hi) { return nb::cast<long>(rng.attr("randint")(0, hi)); };
    auto sign = [&]() { return nb::cast<double>(rng.attr("random_sample")()) < 0.5 ? -1.0 : 1.0; };
    std::vector<double> mean(k, 0.0), sd(k, 0.0), lo(k, INFINITY), hi(k, -INFINITY);
    for (std::size_t c : allowed) {
        std::size_t m = 0;
        for (std::size_t r = 0; r < n; ++r)
            if (std::isfinite(at(r, c))) {
                mean[c] += at(r, c);
                lo[c] = std::min(lo[c], at(r, c));
                hi[c] = std::max(hi[c], at(r, c));
                ++m;
            }
        mean[c] = m ? mean[c] / double(m) : 0.0;
        for (std::size_t r = 0; r < n; ++r)
            if (std::isfinite(at(r, c))) sd[c] += (at(r, c) - mean[c]) * (at(r, c) - mean[c]);
        sd[c] = m ? std::sqrt(sd[c] / double(m)) : 0.0;
        if (sd[c] == 0.0) sd[c] = 1.0;  // a constant column still gets a visible change
    }
    const double size = number(self, "anomaly_size");
    auto column = [&]() { return allowed[std::size_t(uniform_int(long(allowed.size())))]; };
    if (!row.segment) {
        const double factor = number(self, "anomaly_factor");
        const std::size_t count = std::min(n, std::max<std::size_t>(1, std::size_t(std::ceil(size * double(n)))));
        nb::object picks = rng.attr("choice")(long(n), long(count), "replace"_a = false);
        for (nb::handle p : picks) {
            const std::size_t r = nb::cast<std::size_t>(p), c = column();
            const double s = sign();
            double& x = at(r, c);
            switch (row.kind) {
                case Kind::Extreme:
                    x = (s > 0 ? hi[c] : lo[c]) + s * factor * sd[c];
                    break;
                case Kind::Deviation:
                    x = x + s * factor * sd[c];
                    break;
                default: {  // localized: beyond the neighbourhood's extremes
                    const std::size_t a = r >= 10 ? r - 10 : 0, b = std::min(n - 1, r + 10);
                    double nlo = INFINITY, nhi = -INFINITY, nm = 0.0, nd = 0.0;
                    std::size_t m = 0;
                    for (std::size_t i = a; i <= b; ++i)
                        if (std::isfinite(at(i, c))) {
                            nlo = std::min(nlo, at(i, c));
                            nhi = std::max(nhi, at(i, c));
                            nm += at(i, c);
                            ++m;
                        }
                    nm = m ? nm / double(m) : 0.0;
                    for (std::size_t i = a; i <= b; ++i)
                        if (std::isfinite(at(i, c))) nd += (at(i, c) - nm) * (at(i, c) - nm);
                    nd = m ? std::sqrt(nd / double(m)) : 0.0;
                    if (nd == 0.0) nd = sd[c];
                    if (!std::isfinite(nlo)) nlo = nhi = x;
                    x = (s > 0 ? nhi : nlo) + s * factor * nd;
                }
            }
            changed[r] = 1;
        }
        return changed;
    }
    // segments
    nb::object len_obj = self.attr("n_consecutive");
    const bool to_end = len_obj.is_none();
    const std::size_t len =
        to_end ? n : std::max<std::size_t>(1, std::min(n, std::size_t(number(self, "n_consecutive"))));
    const std::size_t runs =
        to_end ? 1 : std::max<std::size_t>(1, std::size_t(std::llround(size * double(n) / double(len))));
    const char* factor_name = row.kind == Kind::Jitter ? "outlier_factor" : "anomaly_factor";
    const double factor = row.kind == Kind::FlatLine ? 0.0 : number(self, factor_name);
    for (std::size_t run = 0; run < runs; ++run) {
        // a start whose run does not touch an earlier one (a few tries, then any start)
        std::size_t start = 0;
        for (int attempt = 0; attempt < 20; ++attempt) {
            start = to_end ? std::size_t(uniform_int(long(n))) : std::size_t(uniform_int(long(n - len + 1)));
            bool free = true;
            for (std::size_t r = start; r < std::min(n, start + len) && free; ++r) free = !changed[r];
            if (free) break;
        }
        const std::size_t end = to_end ? n : std::min(n, start + len);
        const std::size_t c = column();
        const double s = sign();
        double seg_mean = 0.0;
        for (std::size_t r = start; r < end; ++r) seg_mean += at(r, c);
        seg_mean /= double(end - start);
        const double first = at(start, c);
        nb::object noise;
        if (row.kind == Kind::Jitter) noise = rng.attr("normal")(0.0, factor * sd[c], long(end - start));
        for (std::size_t r = start; r < end; ++r) {
            double& x = at(r, c);
            switch (row.kind) {
                case Kind::LevelShift:
                    x += s * factor * sd[c];
                    break;
                case Kind::Variance:
                    x = seg_mean + (x - seg_mean) * factor;
                    break;
                case Kind::Trend:
                    x += s * factor * sd[c] * double(r - start + 1) / double(end - start);
                    break;
                case Kind::Jitter:
                    x += nb::cast<double>(noise[nb::int_(r - start)]);
                    break;
                case Kind::FlatLine:
                    x = first;
                    break;
                default:
                    break;
            }
            changed[r] = 1;
        }
    }
    return changed;
}

/// (anomalous copy of X, labels) for one planting with the given random generator.
nb::object inject_with(nb::object self, nb::object X, nb::object rng) {
    const KindRow& row = row_of(self);
    const bool frame = is_instance(X, global("pd").attr("DataFrame"));
    nb::object table = frame ? X : global("np").attr("asarray")(X);
    const bool one_d = !frame && nb::cast<long>(table.attr("ndim")) == 1;
    if (one_d) table = table.attr("reshape")(-1, 1);
    const std::size_t n = nb::cast<std::size_t>(table.attr("shape")[0]);
    const std::size_t k = nb::cast<std::size_t>(table.attr("shape")[1]);
    nb::object ignore = self.attr("columns_to_ignore");
    nb::object names = frame ? nb::object(global("list")(table.attr("columns"))) : nb::object();
    std::vector<std::size_t> allowed;
    for (std::size_t c = 0; c < k; ++c) {
        nb::object key = frame ? nb::object(names[nb::int_(c)]) : nb::object(nb::int_(c));
        if (ignore.is_none() || !contains(ignore, key)) allowed.push_back(c);
    }
    nb::list positions;
    for (std::size_t c : allowed) positions.append(nb::int_(c));
    nb::object all = all_rows();
    nb::object part = frame ? nb::object(table.attr("iloc")[nb::make_tuple(all, positions)].attr("to_numpy")(
                                  "dtype"_a = global("np").attr("float64")))
                            : nb::object(global("np").attr("asarray")(table[nb::make_tuple(all, positions)],
                                                                      "dtype"_a = global("np").attr("float64")));
    F64View view = as_f64(part);
    std::vector<double> v(view.data, view.data + n * allowed.size());
    std::vector<std::size_t> local(allowed.size());
    for (std::size_t j = 0; j < local.size(); ++j) local[j] = j;
    const std::vector<char> changed = plant(self, row, v, n, allowed.size(), local, rng);
    double* out;
    nb::object planted = empty_f64(n, allowed.size(), &out);
    std::copy(v.begin(), v.end(), out);
    nb::object result =
        frame ? nb::object(table.attr("copy")()) : nb::object(table.attr("astype")(global("np").attr("float64")));
    if (frame)
        result.attr("iloc")[nb::make_tuple(all, positions)] = planted;
    else
        result[nb::make_tuple(all, positions)] = planted;
    if (one_d) result = result.attr("ravel")();
    std::int64_t* lab;
    nb::object labels = empty_i64(n, &lab);
    for (std::size_t r = 0; r < n; ++r) lab[r] = changed[r];
    return nb::make_tuple(result, labels);
}

nb::object new_rng(nb::object self) {
    return global("np").attr("random").attr("RandomState")(self.attr("random_state"));
}

nb::object inject(nb::object self, nb::object X) {
    return inject_with(self, X, new_rng(self));
}

/// For each of n_iteration plantings: (train, anomalous holdout, labels of the holdout).
nb::object generate(nb::object self, nb::object data) {
    std::vector<nb::object> pair = unpack(data, 2);
    nb::object rng = new_rng(self);
    nb::list out;
    const long n = nb::cast<long>(global("int")(self.attr("n_iteration")));
    for (long i = 0; i < n; ++i) {
        nb::object planted = inject_with(self, pair[1], rng);
        out.append(nb::make_tuple(pair[0], planted[0], planted[1]));
    }
    return global("iter")(out);
}

nb::object get_n_splits(nb::object self, nb::object, nb::object, nb::object) {
    return self.attr("n_iteration");
}

void define_kind(Module& m, std::size_t i) {
    const KindRow& row = kKinds[i];
    Class c(m, row.name, {global("SyntheticAnomalyFolds")}, row.doc);
    Params p = {"self", arg("n_iteration") = 5, arg("random_state") = none(), arg("columns_to_ignore") = none(),
                arg("anomaly_size") = 0.01};
    for (int j = 0; j < row.n_extra; ++j) p.push_back(arg(row.extra[j].name) = default_of(row.extra[j]));
    c.def_init(std::move(p)).attr("_kind", nb::str(row.name));
    kClasses[i] = keep(c.finish());
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("pandas", "pd");
    m.import_from("sklearn.base", {"BaseEstimator"});

    Class(m, "SyntheticAnomalyFolds", {global("BaseEstimator")},
          "Base of the fold generators that plant synthetic anomalies into holdout data.")
        .def("inject", inject, {"self", "X"},
             "One planting: (a copy of X with anomalies, labels with 1 for every changed row, else 0).")
        .def("generate", generate, {"self", "data"},
             "For the pair (train, holdout): n_iteration triples (train, anomalous holdout, labels).")
        .def("get_n_splits", get_n_splits, {"self", arg("X") = none(), arg("y") = none(), arg("groups") = none()},
             "The number of plantings, n_iteration.")
        .finish();
    for (std::size_t i = 0; i < kKindCount; ++i) define_kind(m, i);
}
