# Specialised search pipelines: failure-pattern analysis and the time-series
# prediction, anomaly and classification searches, with the pieces they stand on
# (failure keys and labels, rolling summary features, the smart classifier, the
# majority-class down-sampler, the chronological split, the window scorer and the
# anomaly and classification path classes).
set(_qarn src/velora_ts_libs/deps/qarn)
velora_module(velora_ts_libs.deps.qarn.failure_prediction.preprocessing
              ${_qarn}/failure_prediction/preprocessing.cpp KERNELS faults)
velora_module(velora_ts_libs.deps.qarn.feature_engineering.timeseries.rolling_window_feature_extraction
              ${_qarn}/feature_engineering/timeseries/rolling_window_feature_extraction.cpp KERNELS faults)
velora_module(velora_ts_libs.deps.qarn.classification.smart_classification ${_qarn}/classification/smart_classification.cpp)
velora_module(velora_ts_libs.deps.qarn.data_sampling.unsupervised.random_sampler
              ${_qarn}/data_sampling/unsupervised/random_sampler.cpp)
velora_module(velora_ts_libs.deps.qarn.model_selection ${_qarn}/model_selection.cpp)
velora_module(velora_ts_libs.deps.qarn.time_series.utils.scorer ${_qarn}/time_series/utils/scorer.cpp)
velora_module(velora_ts_libs.deps.qarn.time_series.pipeline._pred_ad ${_qarn}/time_series/pipeline/_pred_ad.cpp)
velora_module(velora_ts_libs.deps.qarn.time_series.pipeline._classifier ${_qarn}/time_series/pipeline/_classifier.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.time_series_prediction ${_qarn}/pipeline/time_series_prediction.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.time_series_anomaly ${_qarn}/pipeline/time_series_anomaly.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.time_series_classifier ${_qarn}/pipeline/time_series_classifier.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.failure_pattern_analysis ${_qarn}/pipeline/failure_pattern_analysis.cpp)
