// Elimination of features whose spread is small against their own range: each
// column is scaled to [0, 1] (min-max) and kept when the variance of the scaled
// values exceeds the threshold, so the test does not depend on the units.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

static nb::object lvfe_fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    nb::object np = global("np");
    nb::object Xa = global("validate_data")(self, X, "dtype"_a = np.attr("float64"));
    nb::object low = np.attr("min")(Xa, "axis"_a = 0), high = np.attr("max")(Xa, "axis"_a = 0);
    nb::object span = high - low;
    // A constant column has no spread at all: its scaled variance is 0.
    nb::object safe_span = np.attr("where")(greater(span, nb::int_(0)), span, 1.0);
    nb::object scaled = (Xa - low) / safe_span;
    nb::object variances = np.attr("var")(scaled, "axis"_a = 0);
    nb::setattr(self, "variances_", variances);
    if (!truthy(np.attr("any")(greater(variances, self.attr("threshold")))))
        raise(PyExc_ValueError, "No feature in X has a scaled variance above the threshold " +
                                    nb::cast<std::string>(nb::repr(self.attr("threshold"))));
    return self;
}

static nb::object lvfe_support_mask(nb::object self) {
    global("check_is_fitted")(self, "variances_");
    return greater(self.attr("variances_"), self.attr("threshold"));
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("sklearn.feature_selection", {"SelectorMixin"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted", "validate_data"});

    Class(m, "LowVarianceFeatureElimination", {global("SelectorMixin"), global("BaseEstimator")},
          "Removes features of low variance relative to their range.\n\n"
          "Each feature is scaled to [0, 1] by its minimum and maximum in the training data; features\n"
          "whose scaled variance is not above the threshold (constant ones among them) are removed.\n\n"
          "Parameters\n----------\n"
          "threshold : float, default=0.001\n"
          "    Smallest scaled variance (at most 0.25) a kept feature exceeds.\n\n"
          "Attributes\n----------\n"
          "variances_ : ndarray of shape (n_features,), the scaled variances.")
        .def_init({"self", arg("threshold") = 0.001})
        .def("fit", lvfe_fit, {"self", "X", arg("y") = none()}, "Learn the scaled variances; returns self.")
        .def("_get_support_mask", lvfe_support_mask, {"self"})
        .finish();
}
