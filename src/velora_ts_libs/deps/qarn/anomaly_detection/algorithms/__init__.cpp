// The anomaly detectors of qarn under one package. Each class lives in a module of its
// own and is imported from there the first time it is asked for.
#include "support/lazy_exports.h"

using namespace velora;

VELORA_MODULE(m) {
    def_lazy_exports(m,
                     {{"AnomalyGraphLasso", ".anomaly_graph_lasso"},
                      {"GraphQUIC", ".ggm_quic"},
                      {"GraphPgscps", ".ggm_pgscps"},
                      {"NearestNeighborAnomalyModel", ".nearest_neighbor"},
                      {"LOFNearestNeighborAnomalyModel", ".lof_nearest_neighbor"},
                      {"AnomalyEnsembler", ".anomaly_ensembler"},
                      {"HotellingT2", ".hotteling_t2"},
                      {"AnomalyPCA", ".anomaly_pca"},
                      {"ExtendedLocalOutlierFactor", ".extended_lof"},
                      {"MinCovDet", ".extended_mincovdet"},
                      {"GMMOutlier", ".gmm_outlier"},
                      {"BayesianGMMOutlier", ".bayesian_gmm_outlier"},
                      {"ExtendedIsolationForest", ".extended_isolation_forest"},
                      {"NSA", ".negative_sample_anomaly"},
                      {"RandomPartitionForest", ".random_partition_forest"},
                      {"Mssa", ".mSSA"}},
                     "Import a detector class when it is first asked for.",
                     "Names of the package, the detector classes included.");
}
