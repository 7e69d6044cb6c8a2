// Stacked anomaly ensemble: four base detectors (isolation forest, one-class
// SVM, nearest-neighbour model, local outlier factor) widen the input with
// their labels and decision values, and an isolation forest trained on the
// widened rows gives the verdict.
#include "support/velora.h"

using namespace velora;

/// The input columns followed by the base detectors' outputs on X.
static nb::object stacked(nb::object self, nb::object X) {
    nb::object np = global("np");
    // Works on a copy, so the caller's X is never widened. The base detectors below are always
    // given X, not Xi, so each sees just the columns it was fitted on.
    nb::object Xi = X.attr("copy")();
    const bool labels_only = truthy(self.attr("predict_only"));
    auto append = [&](nb::object column) {
        // The reshape turns a detector's n outputs into an n by 1 column before it is joined on
        // the right.
        Xi = np.attr("column_stack")(nb::make_tuple(Xi, column.attr("reshape")(-1, 1)));
    };
    nb::object m1 = self.attr("mdl1_"), m2 = self.attr("mdl2_"), m3 = self.attr("mdl3_"), m4 = self.attr("mdl4_");
    append(m1.attr("predict")(X));
    if (!labels_only) append(m1.attr("decision_function")(X));
    append(m2.attr("predict")(X));
    if (!labels_only) append(m2.attr("decision_function")(X));
    // The third detector adds its decision value but no label, so with predict_only it adds
    // nothing. For 5 input columns the result has 5 + 7 = 12 columns, or 5 + 3 = 8 with
    // predict_only. The order and number must be the same in fit and in scoring, because tree_
    // knows its features by position; changing predict_only calls for a refit.
    if (!labels_only) append(m3.attr("decision_function")(X));
    append(m4.attr("predict")(X));
    if (!labels_only) append(m4.attr("decision_function")(X));
    return Xi;
}

// Builds new detectors on each call, so a refit keeps nothing of the earlier one. The base
// detectors must be fitted before stacked runs, since it queries all four, and tree_ comes last
// because it learns from their outputs.
static nb::object ens_fit(nb::object self, nb::object X, nb::object y) {
    (void)y;
    nb::object seed = self.attr("random_state");
    nb::setattr(self, "tree_", global("IsolationForest")(nb::arg("random_state") = seed));
    nb::setattr(self, "mdl1_", global("IsolationForest")(nb::arg("random_state") = seed));
    nb::setattr(self, "mdl2_", global("OneClassSVM")());
    nb::setattr(self, "mdl3_", global("NearestNeighborAnomalyModel")());
    // Without novelty, LocalOutlierFactor offers no predict or decision_function for new rows, and
    // stacked calls both.
    nb::setattr(self, "mdl4_", global("LocalOutlierFactor")(nb::arg("novelty") = true));
    for (const char* name : {"mdl1_", "mdl2_", "mdl3_", "mdl4_"}) self.attr(name).attr("fit")(X);
    self.attr("tree_").attr("fit")(stacked(self, X));
    return self;
}

// Any mode other than "predict" gives the score. The sign is flipped because IsolationForest
// returns lower values for outliers: -0.1 becomes 0.1.
static nb::object ens_internal_score(nb::object self, nb::object X, nb::object mode) {
    nb::object Xi = stacked(self, X);
    if (eq(mode, nb::str("predict"))) return self.attr("tree_").attr("predict")(Xi);
    return self.attr("tree_").attr("decision_function")(Xi) * nb::float_(-1.0);
}

static nb::object ens_predict(nb::object self, nb::object X) {
    nb::object np = global("np");
    nb::object r = self.attr("_internal_score")(X, "predict");
    // Labels r = [-1, 1] become [1, 0] here and end as [-1, 1]. Both masks are taken before either
    // write, so the ones written for normal rows cannot be mistaken for outlier marks.
    nb::object predictions = np.attr("less")(r, 0).attr("astype")(np.attr("int_"));
    nb::object ones = np.attr("equal")(predictions, 1), zeros = np.attr("equal")(predictions, 0);
    predictions[ones] = nb::int_(-1);
    predictions[zeros] = nb::int_(1);
    return predictions;
}

static nb::object ens_anomaly_score(nb::object self, nb::object X) {
    return self.attr("_internal_score")(X, "score");
}

static nb::object ens_decision_function(nb::object self, nb::object X) {
    return self.attr("anomaly_score")(X);
}

VELORA_MODULE(m) {
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import("numpy", "np");
    m.import_from("sklearn.svm", {"OneClassSVM"});
    m.import_from("sklearn.ensemble", {"IsolationForest"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor",
                  {"NearestNeighborAnomalyModel"});
    m.import_from("sklearn.neighbors", {"LocalOutlierFactor"});

    Class(m, "AnomalyEnsembler", {global("BaseEstimator")}, "\n    Ensemble model based Anomaly.\n    ")
        .def_init({"self", arg("random_state") = 42, arg("predict_only") = false})
        .def("fit", ens_fit, {"self", "X", arg("y") = none()},
             "Fit the four base detectors on X and the meta-detector on the stacked rows; returns self.")
        .def("predict", ens_predict, {"self", "X"}, "Labels of the rows of X: 1 normal, -1 anomalous.")
        .def("anomaly_score", ens_anomaly_score, {"self", "X"},
             "Negated decision value of the meta-detector (positive means an outlier).")
        .def("decision_function", ens_decision_function, {"self", "X"}, "Same as anomaly_score.")
        .def("_internal_score", ens_internal_score, {"self", "X", arg("mode") = "predict"})
        .finish();
}
