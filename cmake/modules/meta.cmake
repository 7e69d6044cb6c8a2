# Automatic-pipeline bases and the meta-regressors.
velora_module(velora_ts_libs.qarn.joint_optimizers.auto.base_auto src/velora_ts_libs/qarn/joint_optimizers/auto/base_auto.cpp)
velora_module(velora_ts_libs.qarn.estimators.regression.stack_regression src/velora_ts_libs/qarn/estimators/regression/stack_regression.cpp)
velora_module(velora_ts_libs.qarn.estimators.regression.predictive_uncertainity_estimation src/velora_ts_libs/qarn/estimators/regression/predictive_uncertainity_estimation.cpp)
velora_module(velora_ts_libs.deps.qarn.utils.custom_function_estimator src/velora_ts_libs/deps/qarn/utils/custom_function_estimator.cpp)
