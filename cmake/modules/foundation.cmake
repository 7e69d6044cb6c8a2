# Platform layer and the estimator set-up utilities.
velora_module(velora_ts_libs.utils.messages.messages src/velora_ts_libs/utils/messages/messages.cpp)
velora_module(velora_ts_libs.qarn.transformers.feature_engineering.base src/velora_ts_libs/qarn/transformers/feature_engineering/base.cpp)
velora_module(velora_ts_libs.qarn.joint_optimizers.utils.regression_dag src/velora_ts_libs/qarn/joint_optimizers/utils/regression_dag.cpp)
velora_module(velora_ts_libs.qarn.joint_optimizers.auto.auto_regression src/velora_ts_libs/qarn/joint_optimizers/auto/auto_regression.cpp)
velora_module(velora_ts_libs.qarn.estimators.regression.auto_ensemble_regressor src/velora_ts_libs/qarn/estimators/regression/auto_ensemble_regressor.cpp)
velora_module(velora_ts_libs.qarn.estimators.utils.time_series src/velora_ts_libs/qarn/estimators/utils/time_series.cpp)
velora_module(velora_ts_libs.demo src/velora_ts_libs/demo.cpp)
if(VELORA_BUILD_CPP_TESTS)
  # Exercises the support layer in the tests; not part of the package.
  velora_module(velora_ts_libs._support_probe tests/support/probe.cpp)
  velora_module(velora_ts_libs._constructors_probe tests/support/constructors_probe.cpp)
endif()
