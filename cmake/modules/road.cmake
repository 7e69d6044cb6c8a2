# Forecasting road: the windowed transformed-target regressor and the small-data
# window transformers it is built on, the forecasting pipeline, and the
# preparation of experiment data with the platform modules it imports.
set(_sk src/velora_ts_libs/sklearn)
velora_module(velora_ts_libs.sklearn.small_data_window_transformers ${_sk}/small_data_window_transformers.cpp KERNELS smallwin)
velora_module(velora_ts_libs.sklearn.small_data_standard_row_mean_center_transformers
  ${_sk}/small_data_standard_row_mean_center_transformers.cpp KERNELS smallwin)
velora_module(velora_ts_libs.sklearn.velora_ts_pipeline ${_sk}/velora_ts_pipeline.cpp)
velora_module(velora_ts_libs.sklearn.mvp_windowed_transformed_target_estimators
  ${_sk}/mvp_windowed_transformed_target_estimators.cpp KERNELS rolling)
velora_module(velora_ts_libs.utils.ts_pipeline src/velora_ts_libs/utils/ts_pipeline.cpp)
velora_module(velora_ts_libs.utils.constants src/velora_ts_libs/utils/constants.cpp)
velora_module(velora_ts_libs.utils.logs src/velora_ts_libs/utils/logs.cpp)
velora_module(velora_ts_libs.utils.data_helper src/velora_ts_libs/utils/data_helper.cpp)
velora_module(velora_ts_libs.utils.data_processor src/velora_ts_libs/utils/data_processor.cpp)
