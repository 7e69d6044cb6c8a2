// Graphical lasso with a forgiving fit: a numerical failure is retried on
// shrunk covariance matrices, any other failure is logged and reported as one
// fixed error.
#include "support/velora.h"
#include "support/keep.h"
#include "velora_ts_libs/deps/qarn/anomaly_detection/numpy_semantics.h"

using namespace velora;
using namespace velora::anomaly_py;

static nb::handle AnomalyGraphLassoCls;

static nb::object anomaly_graph_lasso_fit(nb::object self, nb::object X, nb::object) {
    nb::dict snapshot = dict_snapshot(self);
    try {
        super_(AnomalyGraphLassoCls, self).attr("fit")(X);
        return self;
    } catch (nb::python_error& e) {
        if (e.matches(PyExc_FloatingPointError)) {
            // retried below, outside the handler of the base fit's error
        } else if (is_exception(e)) {
            // Log and replace, with the caught error as the new one's context.
            while_handling(e, [&] {
                global("LOGGER").attr("exception")(e.value());
                raise(PyExc_Exception, "Error while training AnomalyGraphLasso");
            });
        } else {
            throw;
        }
    }
    nb::object emp_cov = global("empirical_covariance")(X);
    shrinkage_fallback(self, emp_cov, snapshot, [&](nb::handle M) {
        nb::object res =
            global("graphical_lasso")(M, nb::arg("alpha") = self.attr("alpha"), nb::arg("return_n_iter") = true);
        nb::object covariance = res[0], precision = res[1], n_iter = res[2];
        nb::setattr(self, "covariance_", covariance.attr("copy")());
        nb::setattr(self, "precision_", precision.attr("copy")());
        nb::setattr(self, "n_iter_", n_iter);
    });
    return self;
}

VELORA_MODULE(m) {
    m.import("logging");
    nb::object base = import_name("sklearn.covariance", "GraphicalLasso");
    m.set("SKLGraphLasso", base);
    m.import_from("sklearn.covariance", {"empirical_covariance", "shrunk_covariance", "graphical_lasso"});
    m.set("LOGGER", global("logging").attr("getLogger")(nb::str(m.name())));
    AnomalyGraphLassoCls =
        keep(Class(m, "AnomalyGraphLasso", {global("SKLGraphLasso")}, "AnomalyGraphLasso")
                 .def("fit", anomaly_graph_lasso_fit, {"self", "X", arg("y") = none()},
                      "Fit the graphical lasso on X, retrying on shrunk covariance matrices after a "
                      "floating-point error; returns self."
                      "\n\ny : ignored\n    Not used, present for API consistency (a pipeline passes its y on).")
                 .finish());
}
