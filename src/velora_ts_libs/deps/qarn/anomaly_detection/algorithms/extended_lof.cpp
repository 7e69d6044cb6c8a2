// Local outlier factor that fits and scores the same rows in one call.
#include "support/velora.h"

using namespace velora;

static nb::object fit_predict_score(nb::object self, nb::object X, nb::object y) {
    self.attr("fit")(X, y);
    // Higher is more normal: the negated outlier factor of every row.
    return self.attr("negative_outlier_factor_");
}

VELORA_MODULE(m) {
    m.import_from("sklearn.neighbors", {"LocalOutlierFactor"});
    Class(m, "ExtendedLocalOutlierFactor", {global("LocalOutlierFactor")},
          "LocalOutlierFactor with fit_predict_score: fit on X and return the negated local\n"
          "outlier factor of every row of X (higher is more normal).")
        .def("fit_predict_score", fit_predict_score, {"self", "X", arg("y") = none()},
             "Fit on X; the negated local outlier factor of every row of X.")
        .finish();
}
