# Anomaly evaluation, the anomaly search pipeline and the windowed anomaly
# pipelines, with the anomaly-estimator layers they stand on.
set(_ad src/velora_ts_libs/deps/qarn/anomaly_detection)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.anomaly_score_evaluation ${_ad}/anomaly_score_evaluation.cpp KERNELS anomaly_eval)
velora_module(velora_ts_libs.deps.qarn.anomaly_detection.unsupervised_anomaly_score_evaluation ${_ad}/unsupervised_anomaly_score_evaluation.cpp KERNELS anomaly_eval)
velora_module(velora_ts_libs.deps.qarn.utils.window_score_utils src/velora_ts_libs/deps/qarn/utils/window_score_utils.cpp)
set(_est src/velora_ts_libs/anomaly_detection/estimators)
velora_module(velora_ts_libs.anomaly_detection.estimators.constants ${_est}/constants.cpp)
velora_module(velora_ts_libs.anomaly_detection.estimators.api.base ${_est}/api/base.cpp)
velora_module(velora_ts_libs.anomaly_detection.estimators.utils.pm_ad_utils ${_est}/utils/pm_ad_utils.cpp)
velora_module(velora_ts_libs.anomaly_detection.estimators.pelmora.window_ad ${_est}/pelmora/window_ad.cpp)
velora_module(velora_ts_libs.anomaly_detection.estimators.pelmora.pointwise_bounded_ad ${_est}/pelmora/pointwise_bounded_ad.cpp)
# The operator library and the pointwise bounded detector as one of its operators.
velora_module(vado src/vado/__init__.cpp PACKAGE)
velora_module(vado.operators src/vado/operators.cpp)
velora_module(vado.docstrings src/vado/docstrings.cpp)
velora_module(velora_ts_libs.vado._common_schemas src/velora_ts_libs/vado/_common_schemas.cpp)
velora_module(velora_ts_libs.vado.pointwise_bounded_ad src/velora_ts_libs/vado/pointwise_bounded_ad.cpp)
