# The time-series block library: mixins and bases, the block, workflow and
# cross-validator wrappers (one template, one table), the Spark mixins.
set(_ts src/velora_ts_libs/deps/tarsel_ts)
set(_tsm velora_ts_libs.deps.tarsel_ts)
velora_module(${_tsm}.data_model ${_ts}/data_model/__init__.cpp PACKAGE)
velora_module(${_tsm}.data_model.conversions ${_ts}/data_model/conversions.cpp)
velora_module(${_tsm}.blocks.sklearn_mixins ${_ts}/blocks/sklearn_mixins.cpp)
velora_module(${_tsm}.blocks.anomaly_detection.base ${_ts}/blocks/anomaly_detection/base.cpp)
velora_module(${_tsm}.blocks.forecasting.base ${_ts}/blocks/forecasting/base.cpp)
velora_module(${_tsm}.blocks.transformers ${_ts}/blocks/transformers/__init__.cpp PACKAGE)
velora_module(${_tsm}.blocks.transformers.qivo_transform_base ${_ts}/blocks/transformers/qivo_transform_base.cpp)
velora_module(${_tsm}.workflows.sklearn_mixins ${_ts}/workflows/sklearn_mixins.cpp)
velora_module(${_tsm}.workflows.anomaly_detection.base ${_ts}/workflows/anomaly_detection/base.cpp)
velora_module(${_tsm}.toolkit.model_selection.base ${_ts}/toolkit/model_selection/base.cpp)

# The wrapper modules: every row of wrappers.inc, built from wrapper_module.cpp.
file(STRINGS ${_ts}/wrappers.inc _wrapper_lines REGEX "^    {TS \"[a-z0-9_.]+\"")
foreach(_line IN LISTS _wrapper_lines)
  string(REGEX REPLACE "^    {TS \"([a-z0-9_.]+)\".*" "\\1" _rel "${_line}")
  velora_module(${_tsm}.${_rel} ${_ts}/wrapper_module.cpp)
endforeach()

# Engine side: the regression segmenter.
velora_module(velora_ts_libs.deps.qivo.functions src/velora_ts_libs/deps/qivo/functions/__init__.cpp PACKAGE)
velora_module(velora_ts_libs.deps.qivo.functions.segmenters src/velora_ts_libs/deps/qivo/functions/segmenters.cpp
              KERNELS segmenters)
velora_module(${_tsm}.blocks.anomaly_detection ${_ts}/blocks/anomaly_detection/__init__.cpp PACKAGE)
velora_module(${_tsm}.blocks.anomaly_detection.generalized_anomaly_model
              ${_ts}/blocks/anomaly_detection/generalized_anomaly_model.cpp)

# The classes the wrappers wrap: qarn detectors, transformers and augmentors, the
# engine's scikit-learn-style wrappers, the L2F forecaster and the episode features.
set(_qad src/velora_ts_libs/deps/qarn/anomaly_detection)
set(_qadm velora_ts_libs.deps.qarn.anomaly_detection)
velora_module(${_qadm}.algorithms ${_qad}/algorithms/__init__.cpp PACKAGE)
velora_module(${_qadm}.algorithms._score_threshold ${_qad}/algorithms/_score_threshold.cpp)
velora_module(${_qadm}.algorithms.anomaly_pca ${_qad}/algorithms/anomaly_pca.cpp)
velora_module(${_qadm}.algorithms.extended_lof ${_qad}/algorithms/extended_lof.cpp)
velora_module(${_qadm}.algorithms.extended_mincovdet ${_qad}/algorithms/extended_mincovdet.cpp)
velora_module(${_qadm}.algorithms.random_partition_forest ${_qad}/algorithms/random_partition_forest.cpp)
velora_module(${_qadm}.algorithms.mSSA ${_qad}/algorithms/mSSA.cpp)
velora_module(${_qadm}.gaussian_graphical_anomaly_model ${_qad}/gaussian_graphical_anomaly_model.cpp)
velora_module(velora_ts_libs.deps.qarn.time_series.augmentor src/velora_ts_libs/deps/qarn/time_series/augmentor.cpp)
velora_module(velora_ts_libs.deps.qivo.sklearn_wrappers.ad.pointwise_bounded_ad
              src/velora_ts_libs/deps/qivo/sklearn_wrappers/ad/pointwise_bounded_ad.cpp)
velora_module(velora_ts_libs.deps.qivo.sklearn_wrappers.forecasters.pelmora_forecasters
              src/velora_ts_libs/deps/qivo/sklearn_wrappers/forecasters/pelmora_forecasters.cpp)
velora_module(plim.methods.l2f.l2f_scalable src/plim/methods/l2f/l2f_scalable.cpp)
velora_module(velora_ts_libs.deps.qarn.feature_engineering.timeseries.episode_feature_extractor
              src/velora_ts_libs/deps/qarn/feature_engineering/timeseries/episode_feature_extractor.cpp)
velora_module(velora_ts_libs.deps.qarn.utils.tsfresh_utils src/velora_ts_libs/deps/qarn/utils/tsfresh_utils.cpp)
velora_module(${_tsm}.blocks.spark_mixins ${_ts}/blocks/spark_mixins.cpp)

# Root-cause KPI analysis.
velora_module(velora_ts_libs.deps.qarn.utils.root_cause_kpi src/velora_ts_libs/deps/qarn/utils/root_cause_kpi.cpp KERNELS trees)
velora_module(velora_ts_libs.deps.qarn.utils.kpi_utils src/velora_ts_libs/deps/qarn/utils/kpi_utils.cpp)
velora_module(velora_ts_libs.deps.qarn.utils.time_series_episodic src/velora_ts_libs/deps/qarn/utils/time_series_episodic.cpp)

# Preset windowed anomaly estimators over blocks, their window bases, from one template and one table.
set(_tsad src/velora_ts_libs/anomaly_detection/estimators/tarsel_ts)
set(_tsadm velora_ts_libs.anomaly_detection.estimators.tarsel_ts)
velora_module(${_tsadm}.window_ad._base ${_tsad}/window_ad/_base.cpp)
velora_module(${_tsadm}.relationship_ad._base ${_tsad}/relationship_ad/_base.cpp)
foreach(_preset window_ad._extended_windowed_isolation_forest window_ad._extended_windowed_oneclass_svm
        relationship_ad._graph_lasso_ad window_ad._windowed_lof window_ad._windowed_pca)
  velora_module(${_tsadm}.${_preset} ${_tsad}/preset_module.cpp)
endforeach()
velora_module(velora_ts_libs.deps.qarn.time_series.pipeline._relationship_ad
              src/velora_ts_libs/deps/qarn/time_series/pipeline/_relationship_ad.cpp)
velora_module(velora_ts_libs.deps.qarn.time_series.pipeline._reconstruct_ad
              src/velora_ts_libs/deps/qarn/time_series/pipeline/_reconstruct_ad.cpp)
