# Anomaly-detection algorithms: sparse precision estimators, neighbour
# detectors, the ensembler, Hotelling T^2 and the sliding-window model.
set(_ad src/velora_ts_libs/deps/qarn/anomaly_detection)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_pgscps ${_ad}/algorithms/ggm_pgscps.cpp KERNELS anomaly)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_quic ${_ad}/algorithms/ggm_quic.cpp KERNELS anomaly)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_graph_lasso ${_ad}/algorithms/anomaly_graph_lasso.cpp KERNELS anomaly)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor ${_ad}/algorithms/nearest_neighbor.cpp)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.lof_nearest_neighbor ${_ad}/algorithms/lof_nearest_neighbor.cpp)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_ensembler ${_ad}/algorithms/anomaly_ensembler.cpp)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.algorithms.hotteling_t2 ${_ad}/algorithms/hotteling_t2.cpp)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.sliding_window_anomaly_model ${_ad}/sliding_window_anomaly_model.cpp)
