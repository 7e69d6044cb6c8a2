// Anomaly scores from a Gaussian mixture: the negative log-likelihood of a row.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

static void gmm_init(nb::object self, nb::object n_components, nb::object covariance_type, nb::object random_state) {
    nb::setattr(self, "n_components", n_components);
    nb::setattr(self, "covariance_type", covariance_type);
    nb::setattr(self, "random_state", random_state);
}

static nb::object gmm_fit(nb::object self, nb::object X, nb::object) {
    nb::object mixture = global("GaussianMixture")("n_components"_a = self.attr("n_components"),
                                                   "covariance_type"_a = self.attr("covariance_type"),
                                                   "random_state"_a = self.attr("random_state"));
    nb::setattr(self, "gmm_", mixture.attr("fit")(X));
    self.attr("_fit_threshold")(self.attr("anomaly_score")(X));
    return self;
}

static nb::object gmm_anomaly_score(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "gmm_");
    return nb::steal(PyNumber_Negative(self.attr("gmm_").attr("score_samples")(X).ptr()));
}

VELORA_MODULE(m) {
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("sklearn.mixture", {"GaussianMixture"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms._score_threshold", {"ScoreThresholdMixin"});
    Class(m, "GMMOutlier", {global("ScoreThresholdMixin"), global("BaseEstimator")},
          "Anomaly detector over a Gaussian mixture: the score of a row is its negative\n"
          "log-likelihood under the mixture fitted on the training rows.")
        .def("__init__", gmm_init,
             {"self", arg("n_components") = 1, arg("covariance_type") = "full", arg("random_state") = none()})
        .def("fit", gmm_fit, {"self", "X", arg("y") = none()}, "Fit the mixture on X; returns self.")
        .def("anomaly_score", gmm_anomaly_score, {"self", "X"}, "Negative log-likelihood of every row of X.")
        .finish();
}
