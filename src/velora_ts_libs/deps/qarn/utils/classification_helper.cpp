// The classifier factory: an automatic classifier, plain or for imbalanced
// classes, with the matching default search graph when no stages are given.
#include "support/velora.h"

using namespace velora;

// Chooses one of two classifier classes by mode and calls it with the caller's keyword arguments,
// so the result is still unfitted. The mode is compared with the strings "1" and "2", so any value
// equal to neither raises NotImplementedError before the arguments are looked at. Arguments other
// than stages pass through untouched.
static nb::object prepare_classifier(nb::object mode, nb::dict params) {
    bool plain = eq(mode, nb::str("1"));
    if (!plain && !eq(mode, nb::str("2"))) raise(PyExc_NotImplementedError, "multi-class prediction is not supported");
    nb::object stages = params.contains("stages") ? nb::object(params["stages"]) : nb::none();
    // Absent and None are treated alike, while an empty list is kept as the caller's choice. The
    // graph is the imported object itself, not one built for this call.
    if (eq(stages, none()))
        params["stages"] = global(plain ? "auto_classification_dag" : "auto_imbalanced_classification_dag");
    return global(plain ? "AutoClassification" : "AutoImbalancedClassification")(**params);
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.qarn.auto.auto_classification", {"AutoClassification"});
    m.import_from("velora_ts_libs.deps.qarn.auto.auto_imbalanced_classification", {"AutoImbalancedClassification"});
    m.import_from("velora_ts_libs.deps.qarn.utils.classification_dag",
                  {"auto_classification_dag", "auto_imbalanced_classification_dag"});
    m.def("prepare_classifier", prepare_classifier, {arg("mode") = "1", varkw("params")},
          "An unfitted automatic classifier: AutoClassification for mode \"1\",\n"
          "AutoImbalancedClassification for mode \"2\", built with the keyword arguments given; without\n"
          "stages (or with stages None) it searches the matching default search graph.");
}
