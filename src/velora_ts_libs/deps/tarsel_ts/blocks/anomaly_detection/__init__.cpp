// Anomaly-detection blocks of the block library.
#include "support/velora.h"

using namespace velora;

// Gathers four detector names under this package: three block classes from sibling modules and
// `GraphPgscps` directly from qarn's algorithms; it defines nothing of its own.
VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.generalized_anomaly_model",
                  {"GeneralizedAnomalyModel"});
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_gaussian_graphical_model",
                  {"GaussianGraphicalModel"});
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.anomaly_detection.qarn_anomaly_pca", {"AnomalyPCA"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms", {"GraphPgscps"});
}
