# Time-series engine (forecasting models, season selector), forecast utilities, period detection.
# The automatic model fits its members on threads of their own.
find_package(Threads REQUIRED)
target_link_libraries(velora_kernels_engine PUBLIC Threads::Threads)
velora_module(velora_ts_libs.deps.qivo src/velora_ts_libs/deps/qivo/__init__.cpp PACKAGE)
velora_module(velora_ts_libs.deps.qivo.forecasters src/velora_ts_libs/deps/qivo/forecasters.cpp KERNELS engine)
velora_module(velora_ts_libs.pelmora.pelmora_utils src/velora_ts_libs/pelmora/pelmora_utils.cpp)
velora_module(velora_ts_libs.qarn.estimators.time_series.models.period_detection src/velora_ts_libs/qarn/estimators/time_series/models/period_detection.cpp KERNELS engine)
