# The forecaster pipeline and the qarn modules it imports: step kinds (scalers,
# column and window transformers), the state-space marker, look-back utilities.
set(_qarn src/velora_ts_libs/deps/qarn)
velora_module(velora_ts_libs.deps.qarn.utils.time_series_utils ${_qarn}/utils/time_series_utils.cpp)
velora_module(velora_ts_libs.deps.qarn.time_series.models.base ${_qarn}/time_series/models/base.cpp)
velora_module(velora_ts_libs.deps.qarn.preprocessing.transformer ${_qarn}/preprocessing/transformer.cpp)
velora_module(velora_ts_libs.deps.qarn.preprocessing.ts_column_transformer ${_qarn}/preprocessing/ts_column_transformer.cpp)
velora_module(velora_ts_libs.deps.qarn.preprocessing.ts_transformer ${_qarn}/preprocessing/ts_transformer.cpp)
velora_module(velora_ts_libs.deps.qarn.time_series.pipeline ${_qarn}/time_series/pipeline/__init__.cpp PACKAGE)
velora_module(velora_ts_libs.deps.qarn.time_series.pipeline._forecaster ${_qarn}/time_series/pipeline/_forecaster.cpp)
