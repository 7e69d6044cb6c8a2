// Bases of the anomaly-detection workflows.
#include "support/velora.h"

using namespace velora;

// Gives anomaly workflows their fitting and scoring methods, each of which passes its arguments to
// the instance's `_call_wrapped` along with the name of the method to run. Fitting drops the
// result and returns self, so that calls can be chained, while the scoring methods return whatever
// comes back. No state is kept here, and the instance has to provide `_call_wrapped`.
static nb::object workflow_fit(nb::object self, nb::object X, nb::object y, nb::dict kwargs) {
    self.attr("_call_wrapped")("fit", X, y, **kwargs);
    return self;
}

static nb::object workflow_anomaly_score(nb::object self, nb::object X, nb::object y, nb::dict kwargs) {
    // Without a y the argument is left out altogether, so `_call_wrapped` gets X as its only input
    // instead of X and a None.
    if (y.is_none()) return self.attr("_call_wrapped")("anomaly_score", X, **kwargs);
    return self.attr("_call_wrapped")("anomaly_score", X, y, **kwargs);
}

static nb::object workflow_decision_function(nb::object self, nb::object X, nb::dict kwargs) {
    return self.attr("_call_wrapped")("decision_function", X, **kwargs);
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.sklearn_mixins", {"WrappedModelBase"});
    m.import_from("velora_ts_libs.deps.tarsel_ts.workflows.sklearn_mixins", {"SKLearnWorkflowMixin"});
    Class(m, "QARNAnomalyMixin", {global("WrappedModelBase")},
          "Workflow over a qarn windowed anomaly pipeline: fitting and scoring.")
        .def("fit", workflow_fit, {"self", "X", arg("y") = none(), varkw("kwargs")},
             "Fit the wrapped pipeline on the converted X and y; returns self.")
        .def("anomaly_score", workflow_anomaly_score, {"self", "X", arg("y") = none(), varkw("kwargs")},
             "Anomaly scores of the rows of X (higher is more anomalous).")
        .finish();
    Class(m, "SKLearnAnomalyDetectorWorkflowMixin", {global("SKLearnWorkflowMixin")},
          "Workflow over a scikit-learn-style anomaly pipeline.")
        .def("decision_function", workflow_decision_function, {"self", "X", varkw("kwargs")},
             "The wrapped pipeline's decision function.")
        .finish();
}
