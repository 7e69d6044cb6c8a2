// Base of the relationship anomaly estimators built from blocks: windowed anomaly
// estimators whose model learns how the variables relate, usually row by row (no look-back).
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.anomaly_detection.estimators.tarsel_ts.window_ad._base", {"Base"});
    m.set("_WindowBase", global("Base"));
    Class(m, "Base", {global("_WindowBase")},
          "Relationship anomaly estimator over blocks: the windowed estimator's fitting and scoring,\n"
          "usually with no look-back (lookback_win None: every row is scored on its own).")
        .finish();
}
