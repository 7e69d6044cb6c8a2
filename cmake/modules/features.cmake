# Window feature functions, the feature registry and the bivariate light-curve features.
velora_module(velora_ts_libs.qarn.transformers.feature_engineering.timeseries.functions src/velora_ts_libs/qarn/transformers/feature_engineering/timeseries/functions.cpp KERNELS features)
velora_module(velora_ts_libs.qarn.transformers.feature_engineering.timeseries.function_map src/velora_ts_libs/qarn/transformers/feature_engineering/timeseries/function_map.cpp)
velora_module(velora_ts_libs.qarn.transformers.utils.feature_engineering_utils src/velora_ts_libs/qarn/transformers/utils/feature_engineering_utils.cpp)
velora_module(velora_ts_libs.qarn.transformers.feature_engineering.timeseries.functions_bivariate src/velora_ts_libs/qarn/transformers/feature_engineering/timeseries/functions_bivariate.cpp KERNELS features)
