# Anomaly evaluation, the anomaly search pipeline and the windowed anomaly
# pipelines, with the anomaly-estimator layers they stand on.
set(_ad src/velora_ts_libs/deps/qarn/anomaly_detection)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.anomaly_score_evaluation ${_ad}/anomaly_score_evaluation.cpp KERNELS anomaly_eval)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.unsupervised_anomaly_score_evaluation ${_ad}/unsupervised_anomaly_score_evaluation.cpp KERNELS anomaly_eval)
velora_module(velora_ts_libs.deps.qarn.utils.window_score_utils src/velora_ts_libs/deps/qarn/utils/window_score_utils.cpp)
