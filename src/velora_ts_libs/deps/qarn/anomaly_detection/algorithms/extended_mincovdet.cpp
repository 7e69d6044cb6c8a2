// Minimum covariance determinant with anomaly scores: the squared Mahalanobis distance
// of a row under the robust location and covariance.
#include "support/velora.h"
#include "support/keep.h"

using namespace velora;

// Fits scikit-learn's robust covariance, passes the training rows' squared distances to the
// threshold mixin, and scores new rows by the same distance.
static nb::handle Cls;

static nb::object mcd_fit(nb::object self, nb::object X, nb::object y) {
    // The lookup starts past Cls, so the inherited fit runs first and sets dist_, which
    // _fit_threshold needs.
    super_(Cls, self).attr("fit")(X, y);
    self.attr("_fit_threshold")(self.attr("dist_"));
    return self;
}

static nb::object mcd_anomaly_score(nb::object self, nb::object X) {
    return self.attr("mahalanobis")(X);
}

VELORA_MODULE(m) {
    m.import_from("sklearn.covariance", {"MinCovDet"});
    // The class defined below takes the name MinCovDet, so scikit-learn's class gets a second name
    // first.
    m.set("SKLMinCovDet", global("MinCovDet"));
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms._score_threshold", {"ScoreThresholdMixin"});
    // The mixin comes first among the bases, so its methods win over scikit-learn's of the same
    // name.
    Cls = keep(Class(m, "MinCovDet", {global("ScoreThresholdMixin"), global("SKLMinCovDet")},
                     "Minimum covariance determinant estimator scoring rows by their squared Mahalanobis\n"
                     "distance under the robust fit (anomaly_score, decision_function) and labelling them\n"
                     "(predict).")
                   .def("fit", mcd_fit, {"self", "X", arg("y") = none()}, "Fit the robust covariance; returns self.")
                   .def("anomaly_score", mcd_anomaly_score, {"self", "X"}, "Squared Mahalanobis distance of every row.")
                   .finish());
}
