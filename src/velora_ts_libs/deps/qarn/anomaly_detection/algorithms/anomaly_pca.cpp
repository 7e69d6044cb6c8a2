// Anomaly scores from a principal-component model: how badly a row is rebuilt from its
// principal components ("reconstruction"), or how far it lies inside their span ("t2").
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

// Scores rows by their distance from a fitted PCA model and leaves the labelling to the threshold
// mixin. Fitting checks the option, fits the components, scores the training rows with this same
// function and passes the scores to _fit_threshold. Later calls to the inherited predict come back
// through anomaly_score and compare with that threshold, so training and new rows must be scored
// alike.
static nb::object pca_scores(nb::object self, nb::object X) {
    nb::object np = global("np");
    nb::object pca = self.attr("pca_");
    nb::object Z = pca.attr("transform")(X);
    // With component scores (2, 1) and variances (4, 1) the result is 4/4 + 1/1 = 2.
    if (eq(self.attr("anomaly_score_option"), nb::str("t2")))
        return np.attr("sum")(Z * Z / pca.attr("explained_variance_"), "axis"_a = 1);
    // A row (3, 4) rebuilt as (3, 2) scores 0 + 4 = 4.
    nb::object residual = X - pca.attr("inverse_transform")(Z);
    return np.attr("sum")(residual * residual, "axis"_a = 1);
}

static nb::object pca_fit(nb::object self, nb::object X, nb::object) {
    nb::object option = self.attr("anomaly_score_option");
    // Checked here because pca_scores treats every value other than "t2" as reconstruction, so a
    // misspelt option would otherwise pass unnoticed.
    if (!eq(option, nb::str("reconstruction")) && !eq(option, nb::str("t2")))
        raise(PyExc_ValueError,
              "anomaly_score_option must be 'reconstruction' or 't2', not " + nb::cast<std::string>(nb::repr(option)));
    X = global("check_array")(X, "dtype"_a = global("np").attr("float64"));
    nb::setattr(
        self, "pca_",
        global("PCA")("n_components"_a = self.attr("n_components"), "random_state"_a = self.attr("random_state"))
            .attr("fit")(X));
    // Needs pca_ to be stored already, since pca_scores reads it from self. X has been through
    // check_array at this point, so the scores are computed directly.
    self.attr("_fit_threshold")(pca_scores(self, X));
    return self;
}

static nb::object pca_anomaly_score(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "pca_");
    return pca_scores(self, global("check_array")(X, "dtype"_a = global("np").attr("float64")));
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("sklearn.decomposition", {"PCA"});
    m.import_from("sklearn.utils.validation", {"check_array", "check_is_fitted"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms._score_threshold", {"ScoreThresholdMixin"});
    // The mixin supplies predict and _fit_threshold; the decision_function defined here takes
    // precedence over the mixin's.
    Class(m, "AnomalyPCA", {global("ScoreThresholdMixin"), global("BaseEstimator")},
          "Anomaly detector over principal components.\n\n"
          "Parameters\n----------\n"
          "random_state : int, RandomState or None\n    Seed of the PCA solver.\n"
          "anomaly_score_option : {'reconstruction', 't2'}\n"
          "    'reconstruction': squared error of the row rebuilt from its components;\n"
          "    't2': sum of squared component scores over their variances.\n"
          "n_components : int, float or None\n    Components kept (a float in (0, 1) keeps that share of variance).")
        .def_init({"self", arg("random_state") = none(), arg("anomaly_score_option") = "reconstruction",
                   arg("n_components") = none()})
        .def("fit", pca_fit, {"self", "X", arg("y") = none()}, "Fit the components on X; returns self.")
        .def("anomaly_score", pca_anomaly_score, {"self", "X"}, "Anomaly score of every row of X.")
        .def("decision_function", pca_anomaly_score, {"self", "X"},
             "Same as anomaly_score: the reconstruction error by default (higher is more anomalous).")
        .finish();
}
