// Bases of the time-series models.
#include "support/velora.h"

using namespace velora;

// Registers a BaseEstimator subclass that adds no methods or parameters of its own, so deriving
// from it only marks a model for type checks.
VELORA_MODULE(m) {
    m.import_from("sklearn.base", {"BaseEstimator"});

    Class(m, "StateSpaceEstimator", {global("BaseEstimator")},
          "Marker base of the models that forecast from their own state.\n\n"
          "A forecaster pipeline whose final estimator is a StateSpaceEstimator needs no look-back\n"
          "window, keeps no look-back history and calls predict(Xt, prediction_type=...) on it.")
        .finish();
}
