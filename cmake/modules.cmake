# The package's modules. Each .cpp below src/ (outside support/ and kernels/) is one module,
# named by its path (see velora_modules() in velora.cmake); this file says only what a path
# cannot.

# Kernel libraries a module links (src/kernels/<area>), and further sources of a module.
velora_module_options(velora_ts_libs/deps/qarn/anomaly_detection/algorithms/anomaly_graph_lasso.cpp KERNELS anomaly)
velora_module_options(velora_ts_libs/deps/qarn/anomaly_detection/algorithms/extended_isolation_forest.cpp
                      KERNELS isoforest)
velora_module_options(velora_ts_libs/deps/qarn/anomaly_detection/algorithms/ggm_pgscps.cpp KERNELS anomaly)
velora_module_options(velora_ts_libs/deps/qarn/anomaly_detection/algorithms/ggm_quic.cpp KERNELS anomaly)
velora_module_options(velora_ts_libs/deps/qarn/anomaly_detection/anomaly_score_evaluation.cpp KERNELS anomaly_eval)
velora_module_options(velora_ts_libs/deps/qarn/anomaly_detection/unsupervised_anomaly_score_evaluation.cpp
                      KERNELS anomaly_eval imputers)
velora_module_options(velora_ts_libs/deps/qarn/failure_prediction/preprocessing.cpp KERNELS faults)
velora_module_options(velora_ts_libs/deps/qarn/feature_engineering/timeseries/rolling_window_feature_extraction.cpp
                      KERNELS faults)
velora_module_options(velora_ts_libs/deps/qarn/imputation/pipeline_utils.cpp KERNELS imputers)
velora_module_options(velora_ts_libs/deps/qarn/pipeline/anomaly_pipeline.cpp KERNELS anomaly_eval)
velora_module_options(velora_ts_libs/deps/qarn/pipeline/qarn_pipeline.cpp
                      SOURCES qarn_pipeline_run.cpp qarn_pipeline_async.cpp qarn_pipeline_service.cpp
                              qarn_pipeline_adaptors.cpp)
velora_module_options(velora_ts_libs/deps/qarn/time_series/pipeline/_window_ad.cpp KERNELS anomaly_eval)
velora_module_options(velora_ts_libs/deps/qarn/utils/qarn_tabulate.cpp KERNELS textgrid)
velora_module_options(velora_ts_libs/deps/qarn/utils/root_cause_kpi.cpp KERNELS trees)
velora_module_options(velora_ts_libs/deps/qivo/forecasters.cpp KERNELS engine)
velora_module_options(velora_ts_libs/deps/qivo/functions/segmenters.cpp KERNELS segmenters)
velora_module_options(velora_ts_libs/deps/qivo/matrix_profile.cpp KERNELS mprofile)
velora_module_options(velora_ts_libs/deps/qivo/ml/causal_modeling/algorithms/ParCorrTest.cpp KERNELS causal)
velora_module_options(velora_ts_libs/deps/qivo/ml/causal_modeling/algorithms/csd_input_adapters.cpp KERNELS events)
velora_module_options(velora_ts_libs/deps/qivo/ml/causal_modeling/algorithms/l0hawkeslib.cpp KERNELS causal)
velora_module_options(velora_ts_libs/deps/qivo/ml/causal_modeling/models/srunet.cpp KERNELS causal)
# The forecaster and its utilities read the engine's algorithm table (a header of the engine kernels).
velora_module_options(velora_ts_libs/pelmora/pelmora_forecasters.cpp
                      SOURCES pelmora_forecasters_models.cpp pelmora_forecasters_fit.cpp
                              pelmora_forecasters_predict.cpp
                      KERNELS engine)
velora_module_options(velora_ts_libs/pelmora/pelmora_interpolator.cpp KERNELS imputers)
velora_module_options(velora_ts_libs/qarn/estimators/time_series/models/period_detection.cpp KERNELS engine)
velora_module_options(velora_ts_libs/qarn/imputers/base.cpp KERNELS imputers)
velora_module_options(velora_ts_libs/qarn/transformers/feature_engineering/timeseries/functions.cpp KERNELS features)
velora_module_options(velora_ts_libs/qarn/transformers/feature_engineering/timeseries/functions_bivariate.cpp
                      KERNELS features)
velora_module_options(velora_ts_libs/qarn/transformers/preprocessing/ts_transformer.cpp
                      SOURCES ts_transformer_cuts.cpp ts_transformer_flatten.cpp ts_transformer_rows.cpp
                              ts_transformer_features.cpp
                      KERNELS windows features winfeat)
velora_module_options(velora_ts_libs/sklearn/mvp_windowed_transformed_target_estimators.cpp KERNELS rolling)
velora_module_options(velora_ts_libs/sklearn/small_data_standard_row_mean_center_transformers.cpp KERNELS smallwin)
velora_module_options(velora_ts_libs/sklearn/small_data_window_transformers.cpp KERNELS smallwin)
velora_module_options(velora_ts_libs/utils/pelmora.cpp KERNELS engine)

# Families: one source, one module per name.
# The block, workflow and cross-validator wrappers: one per row of wrappers.inc.
velora_module_family(velora_ts_libs/deps/tarsel_ts/wrapper_module.cpp TABLE wrappers.inc)
# The preset windowed anomaly estimators over blocks: one per row of presets.inc.
velora_module_family(velora_ts_libs/anomaly_detection/estimators/tarsel_ts/preset_module.cpp TABLE presets.inc)
# The forecasting models of the statistical search graphs (rows of kModels in model.cpp).
velora_module_family(velora_ts_libs/deps/qarn/time_series/models/model.cpp TABLE model.cpp)
# The hyper-parameter grids: one per row of grid_table.inc.
velora_module_family(velora_ts_libs/deps/qarn/pipeline/hyper_params/grid_module.cpp TABLE grid_table.inc)

velora_modules()

# Kernels that need more than their folder: the automatic forecasting model fits its
# members on threads of their own; the imputers run over windows, on threads too.
find_package(Threads REQUIRED)
target_link_libraries(velora_kernels_engine PUBLIC Threads::Threads)
target_link_libraries(velora_kernels_imputers PUBLIC velora_kernels_windows Threads::Threads)

# Data files installed beside their modules: an untrained English punkt_tab model for nltk's
# tokeniser (used where none is installed), and the object-store region table.
install(DIRECTORY src/velora_ts_libs/deps/qivo/ml/causal_modeling/examples/public_cloud_IA_pipeline/nltk_data
        DESTINATION velora_ts_libs/deps/qivo/ml/causal_modeling/examples/public_cloud_IA_pipeline)
install(FILES src/velora_ts_libs/deps/qarn/utils/dov_regions.json DESTINATION velora_ts_libs/deps/qarn/utils)

if(VELORA_BUILD_CPP_TESTS)
  # Exercises the support layer in the tests; not part of the package.
  velora_module(velora_ts_libs._support_probe tests/support/probe.cpp)
  velora_module(velora_ts_libs._constructors_probe tests/support/constructors_probe.cpp)
endif()
