# Search support utilities: table splitters and the sample series, the table
# renderer, the parameter-grid holder and its predefined grids, the identity step,
# the constant predictor, and the object-store helpers with their client library.
set(_qarn src/velora_ts_libs/deps/qarn)
velora_module(velora_ts_libs.deps.qarn.utils.data_utils ${_qarn}/utils/data_utils.cpp)
velora_module(velora_ts_libs.deps.qarn.utils.qarn_tabulate ${_qarn}/utils/qarn_tabulate.cpp KERNELS textgrid)
velora_module(velora_ts_libs.deps.qarn.utils.no_op ${_qarn}/utils/no_op.cpp)
velora_module(velora_ts_libs.deps.qarn.utils.custom_prediction ${_qarn}/utils/custom_prediction.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.qarn_param_grid ${_qarn}/pipeline/qarn_param_grid.cpp)
foreach(_grid classification_fine_grid regression_fine_grid anomaly_detection_fine_grid
        survival_analysis_fine_grid imbalanced_fine_grid imputation_iid_grid
        imputation_time_series_grid time_series_prediction_fine_grid)
  velora_module(velora_ts_libs.deps.qarn.pipeline.hyper_params.${_grid} ${_qarn}/pipeline/hyper_params/grid_module.cpp)
endforeach()

# The object-store client library (over boto3) and the helpers built on it; the
# region table is read from beside the helpers' module.
velora_module(kvo_boto3 src/kvo_boto3/__init__.cpp PACKAGE)
velora_module(kvo_boto3.s3.transfer src/kvo_boto3/s3/transfer.cpp)
velora_module(kvo_botocore.client src/kvo_botocore/client.cpp)
velora_module(kvo_botocore.exceptions src/kvo_botocore/exceptions.cpp)
velora_module(velora_ts_libs.deps.qarn.utils.s3utils ${_qarn}/utils/s3utils.cpp)
install(FILES ${_qarn}/utils/dov_regions.json DESTINATION velora_ts_libs/deps/qarn/utils)
