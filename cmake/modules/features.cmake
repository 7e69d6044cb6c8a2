# Window feature functions, the feature registry and the bivariate light-curve features.
velora_module(velora_ts_libs.qarn.transformers.feature_engineering.timeseries.functions src/velora_ts_libs/qarn/transformers/feature_engineering/timeseries/functions.cpp KERNELS features)
velora_module(velora_ts_libs.qarn.transformers.feature_engineering.timeseries.function_map src/velora_ts_libs/qarn/transformers/feature_engineering/timeseries/function_map.cpp)
