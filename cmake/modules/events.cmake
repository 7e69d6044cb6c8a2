# The engine's data structures and matrix profiles, the matrix-profile front end, the
# event-data input adapters, the alert encoder and the alert feature tools.
set(_qivo src/velora_ts_libs/deps/qivo)
set(_ds ${_qivo}/data_structures)
set(_cm ${_qivo}/ml/causal_modeling)
set(_ia ${_cm}/examples/public_cloud_IA_pipeline)
set(_ia_mod velora_ts_libs.deps.qivo.ml.causal_modeling.examples.public_cloud_IA_pipeline)

velora_module(velora_ts_libs.deps.qivo.data_structures ${_ds}/__init__.cpp PACKAGE)
velora_module(velora_ts_libs.deps.qivo.data_structures.context ${_ds}/context.cpp)
velora_module(velora_ts_libs.deps.qivo.data_structures.java_bridge ${_ds}/java_bridge.cpp)
velora_module(velora_ts_libs.deps.qivo.data_structures.time_series.TimeSeries ${_ds}/time_series/TimeSeries.cpp)
velora_module(velora_ts_libs.deps.qivo.matrix_profile ${_qivo}/matrix_profile.cpp KERNELS mprofile)
velora_module(velora_ts_libs.deps.qivo.ml.causal_modeling.util ${_cm}/util.cpp)
velora_module(velora_ts_libs.deps.qivo.ml.matrix_profiles ${_qivo}/ml/matrix_profiles.cpp)
velora_module(velora_ts_libs.deps.qivo.ml.causal_modeling.algorithms.csd_input_adapters
              ${_cm}/algorithms/csd_input_adapters.cpp KERNELS events)
velora_module(${_ia_mod}.app_adapter_ferrow_features ${_ia}/app_adapter_ferrow_features.cpp)
# An untrained English punkt_tab model for nltk's tokeniser, used where none is installed.
install(DIRECTORY ${_ia}/nltk_data DESTINATION velora_ts_libs/deps/qivo/ml/causal_modeling/examples/public_cloud_IA_pipeline)
velora_module(${_ia_mod}.ferrow_features_cli_runner ${_ia}/ferrow_features_cli_runner.cpp)
velora_module(${_ia_mod}.merge_feature_files_cli_runner ${_ia}/merge_feature_files_cli_runner.cpp)
velora_module(${_ia_mod}.common_stuff ${_ia}/common_stuff.cpp)
