// Data augmentation of time series: copies of a series with random noise added.
#include "support/velora.h"
#include "support/sklearn_roles.h"

using namespace velora;
using namespace nb::literals;

// Adds random noise to a numeric table in two steps. Fitting stores each column's standard
// deviation in scale_, and transforming draws noise of the table's shape and scales it by those
// stored values. The noise therefore follows the spread of the training data, not that of the
// table being transformed.
static nb::object noise_fit(nb::object self, nb::object X, nb::object) {
    nb::object np = global("np");
    nb::object x = global("check_array")(X, "dtype"_a = np.attr("float64"));
    nb::setattr(self, "scale_", x.attr("std")("axis"_a = 0));
    nb::setattr(self, "n_features_in_", x.attr("shape")[1]);
    return self;
}

static nb::object noise_transform(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "scale_");
    nb::object np = global("np");
    nb::object x = global("check_array")(X, "dtype"_a = np.attr("float64"));
    // An integer random_state restarts the generator on every call, so equal input gives equal
    // output; a RandomState instance carries on from where it stopped.
    nb::object rng = global("check_random_state")(self.attr("random_state"));
    // Gaussian noise with noise_level times each column's training deviation.
    nb::object sd = self.attr("scale_") * self.attr("noise_level");
    // sd holds one value per column and broadcasts over the rows. A training deviation of 2.0 with
    // noise_level 0.05 gives noise of deviation 0.1, and a column constant in training is
    // unchanged.
    return x + rng.attr("standard_normal")(x.attr("shape")) * sd;
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin"});
    m.import_from("sklearn.utils", {"check_random_state"});
    m.import_from("sklearn.utils.validation", {"check_array", "check_is_fitted"});
    Class(m, "Noise", {global("BaseEstimator"), global("TransformerMixin")},
          "Augmentor adding Gaussian noise to every column.\n\n"
          "Parameters\n----------\n"
          "noise_level : float\n    Deviation of the noise as a share of the column's training deviation.\n"
          "random_state : int, RandomState or None\n    Seed of the noise.")
        .def_init({"self", arg("noise_level") = 0.05, arg("random_state") = none()})
        .def("fit", noise_fit, {"self", "X", arg("y") = none()}, "Learn the column deviations of X; returns self.")
        .def("transform", noise_transform, {"self", "X"}, "X with noise added.")
        .finish();
    declare_transformer(global("Noise"));
}
