// Constants shared by the anomaly estimators: run modes and the synthetic
// anomalies that cross-validation plants by default.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.set("RUNMODE_TEST", nb::str("test"));
    m.set("RUNMODE_INTEGRATION", nb::str("integration"));
    // (fold type, anomaly type) pairs that the anomaly cross-validation can plant.
    const char* rows[][2] = {
        {"Point", "LocalizedExtreme"}, {"Segment", "LevelShift"}, {"Segment", "Variance"}, {"Segment", "Trend"}};
    nb::list synthesized;
    for (auto& row : rows) {
        nb::dict entry;
        entry["pattern"] = row[0];
        entry["type"] = row[1];
        synthesized.append(entry);
    }
    m.set("SYNTHESIZED_ANOMALY", synthesized);
}
