# Imputers: the fill-rule interpolator, the flattened, decomposition, predictive and
# interpolation imputers, the iterative imputer with plain-record state, the preset
# catalogue, and the evaluation of imputers over masking folds.
find_package(Threads REQUIRED)
target_link_libraries(velora_kernels_imputers PUBLIC velora_kernels_windows Threads::Threads)

set(_imp src/velora_ts_libs/qarn/imputers)
velora_module(velora_ts_libs.pelmora.pelmora_interpolator src/velora_ts_libs/pelmora/pelmora_interpolator.cpp KERNELS imputers)
velora_module(velora_ts_libs.qarn.imputers.base ${_imp}/base.cpp KERNELS imputers)
velora_module(velora_ts_libs.qarn.imputers.interpolators ${_imp}/interpolators.cpp)
velora_module(velora_ts_libs.qarn.imputers.decomposition_imputers ${_imp}/decomposition_imputers.cpp)
velora_module(velora_ts_libs.qarn.imputers.predictive_imputer ${_imp}/predictive_imputer.cpp)
velora_module(velora_ts_libs.qarn.imputers.extended_iterative_imputer ${_imp}/extended_iterative_imputer.cpp)
velora_module(velora_ts_libs.qarn.imputers.flatten_imputers ${_imp}/flatten_imputers.cpp)
velora_module(velora_ts_libs.transforms.imputers src/velora_ts_libs/transforms/imputers.cpp)
velora_module(velora_ts_libs.deps.qarn.imputation.interpolators src/velora_ts_libs/deps/qarn/imputation/interpolators.cpp)
velora_module(velora_ts_libs.deps.qarn.imputation.pipeline_utils src/velora_ts_libs/deps/qarn/imputation/pipeline_utils.cpp KERNELS imputers)
