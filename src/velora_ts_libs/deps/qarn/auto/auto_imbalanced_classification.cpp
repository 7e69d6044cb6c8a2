// Automatic classification for imbalanced classes: the automatic classifier over
// the imbalanced-classification search graph (resampling classifiers), scored by
// balanced accuracy unless told otherwise.
#include "support/velora.h"

using namespace velora;

static nb::object initialize_default_stages(nb::object) {
    return import_name("velora_ts_libs.deps.qarn.utils.classification_dag", "auto_imbalanced_classification_dag");
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.qarn.auto.auto_classification", {"AutoClassification"});

    Class(m, "AutoImbalancedClassification", {global("AutoClassification")},
          "Automatic classification for imbalanced classes.\n\n"
          "As AutoClassification, with two defaults of its own: stages None searches the\n"
          "imbalanced-classification search graph (classifiers trained on under-sampled data), and\n"
          "scoring None scores by balanced accuracy.")
        .attr("_default_scoring", nb::str("balanced_accuracy"))
        .def("_initialize_default_stages", initialize_default_stages, {"self"},
             "The default stage graph: the imbalanced-classification search graph.")
        .finish();
}
