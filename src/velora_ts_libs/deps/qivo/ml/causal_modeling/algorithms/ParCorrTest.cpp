// The lagged partial-correlation test of MMPC-p and the linear-correlation test it runs.
//
// ParCorrTest.run_test relates x at each lag 1..L to y now, given lags 1..L of y and of every
// conditioning variable. Every test on one data set and lag depth reads the same lagged
// columns, so their covariance is computed once (kernels/causal/parcorr) and kept on the
// instance; a test is then a small factorisation of the columns it names.
#include "support/integers.h"
#include "support/velora.h"
#include "support/keep.h"
#include "kernels/causal/parcorr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace velora;
namespace pc = velora::causal;

namespace {

nb::handle LinearCorrelationCls;  // the class this module defines
nb::handle OwnCallPnb;            // ParCorrTest.call_pnb_linear_correlation as defined here

constexpr const char* kCacheAttr = "_lagged_cov";

[[noreturn]] void not_enough_rows(std::size_t rows, std::size_t columns) {
    raise(PyExc_ValueError, "not enough rows for a partial correlation test of " + std::to_string(columns) +
                                " columns: " + std::to_string(rows) + " rows (more than " + std::to_string(columns) +
                                " needed)");
}

/// p-value from a covariance matrix of [x, y, z...] (indices into C) over n rows.
double pvalue_from_cov(const double* C, std::size_t ldc, const std::vector<std::size_t>& idx, std::size_t n) {
    const std::size_t k = idx.size();
    if (n <= k) not_enough_rows(n, k);
    std::vector<double> work;
    double r = pc::partial_correlation(C, ldc, idx.data(), k, work);
    return pc::correlation_pvalue(r, double(n) - double(k));  // df = n - 2 - |Z|
}

// ---- LinearCorrelation --------------------------------------------------------------------

double lc_pvalue(nb::object self, nb::object x, nb::object y, nb::object z) {
    nb::list names;
    names.append(x);
    names.append(y);
    if (is_list(z) || is_tuple(z)) {
        for (nb::handle c : z) names.append(c);
    } else if (!z.is_none()) {
        names.append(z);
    }
    nb::object frame = self.attr("df");
    const std::size_t k = nb::len(names);
    F64View cols = as_f64(frame[names].attr("to_numpy")());
    const std::size_t n = cols.rows;
    if (n <= k) not_enough_rows(n, k);
    std::vector<double> C(k * k);
    pc::column_covariance(cols.data, n, k, C.data());
    std::vector<std::size_t> idx(k);
    for (std::size_t i = 0; i < k; ++i) idx[i] = i;
    return pvalue_from_cov(C.data(), k, idx, n);
}

/// The p-value of "no edge at any of L lags" from the L single-lag p-values: the smallest,
/// times L (Bonferroni), at most 1. NaN only when every lag's p-value is NaN.
class PvalueOverLags {
public:
    explicit PvalueOverLags(std::size_t L) : L_(L) {}
    void add(double p) {
        if (!std::isnan(p) && (std::isnan(least_) || p < least_)) least_ = p;
    }
    double result() const { return std::isnan(least_) ? least_ : std::min(1.0, least_ * double(L_)); }

private:
    std::size_t L_;
    double least_ = std::numeric_limits<double>::quiet_NaN();
};

// ---- ParCorrTest --------------------------------------------------------------------------

void pct_init(nb::object self) {
    nb::setattr(self, "measure", nb::str("Partial Correlation Test"));
}

void pct_set_data(nb::object self, nb::object data_array) {
    nb::object np = global("np");
    check_assert(is_instance(data_array, np.attr("ndarray")),
                 "ParCorrTest class can be initialized only with a numpy ndarray");
    check_assert(nb::cast<long>(data_array.attr("ndim")) == 2, "ParCorrTest class needs a 2-D array");
    nb::object shape = data_array.attr("shape");
    nb::setattr(self, "T", shape[0]);
    nb::setattr(self, "N", shape[1]);
    nb::setattr(self, "data", data_array);
    nb::setattr(self, kCacheAttr, nb::dict());  // covariances belong to the data they came from
}

nb::object pct_set_params(nb::object self, nb::dict params) {
    for (auto [key, value] : params) nb::setattr(self, key, value);
    return self;
}

/// A column position as numpy indexing reads it (negative counts from the end).
std::size_t column(nb::handle v, std::size_t N, const char* name) {
    long long c = to_index(v, name);
    long long i = c < 0 ? c + (long long)N : c;
    if (i < 0 || i >= (long long)N)
        raise(PyExc_IndexError,
              "index " + std::to_string(c) + " is out of bounds for axis 1 with size " + std::to_string(N));
    return (std::size_t)i;
}

/// Advances numpy's global legacy generator as np.random.shuffle of n rows does, without
/// building the rows: the draws go straight to its bit generator, under the generator's lock.
void draw_like_row_shuffle(std::size_t n) {
    if (n < 2) return;
    nb::object bit_generator = global("np").attr("random").attr("get_bit_generator")();
    nb::object capsule = bit_generator.attr("capsule");
    auto* gen = static_cast<pc::BitGen*>(capsule_pointer(capsule, "BitGenerator"));
    nb::object lock = bit_generator.attr("lock");
    lock.attr("acquire")();
    pc::shuffle_draws(gen, n);
    lock.attr("release")();
}

/// True when the p-value may come from the cached covariance: the test computed is the one
/// call_pnb_linear_correlation of this module would compute.
bool own_test(nb::handle self) {
    nb::object cls = nb::borrow(self.type());
    if (!cls.attr("call_pnb_linear_correlation").is(OwnCallPnb)) return false;
    nb::object dict = nb::getattr(self, "__dict__", nb::none());
    if (is_dict(dict) && nb::borrow<nb::dict>(dict).contains("call_pnb_linear_correlation")) return false;
    return global("LinearCorrelation").is(LinearCorrelationCls);
}

/// The covariance of every lagged column of `data` for lag depth L, from the instance's cache.
nb::object lagged_cov(nb::object self, nb::object data, std::size_t T, std::size_t N, std::size_t L) {
    nb::object cache = nb::getattr(self, kCacheAttr, nb::none());
    if (!is_dict(cache)) {
        cache = nb::dict();
        nb::setattr(self, kCacheAttr, cache);
    }
    nb::object key = nb::int_(L);
    nb::object hit = nb::borrow<nb::dict>(cache).get(key, none());
    if (is_tuple(hit) && nb::borrow<nb::tuple>(hit).size() == 2) {
        nb::tuple entry = nb::borrow<nb::tuple>(hit);
        if (entry[0].is(data))  // someone may have replaced `data` without set_data
            return entry[1];
    }
    F64View v = as_f64(data);
    const std::size_t M = N * (L + 1);
    double* out;
    nb::object cov = empty_f64(M, M, &out);
    {
        nb::gil_scoped_release release;
        pc::lagged_covariance(v.data, T, N, L, out);
    }
    cache[key] = nb::make_tuple(data, cov);
    return cov;
}

nb::object pct_run_test(nb::object self, nb::object x, nb::object y, nb::object z, nb::object tau_max) {
    nb::object N_obj = self.attr("N");
    check_assert(lt(x, N_obj), "x should be an integer index less than total number of vars");
    check_assert(lt(y, N_obj), "y should be an integer index less than total number of vars");
    if (is_tuple(z)) z = nb::list(z);
    check_assert(is_list(z), "z should be a list of integers");
    check_assert(lt(nb::int_(0), tau_max), "tau_max should be at least 1");

    nb::object data = self.attr("data");
    nb::object shape = data.attr("shape");
    const std::size_t T = nb::cast<std::size_t>(shape[0]), N = nb::cast<std::size_t>(shape[1]);
    const long long L_signed = to_index(tau_max, "tau_max");
    if (L_signed < 1)  // reached only when assertions are off
        raise(PyExc_ValueError, "tau_max should be at least 1");
    const std::size_t L = (std::size_t)L_signed;
    const std::size_t x_col = column(x, N, "x"), y_col = column(y, N, "y");
    std::vector<std::size_t> z_cols;
    for (nb::handle c : z) z_cols.push_back(column(c, N, "z"));
    // design matrix of lag s: x at t-s, y at t, y at t-1..t-L, then each c of z at t-1..t-L
    const std::size_t K = size_add(2, size_mul(L, z_cols.size() + 1));
    if (T <= L)  // before any lag is listed: a lag depth beyond the series names no row at all
        not_enough_rows(0, K);
    std::vector<std::size_t> vars{x_col, y_col};
    std::vector<std::size_t> lags{L, 0};
    for (std::size_t s = 1; s <= L; ++s) {
        vars.push_back(y_col);
        lags.push_back(s);
    }
    for (std::size_t v : z_cols) {
        for (std::size_t s = 1; s <= L; ++s) {
            vars.push_back(v);
            lags.push_back(s);
        }
    }
    const std::size_t n = T - L;

    // An edge may act at any lag up to L: x is tested at each lag s = 1..L on the same rows and
    // conditioning set, and the smallest p-value, Bonferroni-corrected for the L tests, is the
    // answer (at L = 1 the single test itself).
    PvalueOverLags over_lags(L);
    if (own_test(self)) {
        if (n <= K) {
            draw_like_row_shuffle(n);  // the draws of the first design matrix, made before it fails
            not_enough_rows(n, K);
        }
        nb::object cov = lagged_cov(self, data, T, N, L);
        auto C = nb::cast<nb::ndarray<const double, nb::c_contig, nb::device::cpu>>(cov);
        const std::size_t M = N * (L + 1);
        std::vector<std::size_t> idx(K);
        for (std::size_t i = 0; i < K; ++i) idx[i] = pc::lagged_index(vars[i], lags[i], L);
        for (std::size_t s = 1; s <= L; ++s) {
            // The rows of each design matrix would be shuffled here; the order does not change
            // the p-value, but the draws from numpy's global generator must be the same.
            draw_like_row_shuffle(n);
            idx[0] = pc::lagged_index(x_col, s, L);
            over_lags.add(pvalue_from_cov(C.data(), M, idx, n));
        }
        return nb::float_(over_lags.result());
    }

    // A subclass replaced the linear-correlation call: hand it each lag's shuffled design matrix.
    nb::object np = global("np");
    nb::list names;
    for (std::size_t c = 2; c < K; ++c) names.append(nb::str(std::to_string(c).c_str()));
    for (std::size_t s = 1; s <= L; ++s) {
        lags[0] = s;
        nb::object array_tested = np.attr("empty")(nb::make_tuple(n, K), nb::arg("dtype") = data.attr("dtype"));
        for (std::size_t c = 0; c < K; ++c) {
            nb::slice rows(nb::int_(L - lags[c]), nb::int_(T - lags[c]), nb::none());
            nb::object src = data[nb::make_tuple(rows, nb::int_(vars[c]))];
            array_tested[nb::make_tuple(all_rows(), nb::int_(c))] = src;
        }
        np.attr("random").attr("shuffle")(array_tested);
        nb::object p = self.attr("call_pnb_linear_correlation")(array_tested, "0", "1", names);
        if (L == 1) return p;  // the single test's answer as the call gave it
        over_lags.add(nb::cast<double>(nb::float_(p)));
    }
    return nb::float_(over_lags.result());
}

nb::object pct_call_pnb(nb::object self, nb::object array_tested, nb::object x, nb::object y, nb::object z) {
    check_assert(is_instance(array_tested, global("np").attr("ndarray")), "Expects a numpy ndarray");
    std::size_t K = nb::cast<std::size_t>(array_tested.attr("shape")[1]);
    nb::list columns;
    for (std::size_t c = 0; c < K; ++c) columns.append(nb::str(std::to_string(c).c_str()));
    nb::object frame = global("pd").attr("DataFrame")(array_tested, nb::arg("columns") = columns);
    nb::object test = global("LinearCorrelation")(frame);
    std::size_t nz = nb::len(z);
    if (nz == 1) return test.attr("pvalue")(x, y, z[0]);
    if (nz > 1) return test.attr("pvalue")(x, y, z);
    return test.attr("pvalue")(x, y);
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    LinearCorrelationCls =
        keep(Class(m, "LinearCorrelation", {},
                   "Linear (Pearson) partial-correlation test of the columns of a pandas DataFrame.\n\n"
                   "pvalue(x, y) tests the correlation of columns x and y, pvalue(x, y, z) their partial\n"
                   "correlation given the column z or the list of columns z. The statistic is the textbook\n"
                   "one: the partial correlation r of x and y given z is read from the inverse covariance\n"
                   "of [x, y, z] (clamped to [-1, 1]); t = r * sqrt(df / (1 - r**2)) with\n"
                   "df = n - 2 - len(z) follows Student's t distribution under independence, and the\n"
                   "p-value is the two-sided tail probability. Fewer than len(z) + 3 rows raise ValueError.")
                 .def_init({"self", "df"})
                 .def("pvalue", lc_pvalue, {"self", "x", "y", arg("z") = none()},
                      "Two-sided p-value of zero (partial) correlation of columns x and y given z.")
                 .finish());
    m.import("pandas", "pd");
    nb::object cls = Class(m, "ParCorrTest", {},
                           "Processes inputs and invokes the partial correlation test using LinearCorrelation function "
                           "from pybnesian library.")
                         .def("__init__", pct_init, {"self"})
                         .def("set_data", pct_set_data, {"self", "data_array"})
                         .def("run_test", pct_run_test, {"self", "x", "y", "z", arg("tau_max") = 1})
                         .def("call_pnb_linear_correlation", pct_call_pnb, {"self", "array_tested", "x", "y", "z"})
                         .def("set_params", pct_set_params, {"self", varkw("params")},
                              "Set attributes of the test by keyword; returns the test.")
                         .finish();
    OwnCallPnb = keep(nb::object(cls.attr("call_pnb_linear_correlation")));
}
