// The product's base pipeline class: a scikit-learn Pipeline under the product's name.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import_from("sklearn.pipeline", {"Pipeline"});
    Class(m, "VeloraTSPipeline", {global("Pipeline")},
          "A scikit-learn Pipeline of the product: steps of (name, estimator) pairs, the\n"
          "transformers applied in order and the last step predicting.")
        .finish();
}
