// Transformer blocks of the block library.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.transformers.window_transformers",
                  {"Flatten", "DataStationarizer", "TSMinMaxScaler"});
}
