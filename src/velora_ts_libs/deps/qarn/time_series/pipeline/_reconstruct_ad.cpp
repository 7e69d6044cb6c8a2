// Reconstruction anomaly detection: look-back windows that their principal components
// rebuild badly are anomalous.
#include "support/velora.h"

using namespace velora;
using namespace nb::literals;

// Builds the default steps for a pipeline class that takes the rest of its behaviour from Base.
// Windows are flattened to one row each, then a wrapped PCA scores the rows by reconstruction.
// Each call creates new estimators, so the lists from two calls share no fitted state.
static nb::object default_steps(nb::object) {
    nb::object flatten = global("Flatten")();
    // The fraction is a share of variance, not a count: with component shares 0.7, 0.15 and 0.1,
    // two components reach 0.85 and the third is needed to pass 0.9.
    nb::object pca = global("AnomalyPCA")("anomaly_score_option"_a = "reconstruction", "n_components"_a = 0.9);
    nb::list steps;
    steps.append(nb::make_tuple("flatten", flatten));
    steps.append(nb::make_tuple("pca", global("GeneralizedAnomalyModel")("base_learner"_a = pca)));
    return steps;
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._base", {"Base"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms", {"AnomalyPCA"});
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.transformers", {"Flatten"});
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection", {"GeneralizedAnomalyModel"});
    Class(m, "ReconstructAD", {global("Base")},
          "Reconstruction anomaly pipeline: every look-back window of lookback_win rows (every row\n"
          "when lookback_win is None) is scored by how badly its principal components rebuild it.\n"
          "Without `steps`, the steps flatten the windows and score them with AnomalyPCA (90% of\n"
          "the variance).")
        .def("_default_steps", default_steps, {"self"}, "Fresh default steps.")
        .finish();
}
