// Relationship anomaly detection: rows whose variables break the relations that a sparse
// Gaussian graphical model learned from the training rows are anomalous.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

// Builds the default steps for a pipeline class that takes the rest of its behaviour from Base. A
// min-max scaler feeds a Gaussian graphical model, which a generalised anomaly wrapper turns into
// the scoring step. Each call creates new estimators, so the lists from two calls share no fitted
// state.
static nb::object default_steps(nb::object) {
    nb::object scaler = global("TSMinMaxScaler")();
    // Three estimators nest here: GraphPgscps sits two base_learner levels below the "ggm" step,
    // so that is where sparsity and reg have to be changed.
    nb::object model =
        global("GaussianGraphicalModel")("base_learner"_a = global("GraphPgscps")("sparsity"_a = 1, "reg"_a = 0.1));
    nb::list steps;
    // The scaler comes first so that the columns reach the model on a common range instead of in
    // their own units.
    steps.append(nb::make_tuple("scaler", scaler));
    steps.append(nb::make_tuple(
        "ggm", global("GeneralizedAnomalyModel")("base_learner"_a = model, "predict_function"_a = "predict")));
    return steps;
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.anomaly_detection.estimators.tarsel_ts.relationship_ad._base", {"Base"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.gaussian_graphical_anomaly_model",
                  {"GaussianGraphicalModel"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms", {"GraphPgscps"});
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.transformers", {"TSMinMaxScaler"});
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection", {"GeneralizedAnomalyModel"});
    Class(m, "RelationshipAD", {global("Base")},
          "Relationship anomaly pipeline: every row (lookback_win None) or window is scored by its\n"
          "squared Mahalanobis distance under a sparse precision matrix of the variables. Without\n"
          "`steps`, the steps are a min-max scaler and a Gaussian graphical model over GraphPgscps.")
        .def("_default_steps", default_steps, {"self"}, "Fresh default steps.")
        .finish();
}
