// Look-back utilities of the time-series pipelines.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    // The rows a look-back specification needs: one function for the whole package.
    m.import_from("velora_ts_libs.qarn.estimators.utils.time_series", {"get_max_lookback"});
}
