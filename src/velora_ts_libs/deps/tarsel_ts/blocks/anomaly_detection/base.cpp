// Bases of the anomaly-detection blocks: fitting and scoring through the wrapped detector.
#include "support/velora.h"

using namespace velora;

// Forwards fitting and scoring to the detector a block holds. Both mixins go through
// `_call_wrapped`, which converts X before calling the detector's method of the given name. They
// share the four scoring methods added by add_scoring, and the qarn mixin also gets this fit,
// which drops the detector's return value and hands back the block.
static nb::object detector_fit(nb::object self, nb::object X, nb::tuple args, nb::dict kwargs) {
    self.attr("_call_wrapped")("fit", X, *args, **kwargs);
    return self;
}

template <const char* Method> nb::object delegate(nb::object self, nb::object X, nb::dict kwargs) {
    return self.attr("_call_wrapped")(Method, X, **kwargs);
}

// A string literal cannot be a template argument, so each name is an array with static storage.
static constexpr char kPredict[] = "predict", kAnomalyScore[] = "anomaly_score",
                      kDecisionFunction[] = "decision_function", kScoreSamples[] = "score_samples";

static void add_scoring(Class& c) {
    c.def("predict", delegate<kPredict>, {"self", "X", varkw("kwargs")},
          "Labels of the wrapped detector: 1 normal, -1 anomalous.")
        .def("anomaly_score", delegate<kAnomalyScore>, {"self", "X", varkw("kwargs")},
             "Anomaly scores of the wrapped detector (higher is more anomalous).")
        .def("decision_function", delegate<kDecisionFunction>, {"self", "X", varkw("kwargs")},
             "The wrapped detector's decision function.")
        .def("score_samples", delegate<kScoreSamples>, {"self", "X", varkw("kwargs")},
             "The wrapped detector's sample scores.");
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.sklearn_mixins", {"WrappedModelBase"});
    Class qarn(m, "QARNAnomalyDetectorMixin", {global("WrappedModelBase")},
               "Block over a qarn anomaly detector: `fit(X, *args)` fits the wrapped detector with the\n"
               "arguments given (some qarn detectors take the data alone) and returns the block.");
    qarn.def("fit", detector_fit, {"self", "X", varargs("args"), varkw("kwargs")},
             "Fit the wrapped detector on the converted X and the further arguments; returns self.");
    add_scoring(qarn);
    qarn.finish();
    // Neither this mixin nor WrappedModelBase defines fit, so a block built on it takes fit from
    // another base or its own class.
    Class sk(m, "SKLearnAnomalyDetectorMixin", {global("WrappedModelBase")},
             "Block over a scikit-learn-style anomaly detector: scoring and labelling.");
    add_scoring(sk);
    sk.finish();
}
