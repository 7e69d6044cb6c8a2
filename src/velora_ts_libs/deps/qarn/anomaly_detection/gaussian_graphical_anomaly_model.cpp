// Anomaly scores from a sparse Gaussian graphical model: rows are scored by their squared
// Mahalanobis distance under the precision matrix a sparse-precision learner estimates.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

// Maps X into the coordinates the learner was fitted in, for both fitting and scoring. With scale
// on it reads mean_ and scale_, so ggm_fit must set those two before calling it; with scale off, X
// is only validated and converted to float64.
static nb::object standardised(nb::object self, nb::object X) {
    nb::object np = global("np");
    X = global("check_array")(X, "dtype"_a = np.attr("float64"));
    if (!truthy(self.attr("scale"))) return X;
    return (X - self.attr("mean_")) / self.attr("scale_");
}

static nb::object ggm_fit(nb::object self, nb::object X, nb::object) {
    nb::object np = global("np");
    X = global("check_array")(X, "dtype"_a = np.attr("float64"));
    nb::setattr(self, "mean_", X.attr("mean")("axis"_a = 0));
    nb::object sd = X.attr("std")("axis"_a = 0);
    // A constant column has deviation 0; dividing by 1 instead turns it into zeros rather than 0/0
    // = NaN.
    nb::setattr(self, "scale_", np.attr("where")(greater(sd, nb::int_(0)), sd, 1.0));
    nb::object learner = self.attr("base_learner");
    // Cloning keeps the caller's learner unfitted, and a refit starts from a fresh copy.
    learner = learner.is_none() ? global("GraphicalLasso")() : global("clone")(learner);
    nb::object Z = standardised(self, X);
    learner.attr("fit")(Z);
    nb::setattr(self, "model_", learner);
    // The centre must be in the same coordinates as Z. A learner that exposes no location_, or has
    // None there, gets the column means of Z.
    nb::object location = nb::getattr(learner, "location_", nb::none());
    nb::setattr(self, "location_", location.is_none() ? Z.attr("mean")("axis"_a = 0) : location);
    nb::setattr(self, "precision_", learner.attr("precision_"));
    nb::setattr(self, "covariance_", learner.attr("covariance_"));
    return self;
}

static nb::object ggm_predict(nb::object self, nb::object X) {
    global("check_is_fitted")(self, "precision_");
    nb::object np = global("np");
    nb::object D = standardised(self, X) - self.attr("location_");
    // Row-wise d P d' without building an n by n matrix: for d = (1, 2) and P = diag(2, 1), d P =
    // (2, 2), times d gives (2, 4), and the sum is 6.
    nb::object scores =
        np.attr("sum")(global("operator").attr("matmul")(D, self.attr("precision_")) * D, "axis"_a = 1);
    // The window covers only rows of this call, so splitting a batch changes the scores at the
    // start of each later piece.
    long w = nb::cast<long>(self.attr("sliding_window_size"));
    if (w > 1) {
        // Mean over the trailing window of every row (fewer rows at the start).
        nb::object c = np.attr("cumsum")(np.attr("concatenate")(nb::make_tuple(nb::make_tuple(0.0), scores)));
        long n = (long)nb::len(scores);
        // c[i] is the sum of the first i scores, with c[0] = 0. For w = 3 and five rows, idx is
        // 1..5 and lo is 0, 0, 0, 1, 2, so the last score is (c[5] - c[2]) / 3 and the first is
        // c[1] / 1.
        nb::object idx = np.attr("arange")(1, n + 1);
        nb::object lo = np.attr("maximum")(idx - nb::int_(w), 0);
        scores = (c[idx] - c[lo]) / (idx - lo);
    }
    return scores;
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import("operator");
    m.import_from("sklearn.base", {"BaseEstimator", "clone"});
    m.import_from("sklearn.covariance", {"GraphicalLasso"});
    m.import_from("sklearn.utils.validation", {"check_array", "check_is_fitted"});
    // All three scoring methods bind to ggm_predict, so predict returns continuous scores, not
    // class labels.
    Class(m, "GaussianGraphicalModel", {global("BaseEstimator")},
          "Anomaly detector over a sparse Gaussian graphical model.\n\n"
          "Parameters\n----------\n"
          "sliding_window_size : int\n"
          "    Scores are averaged over this many trailing rows (0 or 1: every row on its own).\n"
          "base_learner : estimator or None\n"
          "    Sparse-precision learner (fit(X) sets precision_ and covariance_), fitted as a clone;\n"
          "    None uses scikit-learn's GraphicalLasso.\n"
          "scale : bool\n    Standardise every column by its training mean and deviation first.")
        .def_init({"self", arg("sliding_window_size") = 0, arg("base_learner") = none(), arg("scale") = true})
        .def("fit", ggm_fit, {"self", "X", arg("y") = none()}, "Fit the precision matrix on X; returns self.")
        .def("predict", ggm_predict, {"self", "X"},
             "Anomaly score of every row: its squared Mahalanobis distance (higher is more anomalous).")
        .def("anomaly_score", ggm_predict, {"self", "X"}, "Same as predict.")
        .def("decision_function", ggm_predict, {"self", "X"}, "Same as predict.")
        .finish();
}
