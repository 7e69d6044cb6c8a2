// Local outlier factor that fits and scores the same rows in one call.
#include "support/velora.h"
#include "support/keep.h"
#include "support/locks.h"

using namespace velora;

static nb::handle Cls;

static nb::object fit_predict_score(nb::object self, nb::object X, nb::object y) {
    // The fit and the read of its factors take turns with other calls on this object: a score
    // (a windowed pipeline's, a generalized model's) refits the detector on the rows it scores.
    return holding_own_lock(self, [&]() -> nb::object {
        self.attr("fit")(X, y);
        // Higher is more normal: the negated outlier factor of every row.
        return self.attr("negative_outlier_factor_");
    });
}

/// The pickled (and copied) state: all but the lock.
static nb::object lof_getstate(nb::object self) {
    return without_own_lock(super_(Cls, self).attr("__getstate__")());
}

VELORA_MODULE(m) {
    m.import_from("sklearn.neighbors", {"LocalOutlierFactor"});
    Cls = keep(Class(m, "ExtendedLocalOutlierFactor", {global("LocalOutlierFactor")},
                     "LocalOutlierFactor with fit_predict_score: fit on X and return the negated local\n"
                     "outlier factor of every row of X (higher is more normal).")
                   .def("fit_predict_score", fit_predict_score, {"self", "X", arg("y") = none()},
                        "Fit on X; the negated local outlier factor of every row of X.")
                   .def("__getstate__", lof_getstate, {"self"})
                   .finish());
}
