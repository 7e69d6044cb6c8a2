// A classifier for imbalanced classes: the training data are resampled by an
// imbalanced-learn sampler, then a classifier is fitted on the resampled data.
// Both are copied for every fit, so the objects given stay unfitted and may be
// shared between candidates of a search.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

// Resamples with one copy, trains another on the result and stores both for the prediction
// methods. With Random_MajorityClass_DownSampler and 90 rows of one class against 10 of the other,
// the sampler keeps 10 of each, so the model trains on 20 rows.
static nb::object imbalanced_fit(nb::object self, nb::object X, nb::object y) {
    if (self.attr("base_model").is_none()) raise(PyExc_ValueError, "ImbalancedClassifier needs a base_model to fit");
    nb::object clone = global("clone");
    // clone gives an unfitted estimator with the same parameters, so fitting never alters
    // base_model.
    nb::object model = clone(self.attr("base_model"));
    // Without a sampler these stay the caller's own X and y.
    nb::object Xr = X, yr = y;
    if (!self.attr("base_sampler").is_none()) {
        nb::object sampler = clone(self.attr("base_sampler"));
        nb::object resampled = sampler.attr("fit_resample")(X, y);
        // Rows and labels must come from the same result: the sampler may drop or add rows, so the
        // original y no longer lines up with Xr.
        Xr = resampled[0];
        yr = resampled[1];
        nb::setattr(self, "sampler_", sampler);
    } else {
        // Set to None explicitly, so that a refit after base_sampler was removed does not keep the
        // sampler of the earlier fit.
        nb::setattr(self, "sampler_", none());
    }
    model.attr("fit")(Xr, yr);
    // Stored only after the training succeeded; if the first fit fails, model_ is missing and the
    // prediction methods still report an unfitted object.
    nb::setattr(self, "model_", model);
    // A model without classes_ gets the sorted distinct labels of the original y, not of the
    // resampled one: y of 2, 0, 2, 1 gives 0, 1, 2.
    nb::setattr(self, "classes_",
                nb::hasattr(model, "classes_") ? nb::object(model.attr("classes_")) : global("np").attr("unique")(y));
    if (nb::hasattr(model, "n_features_in_")) nb::setattr(self, "n_features_in_", model.attr("n_features_in_"));
    return self;
}

// Shared entry for the three prediction methods, so each raises NotFittedError before fit.
static nb::object fitted_model(nb::object self) {
    global("check_is_fitted")(self, "model_");
    return self.attr("model_");
}

// X goes straight to the model. Resampling belongs to training only; applied here, it would break
// the match between input rows and predictions.
static nb::object imbalanced_predict(nb::object self, nb::object X) {
    return fitted_model(self).attr("predict")(X);
}
static nb::object imbalanced_predict_proba(nb::object self, nb::object X) {
    return fitted_model(self).attr("predict_proba")(X);
}
static nb::object imbalanced_decision_function(nb::object self, nb::object X) {
    return fitted_model(self).attr("decision_function")(X);
}

/// Offered only when the classifier given offers it.
static bool model_has_predict_proba(nb::object self) {
    // Asks base_model rather than model_, so the answer is available before fit. With base_model
    // None the result is false.
    return nb::hasattr(self.attr("base_model"), "predict_proba");
}
static bool model_has_decision_function(nb::object self) {
    return nb::hasattr(self.attr("base_model"), "decision_function");
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "ClassifierMixin", "clone"});
    m.import_from("sklearn.utils.metaestimators", {"available_if"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});

    // available_if makes the attribute itself disappear when its test is false, so hasattr(obj,
    // "predict_proba") tells scorers and other callers the truth about the wrapped classifier.
    nb::object available_if = global("available_if");
    // Builds the qualified name for functions created outside def: q("predict_proba") gives
    // "ImbalancedClassifier.predict_proba".
    auto q = [](const char* name) { return std::string("ImbalancedClassifier.") + name; };
    Class(m, "ImbalancedClassifier", {global("ClassifierMixin"), global("BaseEstimator")},
          "Classifier trained on resampled data.\n\n"
          "fit resamples X and y with a copy of base_sampler (an imbalanced-learn sampler's\n"
          "fit_resample) and fits a copy of base_model on the result; predictions come from that model.\n\n"
          "Parameters\n----------\n"
          "base_sampler : imbalanced-learn sampler or None (no resampling)\n"
          "base_model : classifier")
        .def_init({"self", arg("base_sampler") = none(), arg("base_model") = none()})
        .def("fit", imbalanced_fit, {"self", "X", "y"}, "Resample, then fit the classifier; returns self.")
        .def("predict", imbalanced_predict, {"self", "X"}, "Class labels of the fitted classifier.")
        .attr("predict_proba", available_if(function("_model_has_predict_proba", model_has_predict_proba, {"self"}))(
                                   function("predict_proba", imbalanced_predict_proba, {"self", "X"},
                                            "Class probabilities of the fitted classifier.", q("predict_proba"))))
        .attr("decision_function",
              available_if(function("_model_has_decision_function", model_has_decision_function, {"self"}))(
                  function("decision_function", imbalanced_decision_function, {"self", "X"},
                           "Decision scores of the fitted classifier.", q("decision_function"))))
        .finish();
}
