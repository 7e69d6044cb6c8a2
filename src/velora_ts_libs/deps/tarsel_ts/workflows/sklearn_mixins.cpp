// Workflows: blocks whose wrapped estimator is a whole pipeline of steps.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.sklearn_mixins",
                  {"SKLearnEstimatorMixin", "SKLearnPredictorMixin"});
    Class(m, "SKLearnWorkflowMixin", {global("SKLearnEstimatorMixin"), global("SKLearnPredictorMixin")},
          "Workflow over a scikit-learn-style pipeline: construction, fitting and prediction.")
        .finish();
}
