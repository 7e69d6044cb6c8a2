// Model-based feature generation: a model fitted on the training data adds its
// outputs (class probabilities, decision scores, cluster distances or
// predictions) to the features it is given.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

// Validates X, fits a clone of the estimator and stores it as estimator_. y is passed on only when
// it is given, so models whose fit takes X alone, such as clusterers, work as well.
static nb::object generator_fit(nb::object self, nb::object X, nb::object y) {
    nb::object Xa = global("validate_data")(self, X);
    // The constructor parameter stays unfitted, so a second fit starts afresh and scikit-learn can
    // still clone this generator from its parameters.
    nb::object model = global("clone")(self.attr("estimator"));
    if (y.is_none())
        model.attr("fit")(Xa);
    else
        model.attr("fit")(Xa, y);
    // Set only after the model's own fit has succeeded, because generator_transform takes the
    // presence of estimator_ as proof of a fit.
    nb::setattr(self, "estimator_", model);
    return self;
}

/// The model's outputs for X as a 2-D array: predict_proba, else decision_function,
/// else transform (a clusterer's distances to its centres), else predict.
static nb::object model_outputs(nb::object model, nb::object X) {
    nb::object np = global("np");
    nb::object out;
    // The order of the tests decides which output is used: a classifier with both probabilities
    // and decision scores gives probabilities, and KMeans, which has transform and predict, gives
    // distances.
    if (nb::hasattr(model, "predict_proba"))
        out = model.attr("predict_proba")(X);
    else if (nb::hasattr(model, "decision_function"))
        out = model.attr("decision_function")(X);
    else if (nb::hasattr(model, "transform"))
        out = model.attr("transform")(X);
    else
        out = model.attr("predict")(X);
    out = np.attr("asarray")(out, "dtype"_a = np.attr("float64"));
    // Five binary decision scores of shape (5,) become (5, 1), since hstack needs a row per
    // sample.
    if (nb::cast<long>(out.attr("ndim")) == 1) out = out.attr("reshape")(-1, 1);
    return out;
}

static nb::object generator_transform(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "estimator_");
    // With reset off, X is checked against the feature count recorded by fit instead of replacing
    // it.
    nb::object Xa = global("validate_data")(self, X, "reset"_a = false);
    nb::object np = global("np");
    nb::list blocks;
    // The inputs come first: 3 features and 2 class probabilities give 5 columns, with the model's
    // outputs in the last two.
    blocks.append(np.attr("asarray")(Xa, "dtype"_a = np.attr("float64")));
    blocks.append(model_outputs(self.attr("estimator_"), Xa));
    return np.attr("hstack")(blocks);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "TransformerMixin", "clone"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted", "validate_data"});

    Class(m, "ModelbasedFeatureGenerator", {global("TransformerMixin"), global("BaseEstimator")},
          "Adds the outputs of a model to the features.\n\n"
          "fit trains a copy of the model on X (and y); transform returns X followed by the model's\n"
          "class probabilities, or its decision scores, or (for a clusterer) its distances to the\n"
          "cluster centres, or its predictions, whichever it offers first.\n\n"
          "Parameters\n----------\n"
          "estimator : estimator\n    The model whose outputs become features; it is copied, never fitted itself.")
        .def_init({"self", "estimator"})
        .def("fit", generator_fit, {"self", "X", arg("y") = none()}, "Fit a copy of the model; returns self.")
        .def("transform", generator_transform, {"self", "X"},
             "X followed by the model's outputs, ndarray of shape (n_samples, n_features + n_outputs).")
        .finish();
}
