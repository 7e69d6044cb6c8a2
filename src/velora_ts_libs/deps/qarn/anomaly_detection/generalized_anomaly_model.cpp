// A uniform face for anomaly detectors: fits a copy of a base learner by the
// method named in fit_function and scores rows by the method named in
// predict_function, turned by score_sign so that larger means more anomalous.
// The base learner itself stays unfitted, so one learner can serve many models.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

namespace {

nb::object gam_fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    nb::object base = self.attr("base_learner");
    if (base.is_none()) raise(PyExc_ValueError, "GeneralizedAnomalyModel needs a base_learner");
    nb::object model = global("clone")(base, "safe"_a = false);
    global("getattr")(model, self.attr("fit_function"))(X);
    nb::setattr(self, "model_", model);
    nb::setattr(self, "training_error_", self.attr("anomaly_score")(X));
    return self;
}

nb::object gam_anomaly_score(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "model_");
    nb::object np = global("np");
    nb::object raw = global("getattr")(self.attr("model_"), self.attr("predict_function"))(X);
    nb::object s = np.attr("asarray")(raw, "dtype"_a = np.attr("float64")).attr("ravel")();
    return s * self.attr("score_sign");
}

nb::object gam_predict(nb::object self, nb::object X) {
    return self.attr("anomaly_score")(X);
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "clone"});
    m.import_from("sklearn.utils.validation", {"check_is_fitted"});

    Class(m, "GeneralizedAnomalyModel", {global("BaseEstimator")},
          "Anomaly scores from any detector.\n\n"
          "Parameters\n----------\n"
          "base_learner : estimator\n    The detector; a copy of it is fitted, the object itself stays unfitted.\n"
          "fit_function : str, default='fit'\n    The learner's method that fits it on X.\n"
          "predict_function : str, default='decision_function'\n    The learner's method that scores rows.\n"
          "score_sign : {1, -1}, default=1\n"
          "    -1 for a method that gives larger values to more normal rows.\n\n"
          "anomaly_score(X) and predict(X) return score_sign * predict_function(X): larger is more\n"
          "anomalous. training_error_ holds the scores of the training rows.")
        .def_init({"self", arg("base_learner") = none(), arg("fit_function") = "fit",
                   arg("predict_function") = "decision_function", arg("score_sign") = 1})
        .def("fit", gam_fit, {"self", "X", arg("y") = none()}, "Fit a copy of the base learner on X; returns self.")
        .def("anomaly_score", gam_anomaly_score, {"self", "X"}, "Anomaly scores of the rows of X.")
        .def("predict", gam_predict, {"self", "X"}, "The anomaly scores of the rows of X.")
        .finish();
}
