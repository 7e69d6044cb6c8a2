// Sparse Gaussian graphical model under an L0 constraint: the precision
// matrix minimising tr(S X) - log det X + reg/2 ||X||_F^2 with a bounded
// number of off-diagonal non-zeros, by projected Newton / conjugate-gradient
// steps and a homotopy over the sparsity level.
#include "support/velora.h"
#include "support/interrupt.h"
#include "kernels/anomaly/pgscps.hpp"
#include "velora_ts_libs/deps/qarn/anomaly_detection/numpy_semantics.h"

#include <cmath>
#include <vector>

using namespace velora;
using namespace velora::anomaly_py;

namespace {

// Exposes an L0-constrained precision matrix solver to Python, both as single steps and as a whole
// estimator. The wrappers view their inputs as square matrices, let a kernel fill a fresh numpy
// array, and pass the kernel's status and floating-point watch to check_status and report_fp
// before returning; the projection alone has no status to check. objective_g supplies the gradient
// and inverse that cg takes, and cg supplies the step and model value that line_search takes.
// GraphPgscps.fit goes through homotopy_wrapper on the empirical covariance and stores the
// precision, its objective and its inverse.
nb::object new_matrix(int n, double** data) {
    return empty_f64(n, n, data);
}

// Copies the positions in the order the kernel left them, as numpy's own index type, so that
// callers can index a flattened matrix with the result.
nb::object support_array(const std::vector<int64_t>& support) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object out = np.attr("empty")(support.size(), nb::arg("dtype") = np.attr("intp"));
    // The view has to share memory with out: the copy below writes through arr, but out is what is
    // returned.
    auto arr = nb::cast<nb::ndarray<int64_t, nb::c_contig, nb::device::cpu>>(out);
    std::copy(support.begin(), support.end(), arr.data());
    return out;
}

/// Flat positions of a support given as a list or array, with numpy's
/// indexing rules: integers only, negative positions count from the end.
std::vector<int64_t> read_support(nb::handle support, int n) {
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("ravel")(np.attr("asarray")(support));
    // n is widened before the multiplication; n = 50000 gives 2500000000, which does not fit in a
    // 32-bit int.
    const int64_t N = static_cast<int64_t>(n) * n;
    std::vector<int64_t> out;
    // numpy makes an empty list a float64 array, so an empty support has to return before the kind
    // check, which would reject it.
    if (nb::cast<std::size_t>(arr.attr("size")) == 0) return out;
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    // Float positions are refused here, before the conversion to int64 could turn them into
    // integers.
    if (kind != "i" && kind != "u")
        raise(PyExc_IndexError, "arrays used as indices must be of integer (or boolean) type");
    nb::object idx = as_contiguous(arr, np.attr("int64"));
    auto view = nb::cast<nb::ndarray<const int64_t, nb::c_contig, nb::device::cpu>>(idx);
    out.reserve(view.size());
    for (std::size_t t = 0; t < view.size(); ++t) {
        int64_t p = view.data()[t];
        // The bounds are those of the flattened matrix: for n = 3, N is 9 and the accepted
        // positions run from -9 to 8.
        if (p < -N || p >= N)
            raise(PyExc_IndexError,
                  "index " + std::to_string(p) + " is out of bounds for axis 0 with size " + std::to_string(N));
        // With N = 9, -1 becomes 8, the last entry, and -9 becomes 0. The given order and any
        // duplicates are kept.
        out.push_back(p < 0 ? p + N : p);
    }
    return out;
}

/// The step shrink factor of the line searches: a rejected step must get shorter.
double shrink_factor(nb::handle gamma) {
    const double g = to_double(gamma);
    // The test is written as a negated range so that NaN, for which both comparisons are false, is
    // rejected as well. A factor of 1 would leave a rejected step at the same length.
    if (!(g > 0.0 && g < 1.0))
        raise(PyExc_ValueError,
              "gamma must lie strictly between 0 and 1, got " + nb::cast<std::string>(nb::repr(gamma)));
    return g;
}

}  // namespace

static nb::object objective(nb::object emp_cov, nb::object X, nb::object reg) {
    Square S = as_square(emp_cov, "emp_cov"), x = as_square(X, "X");
    // The kernel gets a single order, x.n, for both buffers, so a smaller S would be read past its
    // end.
    same_order(S, x, "objective");
    ak::FpWatch fp(numpy_raise_mask());
    const double cost = ak::pg_objective(S.data(), x.data(), x.n, to_double(reg), fp);
    // pg_objective returns only the cost, so the status is built from the floating-point watch,
    // unlike the kernels below that return one.
    check_status(fp.check() ? ak::Status::float_error : ak::Status::ok, fp, "objective");
    report_fp(fp, "objective");
    return np_float(cost);
}

// Gradient and inverse come out of one kernel call because the gradient contains the inverse; both
// can go straight on to cg.
static nb::object objective_g(nb::object emp_cov, nb::object X, nb::object reg) {
    Square S = as_square(emp_cov, "emp_cov"), x = as_square(X, "X");
    same_order(S, x, "objective_g");
    double *g = nullptr, *w = nullptr;
    nb::object grad = new_matrix(x.n, &g), invX = new_matrix(x.n, &w);
    ak::FpWatch fp(numpy_raise_mask());
    ak::Status st = ak::pg_objective_g(S.data(), x.data(), x.n, to_double(reg), g, w, fp);
    // A failure reported by the kernel keeps its own status; the watch is consulted only after a
    // run that otherwise succeeded.
    if (st == ak::Status::ok && fp.check()) st = ak::Status::float_error;
    check_status(st, fp, "objective_g");
    report_fp(fp, "objective_g");
    return nb::make_tuple(grad, invX);
}

static nb::object l0_projection(nb::object X, nb::object sparsity) {
    Square x = as_square(X, "X");
    double* a = nullptr;
    nb::object A = new_matrix(x.n, &a);
    std::vector<int64_t> support;
    // The budget reaches the kernel as a double and counts off-diagonal entries only. The kernel
    // decides the length of support, so it is a vector rather than a preallocated array.
    ak::l0_projection(x.data(), x.n, to_double(sparsity), a, support);
    return nb::make_tuple(A, support_array(support));
}

// Solves for a Newton step restricted to the given flat positions. invX and grad are expected to
// belong to the same iterate, as objective_g returns them; only their orders are checked.
static nb::object cg(nb::object support, nb::object invX, nb::object grad, nb::object reg, nb::object K,
                     nb::object eps_r) {
    Square W = as_square(invX, "invX"), G = as_square(grad, "grad");
    same_order(W, G, "cg");
    // Positions are validated against G.n here, so the kernel receives only values from 0 to n^2 -
    // 1.
    const std::vector<int64_t> sup = read_support(support, G.n);
    // k runs while k <= min(n^2, K)
    const double bound = std::min(static_cast<double>(G.n) * G.n, to_double(K));
    // Flooring keeps the same integers k within the bound: K = 2.7 gives 2. With K = 10, n = 4
    // gives min(16, 10) = 10 and n = 3 gives 9. Anything below -1 becomes -1, so a huge negative K
    // never reaches the cast to long.
    const long kmax = bound < -1.0 ? -1L : static_cast<long>(std::floor(bound));
    double* d = nullptr;
    nb::object D = new_matrix(G.n, &d);
    double q = 0.0;
    ak::FpWatch fp(numpy_raise_mask());
    ak::Status st = ak::pg_cg(sup, W.data(), G.data(), G.n, to_double(reg), kmax, to_double(eps_r), d, q, fp);
    check_status(st, fp, "cg");
    report_fp(fp, "cg");
    return nb::make_tuple(D, np_float(q));
}

// Takes the step D and model value q as cg returns them, and f as the objective at X. Apart from
// the new iterate and its objective it returns the step length, by which a caller recognises a
// failed search, and the support.
static nb::object line_search(nb::object emp_cov, nb::object X, nb::object D, nb::object q, nb::object f,
                              nb::object sparsity, nb::object reg, nb::object eta, nb::object alpha_min,
                              nb::object gamma) {
    const double shrink = shrink_factor(gamma);
    Square S = as_square(emp_cov, "emp_cov"), x = as_square(X, "X"), d = as_square(D, "D");
    same_order(S, x, "line_search");
    // Together with the check above, this makes all three matrices share the order x.n that the
    // kernel is given.
    same_order(x, d, "line_search");
    double* xn = nullptr;
    nb::object Xnew = new_matrix(x.n, &xn);
    ak::LineSearchResult res;
    ak::FpWatch fp(numpy_raise_mask());
    // The Python numbers are converted before the kernel starts, so the callback below works on
    // plain doubles and buffers and touches no Python object.
    const double q_ = to_double(q), f_ = to_double(f), sparsity_ = to_double(sparsity), reg_ = to_double(reg);
    const double eta_ = to_double(eta), alpha_min_ = to_double(alpha_min);
    ak::Status st = interruptible([&](velora::kernels::Interrupt& interrupt) {
        return ak::pg_line_search(S.data(), x.data(), d.data(), q_, f_, x.n, sparsity_, reg_, eta_, alpha_min_, shrink,
                                  xn, res, fp, interrupt);
    });
    check_status(st, fp, "line_search", "Xnew");
    report_fp(fp, "line_search");
    // the step starts as the integer 1 and becomes a float once it shrinks
    nb::object alpha = res.shrunk ? nb::object(nb::float_(res.alpha)) : nb::object(nb::int_(1));
    return nb::make_tuple(Xnew, np_float(res.fnew), alpha, support_array(res.support));
}

// Runs the whole Newton iteration for one sparsity budget from X0. The tolerances and step
// settings are gathered in cfg, and X0 and emp_cov must have the same order.
static nb::object orthant_method(nb::object X0, nb::object emp_cov, nb::object sparsity, nb::object eta,
                                 nb::object gamma, nb::object alpha_min, nb::object eps_outer, nb::object eps_cg,
                                 nb::object outer_maxiter, nb::object cg_maxiter, nb::object reg) {
    (void)cg_maxiter;  // every conjugate-gradient solve runs with K = 10
    const double shrink = shrink_factor(gamma);
    Square x0 = as_square(X0, "X0"), S = as_square(emp_cov, "emp_cov");
    same_order(x0, S, "orthant_method");
    ak::OrthantSettings cfg;
    cfg.eta = to_double(eta);
    cfg.gamma = shrink;
    cfg.alpha_min = to_double(alpha_min);
    cfg.eps_outer = to_double(eps_outer);
    cfg.eps_cg = to_double(eps_cg);
    // Clamping to 1e18 lets an infinite limit be cast where long has 64 bits. Rounding up keeps
    // the integers below the limit the same: k < 2.5 and k < 3 both admit 0, 1 and 2.
    cfg.outer_maxiter = static_cast<long>(std::ceil(std::max(-1e18, std::min(1e18, to_double(outer_maxiter)))));
    cfg.reg = to_double(reg);
    double* xo = nullptr;
    nb::object X = new_matrix(x0.n, &xo);
    double f = 0.0;
    ak::FpWatch fp(numpy_raise_mask());
    const double budget = to_double(sparsity);
    ak::Status st = interruptible([&](velora::kernels::Interrupt& interrupt) {
        return ak::pg_orthant(x0.data(), S.data(), x0.n, budget, cfg, python_printer(), xo, f, fp, interrupt);
    });
    check_status(st, fp, "orthant_method", "Xnew");
    report_fp(fp, "orthant_method");
    return nb::make_tuple(X, np_float(f));
}

// Needs no starting matrix from the caller, unlike orthant_method, since its runs begin at the
// identity.
static nb::object homotopy_wrapper(nb::object S_, nb::object sparsity, nb::object reg, nb::object num_runs,
                                   nb::object eps_weak, nb::object eps_strong) {
    Square S = as_square(S_, "S");
    const long runs = to_index(num_runs);
    // The count that must not be negative is runs + 1: num_runs = 5 gives 6, -1 gives 0 and
    // passes, and -2 gives -1 and raises.
    if (runs + 1 < 0)
        raise(PyExc_ValueError, "Number of samples, " + std::to_string(runs + 1) + ", must be non-negative.");
    double* xo = nullptr;
    nb::object X = new_matrix(S.n, &xo);
    double f = 0.0;
    ak::FpWatch fp(numpy_raise_mask());
    const double budget = to_double(sparsity), ridge = to_double(reg), weak = to_double(eps_weak),
                 strong = to_double(eps_strong);
    ak::Status st = interruptible([&](velora::kernels::Interrupt& interrupt) {
        return ak::pg_homotopy(S.data(), S.n, budget, ridge, runs, weak, strong, python_printer(), xo, f, fp,
                               interrupt);
    });
    // num_runs = -1 passes the check above with a count of 0, and in that case check_status is
    // given the name f instead of Xnew.
    check_status(st, fp, "homotopy_wrapper", runs + 1 == 0 ? "f" : "Xnew");
    report_fp(fp, "homotopy_wrapper");
    return nb::make_tuple(X, np_float(f));
}

// ---- GraphPgscps -------------------------------------------------------------

static void graph_pgscps_init(nb::object self, nb::object sparsity, nb::object eta, nb::object gamma,
                              nb::object alpha_min, nb::object eps_outer, nb::object eps_cg, nb::object outer_maxiter,
                              nb::object cg_maxiter, nb::object reg) {
    // Parameters are stored unchanged under their argument names, because scikit-learn's
    // get_params and clone read them back from attributes of those names.
    nb::setattr(self, "sparsity", sparsity);
    nb::setattr(self, "eta", eta);
    nb::setattr(self, "gamma", gamma);
    nb::setattr(self, "alpha_min", alpha_min);
    nb::setattr(self, "eps_outer", eps_outer);
    nb::setattr(self, "eps_cg", eps_cg);
    nb::setattr(self, "outer_maxiter", outer_maxiter);
    nb::setattr(self, "cg_maxiter", cg_maxiter);
    nb::setattr(self, "reg", reg);
    // Not a constructor parameter: the inherited get_precision reads this flag and returns the
    // stored precision_ when it is true, instead of inverting covariance_.
    nb::setattr(self, "store_precision", nb::bool_(true));
}

// Sets location_ itself and leaves the other fitted attributes to the solve callback, which
// solve_or_shrink receives together with the empirical covariance.
static nb::object graph_pgscps_fit(nb::object self, nb::object X, nb::object) {
    // Taken before the first attribute is written, so the snapshot holds the object's state from
    // before this fit.
    nb::dict snapshot = dict_snapshot(self);
    // The covariance is centred on the column means by default, which matches the mean stored as
    // location_ below.
    nb::object emp_cov = global("empirical_covariance")(X);
    // an array even for a data frame, whose mean would be a Series
    nb::object np = global("np");
    nb::setattr(self, "location_", np.attr("asarray")(np.attr("mean")(X, nb::arg("axis") = 0)));
    // The matrix is an argument rather than a captured variable, so solve_or_shrink decides which
    // matrix is solved. The attributes are written only after the solver has returned, so a solve
    // that raises sets none of them.
    auto solve = [&](nb::handle M) {
        nb::object res = global("homotopy_wrapper")(M, nb::arg("sparsity") = self.attr("sparsity"),
                                                    nb::arg("reg") = self.attr("reg"));
        nb::object precision = res[0], value = res[1];
        nb::setattr(self, "precision_", precision);
        nb::setattr(self, "objective_function_value", value);
        // covariance_ is the inverse of the sparse precision, not the empirical covariance, so the
        // two stored matrices describe the same model.
        nb::setattr(self, "covariance_", global("inv")(precision));
    };
    solve_or_shrink(self, emp_cov, snapshot, solve);
    return self;
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("numpy.linalg", {"inv", "cholesky"});
    m.import_from("sklearn.utils.extmath", {"fast_logdet"});
    m.import_from("sklearn.covariance", {"empirical_covariance", "EmpiricalCovariance", "shrunk_covariance"});

    m.def("objective", objective, {"emp_cov", "X", arg("reg") = 0},
          "Objective tr(S X) - log det X + reg/2 ||X||_F^2 of the precision X; +inf when det X <= 0.");
    m.def("objective_g", objective_g, {"emp_cov", "X", arg("reg") = 0},
          "Gradient S - W + reg X of the objective and W, the symmetrised inverse of X.");
    m.def("l0_projection", l0_projection, {"X", "sparsity"},
          "Keep the diagonal of X and its `sparsity` off-diagonal entries of largest magnitude.\n\n"
          "Returns (A, support): the projected matrix and the kept flat positions, in ascending magnitude.");
    m.def("cg", cg, {"support", "invX", "grad", arg("reg") = 0, arg("K") = 10, arg("eps_r") = 1e-4},
          "Truncated conjugate-gradient Newton step on a support.\n\n"
          "Returns (D, q): the step, zero off the support, and the value of the quadratic model at D.");
    m.def("line_search", line_search,
          {"emp_cov", "X", "D", "q", "f", "sparsity", arg("reg") = 0, arg("eta") = 0.1, arg("alpha_min") = 1e-8,
           arg("gamma") = 0.5},
          "Projected backtracking line search along D, a rejected step shrinking by gamma (0 < gamma < 1).\n\n"
          "Returns (Xnew, fnew, alpha, support); the search failed when alpha <= alpha_min.");
    m.def("orthant_method", orthant_method,
          {"X0", "emp_cov", "sparsity", arg("eta") = 0.001, arg("gamma") = 0.5, arg("alpha_min") = 1e-4,
           arg("eps_outer") = 1e-4, arg("eps_cg") = 1e-4, arg("outer_maxiter") = 30, arg("cg_maxiter") = none(),
           arg("reg") = 0},
          "Solve the L0-constrained problem for one budget (diagonal included) from X0, in at most\n"
          "outer_maxiter projected Newton steps; gamma (0 < gamma < 1) shrinks rejected line-search steps.\n\n"
          "Returns (X, f): the final iterate and its objective.");
    m.def("homotopy_wrapper", homotopy_wrapper,
          {"S", "sparsity", arg("reg") = 0, arg("num_runs") = 5, arg("eps_weak") = 1e-4, arg("eps_strong") = 1e-4},
          "Sparse precision matrix for the budget `sparsity` by warm-started runs from the identity.\n\n"
          "Returns (X, f): the precision matrix and its objective.");

    // The base class supplies mahalanobis and score, which work from the location_ and precision_
    // that fit stores. It has to be imported above before global can find it.
    Class(m, "GraphPgscps", {global("EmpiricalCovariance")}, "GraphPgscps")
        .def("__init__", graph_pgscps_init,
             {"self", arg("sparsity") = 10, arg("eta") = 0.001, arg("gamma") = 0.5, arg("alpha_min") = 0.0001,
              arg("eps_outer") = 0.0001, arg("eps_cg") = 0.0001, arg("outer_maxiter") = 100, arg("cg_maxiter") = none(),
              arg("reg") = 0})
        .def("fit", graph_pgscps_fit, {"self", "X", arg("y") = none()},
             "Fit the sparse precision matrix of X (rows are observations); returns self."
             "\n\ny : ignored\n    Not used, present for API consistency (a pipeline passes its y on).")
        .finish();
}
