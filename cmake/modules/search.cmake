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
