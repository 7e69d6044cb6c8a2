# Imputers: the fill-rule interpolator, the flattened, decomposition, predictive and
# interpolation imputers, the iterative imputer with plain-record state, the preset
# catalogue, and the evaluation of imputers over masking folds.
find_package(Threads REQUIRED)
target_link_libraries(velora_kernels_imputers PUBLIC velora_kernels_windows Threads::Threads)
