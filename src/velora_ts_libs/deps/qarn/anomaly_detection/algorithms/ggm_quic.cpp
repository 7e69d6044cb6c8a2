// Sparse Gaussian graphical model with an L1 penalty by QUIC: Newton
// directions from coordinate descent over a free set of entries, and an
// Armijo line search that keeps the precision matrix positive definite.
#include "support/velora.h"
#include "support/integers.h"
#include "support/interrupt.h"
#include "kernels/anomaly/quic.hpp"
#include "velora_ts_libs/deps/qarn/anomaly_detection/numpy_semantics.h"

#include <string>

using namespace velora;
using namespace velora::anomaly_py;

namespace {

/// n from the shape of emp_cov, which must have exactly two dimensions.
int order_of(nb::handle emp_cov) {
    // numpy's shape function also accepts nested lists, so emp_cov need not be an array yet.
    nb::tuple shape = nb::cast<nb::tuple>(nb::module_::import_("numpy").attr("shape")(emp_cov));
    // Both messages carry the wording of a failed Python tuple unpacking: a flat list of 5 numbers
    // has shape (5,) and reports "got 1".
    if (shape.size() < 2)
        raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(shape.size()) + ")");
    if (shape.size() > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    // The order is the number of columns. A 3 x 4 input gives 4 here, and callers then pass the
    // same matrix to checked with that order.
    return nb::cast<int>(shape[1]);
}

// Reads a matrix and insists on the order n, since the kernels take one n for all their buffers.
// The error names the offending argument through what.
Square checked(nb::handle a, const char* what, int n) {
    Square s = as_square(a, what);
    if (s.n != n)
        raise(PyExc_ValueError, std::string(what) + " must be " + std::to_string(n) + " x " + std::to_string(n));
    return s;
}

/// Failed trials of the line search are routine (a step that leaves the positive
/// definite cone is halved): they go to the module logger at DEBUG, not to the output.
ak::Printer trial_reporter() {
    return [](const std::string& line) {
        // The kernel can call this from inside interruptible, where the interpreter lock may not
        // be held. Acquiring it again is harmless when it already is, so armijo_step, which calls
        // its kernel directly, can use the same reporter.
        nb::gil_scoped_acquire gil;
        logger().attr("debug")(nb::str(line.c_str()));
    };
}

// Turns capped line searches into one ConvergenceWarning, however many there were: armijo_step
// passes 0 or 1, graph_quic the total of the whole solve.
void warn_capped(int count) {
    // Returning early also spares the import of scikit-learn's exceptions in the usual case of no
    // capped search.
    if (count <= 0) return;
    nb::object category = import_name("sklearn.exceptions", "ConvergenceWarning");
    warn("The Armijo line search found no acceptable step within " + std::to_string(ak::kArmijoMaxTrials) +
             " trials; the iterate was left unchanged.",
         category.ptr(), 3);
}

}  // namespace

static nb::object quic_objective_py(nb::object emp_cov, nb::object precision, nb::object L,
                                    nb::object regularize_param) {
    // The order comes from the precision here, and the other matrices are checked against it.
    Square P = as_square(precision, "precision");
    Square S = checked(emp_cov, "emp_cov", P.n);
    Square l;
    // Without L, l stays unread and the kernel gets a null pointer, so it has to find the
    // log-determinant without a given factor. L is taken as the factor of this precision without a
    // check.
    if (!L.is_none()) l = checked(L, "L", P.n);
    ak::FpWatch fp(numpy_raise_mask());
    const double cost =
        ak::quic_objective(S.data(), P.data(), P.n, L.is_none() ? nullptr : l.data(), to_double(regularize_param), fp);
    // The kernel returns only a cost, so a floating-point error is known solely from the watch.
    check_status(fp.check() ? ak::Status::float_error : ak::Status::ok, fp, "_objective");
    report_fp(fp, "_objective");
    return np_float(cost);
}

static nb::object soft_threshold(nb::object z, nb::object r) {
    nb::object np = global("np");
    // With r = 1, z = -3 gives -1 * max(3 - 1, 0) = -2, while z = 0.5 gives max(-0.5, 0) = 0.
    // Plain numpy arithmetic makes it work for scalars and for arrays that broadcast.
    return np.attr("sign")(z) * np.attr("maximum")(np.attr("abs")(z) - r, 0);
}

// W has to be the inverse of X. Only the orders are checked, so a stale W is accepted and yields a
// direction for the wrong point.
static nb::object approximate_newton_direction(nb::object X, nb::object W, nb::object emp_cov,
                                               nb::object max_newton_iter, nb::object regularize_param,
                                               nb::object inner_tolerance) {
    const int n = order_of(emp_cov);
    Square S = checked(emp_cov, "emp_cov", n), x = checked(X, "X", n), w = checked(W, "W", n);
    double* d = nullptr;
    nb::object D = empty_f64(n, n, &d);
    // The sweep limit has to be an integer, and the argument name is passed along for the error.
    // This and the conversions below happen before the kernel starts, so its callback handles no
    // Python object.
    const long long sweeps = velora::to_index(max_newton_iter, "max_newton_iter");
    const double lambda = to_double(regularize_param), inner_tol = to_double(inner_tolerance);
    ak::FpWatch fp(numpy_raise_mask());
    ak::Status st = interruptible([&](kernels::Interrupt& interrupt) {
        return ak::quic_newton_direction(x.data(), w.data(), S.data(), n, sweeps, lambda, inner_tol, d, fp, interrupt);
    });
    check_status(st, fp, "approximate_newton_direction");
    report_fp(fp, "approximate_newton_direction");
    return D;
}

// Tries steps along D from X, with W the inverse of X and current_cost the cost at X under the
// same regularize_param; a cost from another penalty would make the decrease test meaningless.
static nb::object armijo_step(nb::object emp_cov, nb::object X, nb::object W, nb::object D, nb::object current_cost,
                              nb::object regularize_param, nb::object beta, nb::object sigma) {
    Square x = as_square(X, "X");
    const int n = x.n;
    Square S = checked(emp_cov, "emp_cov", n), w = checked(W, "W", n), d = checked(D, "D", n);
    double *nx = nullptr, *nw = nullptr, *l = nullptr;
    nb::object newX = empty_f64(n, n, &nx), newW = empty_f64(n, n, &nw), L = empty_f64(n, n, &l);
    ak::ArmijoResult res;
    ak::FpWatch fp(numpy_raise_mask());
    // The kernel is called directly, without an interrupt check; the number of trials is limited
    // by kArmijoMaxTrials.
    ak::Status st =
        ak::quic_armijo(S.data(), x.data(), w.data(), d.data(), n, to_double(current_cost), to_double(regularize_param),
                        to_double(beta), to_double(sigma), trial_reporter(), nx, nw, l, res, fp);
    check_status(st, fp, "armijo_step");
    report_fp(fp, "armijo_step");
    // The warning comes after the status checks, so a failed call raises without it. A capped
    // search is no error: the four results are still returned.
    warn_capped(res.capped ? 1 : 0);
    return nb::make_tuple(newX, newW, L, np_float(res.cost));
}

// Has two paths. A penalty of exactly 0 is answered by a matrix inverse; any other value goes
// through the iterative solver with the settings collected in cfg.
static nb::object graph_quic(nb::object emp_cov, nb::object cov_init, nb::object regularize_param, nb::object beta,
                             nb::object sigma, nb::object tol, nb::object inner_tol, nb::object max_iter,
                             nb::object max_Newton_iter, nb::object verbose) {
    const int n = order_of(emp_cov);
    Square S = checked(emp_cov, "emp_cov", n);
    const double lambda = to_double(regularize_param);
    ak::FpWatch fp(numpy_raise_mask());
    // On this path cov_init, the tolerances and the iteration limits are neither read nor checked.
    if (lambda == 0.0) {
        // unpenalised: the plain inverse of the empirical covariance
        double* p = nullptr;
        nb::object P = empty_f64(n, n, &p);
        // The inverse has to succeed before p is used, because the log-determinant below reads it.
        check_status(ak::inv(S.data(), n, p, fp), fp, "graph_quic");
        // At P = S^-1 the trace term tr(S P) equals n, so no product is needed. For S = diag(2,
        // 2), log det P = log 0.25 = -1.386 and the cost is 2 + 1.386 = 3.386.
        const double cost = n - ak::fast_logdet(p, n, fp);
        check_status(fp.check() ? ak::Status::float_error : ak::Status::ok, fp, "graph_quic");
        report_fp(fp, "graph_quic");
        // The covariance returned here is the caller's own emp_cov object, not a copy, and the
        // cost is a single number where the iterative path returns a list.
        return nb::make_tuple(P, emp_cov, np_float(cost), nb::int_(0));
    }
    Square init;
    // init is filled only when a starting covariance is given; otherwise the solver below receives
    // a null pointer for it.
    if (!cov_init.is_none()) init = checked(cov_init, "cov_init", n);
    ak::QuicSettings cfg;
    cfg.lambda = lambda;
    cfg.beta = to_double(beta);
    cfg.sigma = to_double(sigma);
    cfg.tol = to_double(tol);
    cfg.inner_tol = to_double(inner_tol);
    cfg.max_iter = velora::to_index(max_iter, "max_iter");
    cfg.max_newton_iter = velora::to_index(max_Newton_iter, "max_Newton_iter");
    cfg.verbose = truthy(verbose);
    double *p = nullptr, *c = nullptr;
    nb::object P = empty_f64(n, n, &p), C = empty_f64(n, n, &c);
    ak::QuicResult res;
    ak::Status st = interruptible([&](kernels::Interrupt& interrupt) {
        return ak::quic_solve(S.data(), cov_init.is_none() ? nullptr : init.data(), n, cfg, python_printer(),
                              trial_reporter(), p, c, res, fp, interrupt);
    });
    check_status(st, fp, "graph_quic");
    report_fp(fp, "graph_quic");
    // capped_steps counts over the whole solve, so one call gives at most one such warning.
    warn_capped(res.capped_steps);
    // A negative n_iter means the solve has no iteration number to report, and it surfaces as the
    // error Python raises for a loop variable that was never assigned.
    if (res.n_iter < 0)
        raise(PyExc_UnboundLocalError,
              "cannot access local variable 'iteration' where it is not associated with a value");
    nb::list costs;
    // Each cost becomes a numpy float, the same type the other functions here return for a cost.
    for (double v : res.costs) costs.append(np_float(v));
    return nb::make_tuple(P, C, costs, nb::int_(res.n_iter));
}

// ---- GraphQUIC -----------------------------------------------------------------

static void graph_quic_init(nb::object self, nb::object regularize_param, nb::object beta, nb::object sigma,
                            nb::object tol, nb::object inner_tol, nb::object max_iter, nb::object max_Newton_iter,
                            nb::object verbose, nb::object assume_centered) {
    // Values are kept as given, without checks, so that scikit-learn's clone can rebuild the
    // estimator from them; bad values surface in graph_quic during fit.
    nb::setattr(self, "regularize_param", regularize_param);
    nb::setattr(self, "beta", beta);
    nb::setattr(self, "sigma", sigma);
    nb::setattr(self, "tol", tol);
    nb::setattr(self, "inner_tol", inner_tol);
    nb::setattr(self, "max_iter", max_iter);
    nb::setattr(self, "max_Newton_iter", max_Newton_iter);
    nb::setattr(self, "verbose", verbose);
    nb::setattr(self, "assume_centered", assume_centered);
    // Makes the inherited get_precision return precision_ as the solver produced it, rather than a
    // fresh inverse of covariance_.
    nb::setattr(self, "store_precision", nb::bool_(true));
}

// Validates X, stores the location, and leaves the remaining fitted attributes to the solve
// callback run through solve_or_shrink.
static nb::object graph_quic_fit(nb::object self, nb::object X, nb::object) {
    // Runs before the snapshot and before any attribute is set, so rejected input leaves an
    // earlier fit as it was. The result is a numpy array, on which shape and mean below rely.
    X = global("check_array")(X, nb::arg("ensure_min_features") = 2, nb::arg("ensure_min_samples") = 2,
                              nb::arg("estimator") = self);
    nb::dict snapshot = dict_snapshot(self);
    nb::object np = global("np");
    nb::object assume_centered = self.attr("assume_centered");
    // The location has to match the centring of the covariance: with assume_centered the data are
    // taken as they are, so the centre is the zero vector and not the mean.
    if (truthy(assume_centered))
        nb::setattr(self, "location_", np.attr("zeros")(X.attr("shape")[1]));
    else
        nb::setattr(self, "location_", X.attr("mean")(0));
    // The same flag is passed on, so emp_cov is computed around the location_ just stored.
    nb::object emp_cov = global("empirical_covariance")(X, nb::arg("assume_centered") = assume_centered);
    // Takes the matrix as an argument, so solve_or_shrink chooses what is solved. Parameters are
    // read from the object on each call, and nothing is stored unless graph_quic returns.
    auto solve = [&](nb::handle M) {
        nb::object res = global("graph_quic")(
            M, nb::arg("regularize_param") = self.attr("regularize_param"), nb::arg("beta") = self.attr("beta"),
            nb::arg("sigma") = self.attr("sigma"), nb::arg("tol") = self.attr("tol"),
            nb::arg("inner_tol") = self.attr("inner_tol"), nb::arg("max_iter") = self.attr("max_iter"),
            nb::arg("max_Newton_iter") = self.attr("max_Newton_iter"), nb::arg("verbose") = self.attr("verbose"));
        nb::setattr(self, "precision_", res[0]);
        // The covariance comes from the solver and is not inverted again. With regularize_param =
        // 0 it is the matrix M itself, and costs is then one number instead of a list.
        nb::setattr(self, "covariance_", res[1]);
        nb::setattr(self, "costs", res[2]);
        nb::setattr(self, "n_iter_", res[3]);
    };
    solve_or_shrink(self, emp_cov, snapshot, solve);
    return self;
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("numpy", {"dot", "power"});
    m.import_from("numpy.linalg", {"inv"});
    m.import_from("sklearn.covariance", {"empirical_covariance", "EmpiricalCovariance"});
    m.import_from("sklearn.utils.extmath", {"fast_logdet"});
    m.import_from("sklearn.utils.validation", {"check_array"});
    m.import_from("sklearn.covariance", {"shrunk_covariance"});

    // The default penalty here is 0.5 but graph_quic's is 0.1, so pass regularize_param explicitly
    // when comparing costs between them.
    m.def("_objective", quic_objective_py, {"emp_cov", "precision", arg("L") = none(), arg("regularize_param") = 0.5},
          "Objective <P, S> - log det P + regularize_param ||P||_1 of the precision P; the log-determinant\n"
          "comes from the Cholesky factor L of P when it is given.");
    m.def("armijo_step", armijo_step,
          {"emp_cov", "X", "W", "D", "current_cost", "regularize_param", arg("beta") = 0.5, arg("sigma") = 0.499},
          "Armijo line search along the Newton direction D.\n\n"
          "Returns (new_X, new_W, L, new_cost): the accepted precision, its inverse, its Cholesky factor\n"
          "and its cost.");
    m.def("soft_threshold", soft_threshold, {"z", "r"}, "Elementwise sign(z) * max(|z| - r, 0).");
    m.def("approximate_newton_direction", approximate_newton_direction,
          {"X", "W", "emp_cov", "max_newton_iter", "regularize_param", "inner_tolerance"},
          "Newton direction of the penalised objective at X (W = X^-1) by coordinate descent over the free set.");
    // The default tol is far stricter than the 1e-05 of GraphQUIC, whose fit passes its own value;
    // the same data can therefore stop at different iterations.
    m.def("graph_quic", graph_quic,
          {"emp_cov", arg("cov_init") = none(), arg("regularize_param") = 0.1, arg("beta") = 0.5, arg("sigma") = 0.5,
           arg("tol") = 1e-12, arg("inner_tol") = 1e-5, arg("max_iter") = 50, arg("max_Newton_iter") = 100,
           arg("verbose") = false},
          "Sparse precision matrix of emp_cov with an L1 penalty.\n\n"
          "Returns (precision, covariance, costs, n_iter).");

    // EmpiricalCovariance is looked up by name, so its import above has to come first. It brings
    // the scoring methods that use location_ and precision_.
    Class(m, "GraphQUIC", {global("EmpiricalCovariance")}, "GraphQUIC")
        .def("__init__", graph_quic_init,
             {"self", arg("regularize_param") = 0.1, arg("beta") = 0.5, arg("sigma") = 0.5, arg("tol") = 1e-05,
              arg("inner_tol") = 1e-05, arg("max_iter") = 50, arg("max_Newton_iter") = 100, arg("verbose") = false,
              arg("assume_centered") = false})
        .def("fit", graph_quic_fit, {"self", "X", arg("y") = none()},
             "Fit the L1-sparse precision matrix of X (rows are observations); returns self."
             "\n\ny : ignored\n    Not used, present for API consistency (a pipeline passes its y on).")
        .finish();
}
