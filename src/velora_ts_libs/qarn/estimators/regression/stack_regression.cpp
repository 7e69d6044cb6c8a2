// Stacking regressor: base models' predictions become the input columns of a
// second-level meta model, alone or after the columns of X (sparse X stays sparse).
#include "support/velora.h"

using namespace velora;

/// The meta model's input: X's columns then the meta features when the flag
/// is set, the meta features alone otherwise. fit and predict share it so the
/// meta model always sees one column layout.
static nb::object meta_input(nb::object self, nb::object X, nb::object meta_features) {
    // A false flag stops here with the meta features alone. With 5 columns in X and 3
    // single-output base models, the meta model gets 3 columns in that case and 8 when the flag is
    // true.
    if (!truthy(self.attr("use_meta_features_only"))) return meta_features;
    nb::object sparse = global("sparse");
    // numpy's hstack cannot join a sparse matrix with a dense block, while scipy's version accepts
    // the mix and returns a sparse result.
    if (truthy(sparse.attr("issparse")(X))) return sparse.attr("hstack")(nb::make_tuple(X, meta_features));
    return global("np").attr("hstack")(nb::make_tuple(X, meta_features));
}

static nb::object stack_fit(nb::object self, nb::object X, nb::object y) {
    // The constructor arguments keep their names and the models really used get a trailing
    // underscore; the later steps read only the underscored ones.
    if (truthy(self.attr("refit"))) {
        nb::object clone = global("clone");
        // Cloning a list yields a new list of unfitted copies in the same order, so repeated fits
        // start afresh and the caller's models stay unchanged.
        nb::setattr(self, "base_models_", clone(self.attr("base_models")));
        nb::setattr(self, "meta_model_", clone(self.attr("meta_model")));
    } else {
        // Nothing is copied here: both names refer to the same objects, so fit trains the caller's
        // models in place.
        nb::setattr(self, "base_models_", self.attr("base_models"));
        nb::setattr(self, "meta_model_", self.attr("meta_model"));
    }
    for (nb::handle model : self.attr("base_models_")) model.attr("fit")(X, y);
    // The base models must be fitted by now, since their predictions on these same rows form the
    // meta model's training columns. Going through the attribute lets a subclass override the step
    // for fit and predict alike.
    nb::object features = self.attr("_generate_meta_features")(X);
    self.attr("meta_model_").attr("fit")(meta_input(self, X, features), y);
    return self;
}

static nb::object generate_meta_features(nb::object self, nb::object X) {
    nb::list predictions;
    // Column order follows base_models_, so reordering that list after fit would feed the meta
    // model swapped columns.
    for (nb::handle model : self.attr("base_models_")) predictions.append(model.attr("predict")(X));
    // One-dimensional predictions become single columns and two-dimensional ones keep theirs:
    // three single-output models on 100 rows give (100, 3), and three with two outputs each give
    // (100, 6).
    return global("np").attr("column_stack")(predictions);
}

static nb::object stack_predict(nb::object self, nb::object X) {
    // Nothing is refitted here; the base models predict first, and their output passes through the
    // same layout step as in fit.
    nb::object features = self.attr("_generate_meta_features")(X);
    return self.attr("meta_model_").attr("predict")(meta_input(self, X, features));
}

VELORA_MODULE(m) {
    m.import("warnings");
    m.import("numpy", "np");
    m.import("scipy.sparse", "sparse");
    m.import_from("sklearn.base", {"BaseEstimator", "RegressorMixin", "clone"});

    // Process-wide: silence deprecation and future warnings of the libraries.
    nb::object filterwarnings = global("warnings").attr("filterwarnings");
    // Each new filter goes to the front of the list, so it takes precedence over filters installed
    // before this module was loaded.
    filterwarnings("ignore", nb::arg("category") = nb::handle(PyExc_DeprecationWarning));
    filterwarnings("ignore", nb::arg("category") = nb::handle(PyExc_FutureWarning));

    Class(m, "StackRegressor", {global("BaseEstimator"), global("RegressorMixin")},
          "Stacking regressor.\n\n"
          "The base models are fitted on the training data and their predictions (meta features)\n"
          "become the input of the meta model, which gives the final prediction.\n\n"
          "Parameters\n----------\n"
          "base_models : list of estimators, the top-k performing pipelines; their order fixes\n"
          "    the order of the meta-feature columns.\n"
          "meta_model : estimator, the second-level model fitted on the meta features.\n"
          "use_meta_features_only : bool, default=True. When true the meta model receives the\n"
          "    columns of X followed by the meta features; when false the meta features alone.\n"
          "refit : bool, default=True. When true fresh clones of the models are fitted; when\n"
          "    false the given model objects themselves are fitted.")
        .def_init({"self", "base_models", "meta_model", arg("use_meta_features_only") = true, arg("refit") = true})
        .def("fit", stack_fit, {"self", "X", "y"},
             "Fit the base models, then the meta model on the meta-model input; returns self.")
        .def("_generate_meta_features", generate_meta_features, {"self", "X"},
             "Predictions of the fitted base models, one column (or column block) per model.\n\n"
             "Returns\n-------\nndarray of shape (n_samples, n_meta_features)")
        .def("predict", stack_predict, {"self", "X"}, "Prediction of the meta model for X.")
        .finish();
}
