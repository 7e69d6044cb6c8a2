// Python-facing helpers shared by the sparse precision modules: numpy's
// floating-point error policy around native solves, numpy.linalg's errors,
// conversion of square matrices, and the shrinkage retry of the estimators.
#pragma once

#include "support/velora.h"
#include "kernels/anomaly/dense.hpp"

#include <cmath>
#include <functional>
#include <string>

namespace velora::anomaly_py {

using namespace velora;
namespace ak = velora::anomaly;

/// Flags whose numpy policy (numpy.geterr()) is "raise" right now.
inline int numpy_raise_mask() {
    nb::dict err = nb::cast<nb::dict>(nb::module_::import_("numpy").attr("geterr")());
    auto is_raise = [&](const char* key) { return nb::cast<std::string>(err[key]) == "raise"; };
    int mask = 0;
    if (is_raise("divide")) mask |= ak::fp_divide;
    if (is_raise("over")) mask |= ak::fp_over;
    if (is_raise("under")) mask |= ak::fp_under;
    if (is_raise("invalid")) mask |= ak::fp_invalid;
    return mask;
}

inline const char* fp_text(int flag) {
    switch (flag) {
        case ak::fp_divide:
            return "divide by zero";
        case ak::fp_over:
            return "overflow";
        case ak::fp_under:
            return "underflow";
        default:
            return "invalid value";
    }
}

inline const char* fp_key(int flag) {
    switch (flag) {
        case ak::fp_divide:
            return "divide";
        case ak::fp_over:
            return "over";
        case ak::fp_under:
            return "under";
        default:
            return "invalid";
    }
}

/// Reports the conditions a run met under numpy's policy: FloatingPointError
/// for "raise" (the run stopped there), a RuntimeWarning for "warn", and the
/// other policies as numpy applies them.
inline void report_fp(const ak::FpWatch& fp, const char* where) {
    nb::module_ np = nb::module_::import_("numpy");
    for (int flag : {ak::fp_divide, ak::fp_over, ak::fp_under, ak::fp_invalid}) {
        if (fp.raised() & flag)
            raise(PyExc_FloatingPointError, std::string(fp_text(flag)) + " encountered in " + where);
    }
    if (!fp.seen()) return;
    nb::dict err = nb::cast<nb::dict>(np.attr("geterr")());
    for (int flag : {ak::fp_divide, ak::fp_over, ak::fp_under, ak::fp_invalid}) {
        if (!(fp.seen() & flag)) continue;
        const std::string policy = nb::cast<std::string>(err[fp_key(flag)]);
        const std::string text = std::string(fp_text(flag)) + " encountered in " + where;
        if (policy == "warn") {
            warn(text, PyExc_RuntimeWarning, 2);
        } else if (policy == "print") {
            print(nb::str(("Warning: " + text).c_str()));
        } else if (policy == "call") {
            nb::object cb = np.attr("geterrcall")();
            if (!cb.is_none()) cb(nb::str(fp_text(flag)), nb::int_(flag));
        } else if (policy == "log") {
            nb::object cb = np.attr("geterrcall")();
            if (!cb.is_none()) cb.attr("write")(nb::str(("Warning: " + text + "\n").c_str()));
        }
    }
}

/// Raises numpy's LinAlgError or FloatingPointError for a failed kernel run.
inline void check_status(ak::Status st, const ak::FpWatch& fp, const char* where, const char* unbound_name = "value") {
    if (st == ak::Status::ok) return;
    if (st == ak::Status::float_error) report_fp(fp, where);
    if (st == ak::Status::unbound)
        raise(PyExc_UnboundLocalError, std::string("cannot access local variable '") + unbound_name +
                                           "' where it is not associated with a value");
    nb::object err = nb::module_::import_("numpy.linalg").attr("LinAlgError");
    raise(err, nb::str(ak::linalg_message(st)));
}

/// A float64, C-ordered copy-free view of a square matrix; `n` its order.
struct Square {
    F64View view;
    int n = 0;
    const double* data() const { return view.data; }
};

inline Square as_square(nb::handle a, const char* what) {
    Square s;
    s.view = as_f64(a);
    if (s.view.ndim != 2 || s.view.rows != s.view.cols)
        raise(PyExc_ValueError, std::string(what) + " must be a square two-dimensional array");
    s.n = static_cast<int>(s.view.rows);
    return s;
}

inline void same_order(const Square& a, const Square& b, const char* what) {
    if (a.n != b.n)
        raise(PyExc_ValueError, std::string(what) + ": matrices of different orders (" + std::to_string(a.n) + " and " +
                                    std::to_string(b.n) + ")");
}

/// operator.index(obj)
inline long to_index(nb::handle obj) {
    long long v = 0;
    if (!fits_long_long(nb::module_::import_("operator").attr("index")(obj), v))
        raise(PyExc_OverflowError, "Python int too large to convert to C long");
    return long(v);
}

/// A Printer that writes through builtins.print, taking the GIL back when the
/// solver runs without it.
inline ak::Printer python_printer() {
    return [](const std::string& line) {
        nb::gil_scoped_acquire gil;
        print(nb::str(line.c_str()));
    };
}

/// numpy.float64(v)
inline nb::object np_float(double v) {
    return nb::module_::import_("numpy").attr("float64")(v);
}

/// The retry of a failed solve on shrunk covariance matrices.
///
/// `solve(M)` runs the estimator's solve step on M.  The shrinkage starts at
/// 0.1 and grows by 0.1 after every FloatingPointError while it stays below
/// 1.0; any other error ends the retries at once.  When every retry fails the
/// estimator is put back as it was before `fit` started (`snapshot`, a copy of
/// its __dict__) and the last FloatingPointError is raised.
inline void shrinkage_fallback(nb::handle self, nb::handle emp_cov, nb::dict snapshot,
                               const std::function<void(nb::handle)>& solve) {
    double s = 0.1;
    nb::object last;
    while (s < 1.0) {
        nb::object M = global("shrunk_covariance")(emp_cov, nb::arg("shrinkage") = s);
        try {
            solve(M);
            return;
        } catch (nb::python_error& e) {
            if (!e.matches(PyExc_FloatingPointError)) throw;
            last = nb::borrow(e.value());
        }
        s += 0.1;
    }
    nb::dict d = instance_dict(self);
    d.clear();
    d.update(snapshot);
    raise_error(last);
}

/// solve(emp_cov), falling back to the shrunk retries above on a FloatingPointError.
inline void solve_or_shrink(nb::handle self, nb::handle emp_cov, nb::dict snapshot,
                            const std::function<void(nb::handle)>& solve) {
    try {
        solve(emp_cov);
    } catch (nb::python_error& e) {
        if (!e.matches(PyExc_FloatingPointError)) throw;
        shrinkage_fallback(self, emp_cov, snapshot, solve);
    }
}

/// A shallow copy of an instance dict (for the rollback above).
inline nb::dict dict_snapshot(nb::handle self) {
    return nb::cast<nb::dict>(instance_dict(self).attr("copy")());
}

}  // namespace velora::anomaly_py
