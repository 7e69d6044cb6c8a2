// The engine's scikit-learn-style forecaster: one engine forecasting model per target column.
#include "support/velora.h"

using namespace velora;

// Republishes the imported forecaster as a subclass that adds only its own docstring, so its
// behaviour is inherited from the base class.
VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.pelmora.pelmora_forecasters", {"PelMoraForecaster"});
    // Keeps the base reachable under a second name, since the class defined next takes the name
    // PelMoraForecaster.
    m.set("_PelMoraForecaster", global("PelMoraForecaster"));
    Class(m, "PelMoraForecaster", {global("_PelMoraForecaster")},
          "Forecaster over the time-series engine's models (Holt-Winters, ARIMA, ARMA, BATS, automatic\n"
          "choice and the exogenous variants), one per target column, in the scikit-learn protocol.\n"
          "`algorithm` names the model; `ts_icol_loc`, `target_column_indices` and\n"
          "`feature_column_indices` choose the time, target and exogenous columns.")
        .finish();
}
