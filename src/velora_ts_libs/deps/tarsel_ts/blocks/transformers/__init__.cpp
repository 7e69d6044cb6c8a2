// Transformer blocks of the block library: the steps of the windowed anomaly pipelines
// (the window flattener, the stationarity step and the min-max scaler of qarn), which take
// the pipeline's column and window settings.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.qarn.preprocessing.ts_transformer", {"Flatten"});
    m.import_from("velora_ts_libs.deps.qarn.preprocessing.transformer", {"DataStationarizer", "TSMinMaxScaler"});
}
