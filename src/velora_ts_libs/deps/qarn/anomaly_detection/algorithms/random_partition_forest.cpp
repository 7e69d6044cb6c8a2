// A forest of random axis-parallel partitions: rows isolated by few cuts are anomalous.
#include "support/velora.h"

using namespace velora;

static nb::object rpf_anomaly_score(nb::object self, nb::object X) {
    return nb::steal(PyNumber_Negative(self.attr("score_samples")(X).ptr()));
}

VELORA_MODULE(m) {
    m.import_from("sklearn.ensemble", {"IsolationForest"});
    Class(m, "RandomPartitionForest", {global("IsolationForest")},
          "Forest of random partitions (isolation trees): anomaly_score is the negated\n"
          "normality score, higher for rows that few random cuts isolate.")
        .def("anomaly_score", rpf_anomaly_score, {"self", "X"}, "Anomaly score of every row of X.")
        .finish();
}
