# Anomaly-detection algorithms: sparse precision estimators, neighbour
# detectors, the ensembler, Hotelling T^2 and the sliding-window model.
set(VELORA_ANOMALY_SRC src/velora_ts_libs/deps/qarn/anomaly_detection)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_pgscps ${VELORA_ANOMALY_SRC}/algorithms/ggm_pgscps.cpp KERNELS anomaly)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_quic ${VELORA_ANOMALY_SRC}/algorithms/ggm_quic.cpp KERNELS anomaly)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_graph_lasso ${VELORA_ANOMALY_SRC}/algorithms/anomaly_graph_lasso.cpp KERNELS anomaly)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor ${VELORA_ANOMALY_SRC}/algorithms/nearest_neighbor.cpp)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.lof_nearest_neighbor ${VELORA_ANOMALY_SRC}/algorithms/lof_nearest_neighbor.cpp)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_ensembler ${VELORA_ANOMALY_SRC}/algorithms/anomaly_ensembler.cpp)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.hotteling_t2 ${VELORA_ANOMALY_SRC}/algorithms/hotteling_t2.cpp)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.sliding_window_anomaly_model ${VELORA_ANOMALY_SRC}/sliding_window_anomaly_model.cpp)
