# Pipeline-path search: the stage graph, the pipeline utilities, the search
# pipeline, the shared search engine and its single-node back ends, and the
# default search graphs with the classifier helpers they use.
set(_qarn src/velora_ts_libs/deps/qarn)
set(_exec ${_qarn}/pipeline/execution_types)
velora_module(velora_ts_libs.deps.qarn.utils.pipeline_utils ${_qarn}/utils/pipeline_utils.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.graph ${_qarn}/pipeline/graph.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types ${_exec}/__init__.cpp PACKAGE)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types.qarn_single_node_search ${_exec}/qarn_single_node_search.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types.exploration.qarn_single_node_transform
              ${_exec}/exploration/qarn_single_node_transform.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.qarn_pipeline ${_qarn}/pipeline/qarn_pipeline.cpp)

# The classifier helpers and the automatic classifiers of the classification graphs.
velora_module(velora_ts_libs.deps.qarn.feature_engineering.model_based_feature_generator
              ${_qarn}/feature_engineering/model_based_feature_generator.cpp)
velora_module(velora_ts_libs.deps.qarn.feature_selection.variance_based_feature_selection
              ${_qarn}/feature_selection/variance_based_feature_selection.cpp)
velora_module(velora_ts_libs.deps.qarn.classification.sampler_based_imbalanced_classifier
              ${_qarn}/classification/sampler_based_imbalanced_classifier.cpp)
velora_module(velora_ts_libs.deps.qarn.auto.base_auto ${_qarn}/auto/base_auto.cpp)
velora_module(velora_ts_libs.deps.qarn.auto.auto_classification ${_qarn}/auto/auto_classification.cpp)
velora_module(velora_ts_libs.deps.qarn.auto.auto_imbalanced_classification ${_qarn}/auto/auto_imbalanced_classification.cpp)

# The default search graphs.
velora_module(velora_ts_libs.deps.qarn.utils.classification_dag ${_qarn}/utils/classification_dag.cpp)
velora_module(velora_ts_libs.deps.qarn.utils.classification_helper ${_qarn}/utils/classification_helper.cpp)
velora_module(velora_ts_libs.deps.qarn.utils.package_version_check ${_qarn}/utils/package_version_check.cpp)

# The forecasting models of the statistical graphs: one source, one module per model.
foreach(_model arima sarima T2RForecaster mean MT2RForecaster zero)
  velora_module(velora_ts_libs.deps.qarn.time_series.models.${_model} ${_qarn}/time_series/models/model.cpp)
endforeach()
velora_module(velora_ts_libs.deps.qarn.utils.timeseries_pred_dag ${_qarn}/utils/timeseries_pred_dag.cpp)
velora_module(velora_ts_libs.deps.qarn.utils.imputation_dag ${_qarn}/utils/imputation_dag.cpp)
