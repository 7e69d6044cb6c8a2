// The interpolation imputers under the path the search graphs import them by.
#include "support/velora.h"

using namespace velora;

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.qarn.imputers.interpolators",
                  {"PreMLImputer", "PolynomialImputer", "SplineImputer", "CubicImputer", "QuadraticImputer",
                   "AkimaImputer", "LinearImputer", "BaryCentricImputer"});
}
