# The time-series block library: mixins and bases, the block, workflow and
# cross-validator wrappers (one template, one table), the Spark mixins.
set(_ts src/velora_ts_libs/deps/tarsel_ts)
set(_tsm velora_ts_libs.deps.tarsel_ts)
velora_module(${_tsm}.data_model ${_ts}/data_model/__init__.cpp PACKAGE)
velora_module(${_tsm}.data_model.conversions ${_ts}/data_model/conversions.cpp)
velora_module(${_tsm}.blocks.sklearn_mixins ${_ts}/blocks/sklearn_mixins.cpp)
velora_module(${_tsm}.blocks.anomaly_detection.base ${_ts}/blocks/anomaly_detection/base.cpp)
velora_module(${_tsm}.blocks.forecasting.base ${_ts}/blocks/forecasting/base.cpp)
velora_module(${_tsm}.blocks.transformers ${_ts}/blocks/transformers/__init__.cpp PACKAGE)
velora_module(${_tsm}.blocks.transformers.window_transformers ${_ts}/blocks/transformers/window_transformers.cpp)
velora_module(${_tsm}.blocks.transformers.qivo_transform_base ${_ts}/blocks/transformers/qivo_transform_base.cpp)
velora_module(${_tsm}.workflows.sklearn_mixins ${_ts}/workflows/sklearn_mixins.cpp)
velora_module(${_tsm}.workflows.anomaly_detection.base ${_ts}/workflows/anomaly_detection/base.cpp)
velora_module(${_tsm}.toolkit.model_selection.base ${_ts}/toolkit/model_selection/base.cpp)

# The wrapper modules: every row of wrappers.inc, built from wrapper_module.cpp.
file(STRINGS ${_ts}/wrappers.inc _wrapper_lines REGEX "^    {TS \"[a-z_.]+\"")
foreach(_line IN LISTS _wrapper_lines)
  string(REGEX REPLACE "^    {TS \"([a-z_.]+)\".*" "\\1" _rel "${_line}")
  velora_module(${_tsm}.${_rel} ${_ts}/wrapper_module.cpp)
endforeach()

# Engine side: the regression segmenter.
velora_module(velora_ts_libs.deps.qivo.functions src/velora_ts_libs/deps/qivo/functions/__init__.cpp PACKAGE)
velora_module(velora_ts_libs.deps.qivo.functions.segmenters src/velora_ts_libs/deps/qivo/functions/segmenters.cpp
              KERNELS segmenters)
