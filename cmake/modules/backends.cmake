# Execution back ends of the pipeline-path search on real engines (Spark, Ray,
# lithops), the in-process dummy and model-selection back ends, and the serverless
# helper; the engines themselves are optional extras imported when a search runs.
set(_exec src/velora_ts_libs/deps/qarn/pipeline/execution_types)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types.path_task ${_exec}/path_task.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types.qarn_spark_search ${_exec}/qarn_spark_search.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types.exploration.qarn_spark_transform
              ${_exec}/exploration/qarn_spark_transform.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types.qarn_ray_search ${_exec}/qarn_ray_search.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types.qarn_lithops_search ${_exec}/qarn_lithops_search.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types.qarn_dummy_search ${_exec}/qarn_dummy_search.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.utils.lithops_helper
              src/velora_ts_libs/deps/qarn/pipeline/utils/lithops_helper.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types.evolutionary_model_selection
              ${_exec}/evolutionary_model_selection.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types.bayesian_model_selection
              ${_exec}/bayesian_model_selection.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types.hyperband_model_selection
              ${_exec}/hyperband_model_selection.cpp)
velora_module(velora_ts_libs.deps.qarn.pipeline.execution_types.rbfopt_model_selection
              ${_exec}/rbfopt_model_selection.cpp)
