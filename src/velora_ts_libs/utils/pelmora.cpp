// Names of the statistical forecasting algorithms, shared by the forecaster and
// the code that builds forecaster presets.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    Class(m, "Forecasters", {},
          "Algorithm names understood by the statistical forecaster.\n\n"
          "hw : Holt-Winters (additive or multiplicative by algorithm_type)\n"
          "arima, arma : autoregressive moving-average models\n"
          "bats : BATS exponential smoothing with Box-Cox and ARMA errors\n"
          "autoforecaster : automatic choice among the engine's models\n"
          "arimax, arimax_palr, arimax_rsar, arimax_rar, arimax_dmlr : models with exogenous columns")
        .attr("hw", nb::str("hw"))
        .attr("arima", nb::str("arima"))
        .attr("arma", nb::str("arma"))
        .attr("bats", nb::str("bats"))
        .attr("autoforecaster", nb::str("autoforecaster"))
        .attr("arimax", nb::str("arimax"))
        .attr("arimax_palr", nb::str("arimax_palr"))
        .attr("arimax_rsar", nb::str("arimax_rsar"))
        .attr("arimax_rar", nb::str("arimax_rar"))
        .attr("arimax_dmlr", nb::str("arimax_dmlr"))
        .finish();
}
