# Statistical forecaster and the platform modules it imports.
velora_module(velora_ts_libs.utils.pelmora src/velora_ts_libs/utils/pelmora.cpp)
velora_module(velora_ts_libs.utils.score src/velora_ts_libs/utils/score.cpp)
velora_module(velora_ts_libs.utils.imputer_helper src/velora_ts_libs/utils/imputer_helper.cpp)
velora_module(velora_ts_libs.pelmora.pelmora_forecasters src/velora_ts_libs/pelmora/pelmora_forecasters.cpp)
