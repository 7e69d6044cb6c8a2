// A forest of random axis-parallel partitions: rows isolated by few cuts are anomalous.
#include "support/velora.h"

using namespace velora;

static nb::object rpf_anomaly_score(nb::object self, nb::object X) {
    return -self.attr("score_samples")(X);
}

static nb::object rpf_predict(nb::object self, nb::object X) {
    // Anomalous where the normality score falls below the forest's offset.
    nb::object normality = self.attr("score_samples")(X);
    return global("np").attr("where")(less(normality, self.attr("offset_")), -1, 1);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.ensemble", {"IsolationForest"});
    Class(m, "RandomPartitionForest", {global("IsolationForest")},
          "Forest of random partitions (isolation trees). anomaly_score (and decision_function) is\n"
          "the negated normality score, higher for rows that few random cuts isolate; predict labels\n"
          "rows below the forest's offset -1.")
        .def("anomaly_score", rpf_anomaly_score, {"self", "X"}, "Anomaly score of every row of X.")
        .def("decision_function", rpf_anomaly_score, {"self", "X"}, "Same as anomaly_score.")
        .def("predict", rpf_predict, {"self", "X"}, "Labels of the rows of X: 1 normal, -1 anomalous.")
        .finish();
}
