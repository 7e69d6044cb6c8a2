// Names of the statistical forecasting algorithms, shared by the forecaster and
// the code that builds forecaster presets.
#include "kernels/engine/forecaster_algorithms.hpp"
#include "support/velora.h"

#include <string>

using namespace velora;
using velora::engine::kForecasterAlgorithms;

VELORA_MODULE(m) {
    static std::string doc = "Algorithm names understood by the statistical forecaster.\n";
    for (const auto& a : kForecasterAlgorithms)
        if (a.doc) doc += std::string("\n") + a.doc;
    Class forecasters(m, "Forecasters", {}, doc.c_str());
    for (const auto& a : kForecasterAlgorithms) forecasters.attr(a.name, nb::str(a.name));
    forecasters.finish();
}
