// Labels from anomaly scores: a detector that scores rows (higher is more anomalous)
// labels as anomalous (-1) the rows scoring above the 99th percentile of its training
// scores, and normal (1) the others.
#include "support/velora.h"

using namespace velora;

static void fit_threshold(nb::object self, nb::object training_scores) {
    nb::setattr(self, "threshold_", global("np").attr("nanpercentile")(training_scores, 99.0));
}

static nb::object threshold_predict(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "threshold_");
    nb::object np = global("np");
    nb::object scores = self.attr("anomaly_score")(X);
    return np.attr("where")(greater(scores, self.attr("threshold_")), -1, 1);
}

static nb::object threshold_decision_function(nb::object self, nb::object X) {
    return self.attr("anomaly_score")(X);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});
    Class(m, "ScoreThresholdMixin", {},
          "predict and decision_function of a detector that defines anomaly_score: rows scoring\n"
          "above the 99th percentile of the training scores (threshold_) are anomalous (-1).")
        .def("_fit_threshold", fit_threshold, {"self", "training_scores"})
        .def("predict", threshold_predict, {"self", "X"}, "Labels of the rows of X: 1 normal, -1 anomalous.")
        .def("decision_function", threshold_decision_function, {"self", "X"}, "Same as anomaly_score.")
        .finish();
}
