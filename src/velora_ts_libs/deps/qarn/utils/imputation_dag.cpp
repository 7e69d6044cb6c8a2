// The search graph of interpolation imputers: one stage of seven imputers, so that
// every path of a search is one imputer.
#include "support/velora.h"

using namespace velora;

namespace {

struct Row {
    const char *name;
    const char *cls;
};

const Row kImputers[] = {{"akimaimputer", "AkimaImputer"},         {"barycentricimputer", "BaryCentricImputer"},
                         {"cubicimputer", "CubicImputer"},         {"quadraticimputer", "QuadraticImputer"},
                         {"linearimputer", "LinearImputer"},       {"polynomialimputer", "PolynomialImputer"},
                         {"splineImputer", "SplineImputer"}};

}  // namespace

static nb::object get_timeseries_imputers_dag() {
    nb::list stage;
    for (const Row &row : kImputers)
        stage.append(nb::make_tuple(nb::str(row.name), global(row.cls)()));
    nb::list stages;
    stages.append(stage);
    return stages;
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.qarn.imputation.interpolators",
                  {"AkimaImputer", "BaryCentricImputer", "CubicImputer", "QuadraticImputer", "LinearImputer",
                   "PolynomialImputer", "SplineImputer"});
    m.def("get_timeseries_imputers_dag", get_timeseries_imputers_dag, {},
          "One stage of seven new interpolation imputers: akima, barycentric, cubic, quadratic, linear,\n"
          "polynomial and spline.");
}
