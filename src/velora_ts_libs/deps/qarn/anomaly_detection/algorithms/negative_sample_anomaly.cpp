// Anomaly detection by negative samples: points drawn uniformly from a box a
// little larger than the training data stand for anomalies, and a random forest
// learns to tell them from the training rows; its probability of the synthetic
// class is a row's anomaly score.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

namespace {

// Trains a random forest to separate real rows from uniform noise and uses its noise probability
// as the anomaly score. Fitting standardises the rows if asked, draws the noise from a box around
// them and trains on both; scoring sends new rows through scaled, so they get the same
// standardisation as the training rows, or none when scaler_ is None. predict builds on
// decision_function, which builds on anomaly_score. scaler_ and forest_ are the state shared
// between fitting and scoring, and both are replaced by every fit.
nb::object scaled(nb::object self, nb::object X) {
    nb::object A = global("check_array")(X, "dtype"_a = global("np").attr("float64"));
    nb::object scaler = global("getattr")(self, "scaler_", none());
    return scaler.is_none() ? A : scaler.attr("transform")(A);
}

nb::object nsa_fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    nb::object A = global("check_array")(X, "dtype"_a = global("np").attr("float64"));
    // Must be set before the call to scaled, which reads it. Storing None when scale is off also
    // clears a scaler left by an earlier fit.
    nb::setattr(self, "scaler_", truthy(self.attr("scale")) ? global("StandardScaler")().attr("fit")(A) : none());
    A = scaled(self, A);
    nb::object rng = global("check_random_state")(self.attr("random_state"));
    nb::object lo = global("np").attr("min")(A, "axis"_a = 0), hi = global("np").attr("max")(A, "axis"_a = 0);
    // A column running from 0 to 10 with sample_delta 0.05 gets a margin of 0.5, so its samples
    // come from -0.5 to 10.5. A constant column has margin 0, and its synthetic values all equal
    // that constant.
    nb::object margin = (hi - lo) * self.attr("sample_delta");
    const long n = nb::cast<long>(A.attr("shape")[0]);
    // The product is cut down to a whole number: 7 rows at 0.4 give 2.8, so 2 points. 2 rows give
    // 0.8, so 0, which is raised to 1; without at least one point the forest would see a single
    // class and anomaly_score would find no second probability column.
    const long count = std::max(1L, nb::cast<long>(global("int")(nb::int_(n) * self.attr("sample_ratio"))));
    nb::object synthetic =
        rng.attr("uniform")(lo - margin, hi + margin, "size"_a = nb::make_tuple(count, A.attr("shape")[1]));
    nb::object rows = global("np").attr("vstack")(nb::make_tuple(A, synthetic));
    // The labels follow the stacking order above: 0 for the n training rows, then 1 for the
    // synthetic ones.
    nb::object labels = global("np").attr("concatenate")(
        nb::make_tuple(global("np").attr("zeros")(n), global("np").attr("ones")(count)));
    // The forest's seed comes from the same generator as the synthetic points, so an integer
    // random_state makes the whole fit repeatable. Moving this draw before the uniform one would
    // change the results for a given seed.
    nb::object forest = global("RandomForestClassifier")("n_estimators"_a = self.attr("n_estimators"),
                                                         "random_state"_a = rng.attr("randint")(0, 2147483647));
    forest.attr("fit")(rows, labels);
    nb::setattr(self, "forest_", forest);
    nb::setattr(self, "n_features_in_", A.attr("shape")[1]);
    return self;
}

nb::object nsa_anomaly_score(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "forest_");
    nb::object p = self.attr("forest_").attr("predict_proba")(scaled(self, X));
    // The forest orders its classes by label, so column 1 is the probability of label 1, the
    // synthetic class.
    return p[nb::make_tuple(all_rows(), 1)];
}

nb::object nsa_decision_function(nb::object self, nb::object X) {
    // Shifts the even split to zero: a probability of 0.62 becomes 0.12.
    return self.attr("anomaly_score")(X) - nb::float_(0.5);
}

nb::object nsa_predict(nb::object self, nb::object X) {
    // Strictly greater, so a row at a probability of exactly 0.5 is labelled 1.
    return global("np").attr("where")(greater(self.attr("decision_function")(X), nb::int_(0)), -1, 1);
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator", "OutlierMixin"});
    m.import_from("sklearn.ensemble", {"RandomForestClassifier"});
    m.import_from("sklearn.preprocessing", {"StandardScaler"});
    m.import_from("sklearn.utils", {"check_random_state"});
    m.import_from("sklearn.utils.validation", {"check_array", "check_is_fitted"});

    Class(m, "NSA", {global("OutlierMixin"), global("BaseEstimator")},
          "Negative-sample anomaly detector: a random forest separating the training rows from uniform\n"
          "points around them.\n\n"
          "Parameters\n----------\n"
          "scale : bool, default=True\n    Standardise the columns first.\n"
          "sample_ratio : float, default=0.4\n    Synthetic points per training row.\n"
          "sample_delta : float, default=0.05\n    Widening of the sampling box, as a share of each column's range.\n"
          "n_estimators : int, default=100\n"
          "random_state : int, RandomState or None, default=None")
        .def_init({"self", arg("scale") = true, arg("sample_ratio") = 0.4, arg("sample_delta") = 0.05,
                   arg("n_estimators") = 100, arg("random_state") = none()})
        .def("fit", nsa_fit, {"self", "X", arg("y") = none()}, "Draw the synthetic points and train the forest.")
        .def("anomaly_score", nsa_anomaly_score, {"self", "X"},
             "Probability that a row belongs to the synthetic class (higher is more anomalous).")
        .def("decision_function", nsa_decision_function, {"self", "X"}, "anomaly_score(X) - 0.5.")
        .def("predict", nsa_predict, {"self", "X"}, "Labels: -1 anomaly, 1 normal.")
        .finish();
}
