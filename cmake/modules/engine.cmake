# Time-series engine (forecasting models, season selector), forecast utilities, period detection.
velora_module(velora_ts_libs.deps.qivo src/velora_ts_libs/deps/qivo/__init__.cpp PACKAGE)
velora_module(velora_ts_libs.deps.qivo.forecasters src/velora_ts_libs/deps/qivo/forecasters.cpp KERNELS engine)
