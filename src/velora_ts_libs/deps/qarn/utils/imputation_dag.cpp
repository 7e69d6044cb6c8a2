// The search graph of interpolation imputers: one stage of seven imputers, so that
// every path of a search is one imputer.
#include "support/velora.h"

using namespace velora;

namespace {

// Turns a fixed table of step names and class names into a search graph by looking up each class
// among the module's imports and constructing it. A class name must therefore also be in the
// import list of the module block, or the lookup has nothing to find. The table holds text only,
// and the imputers are created on each call.
struct Row {
    const char* name;
    const char* cls;
};

// The order here is the order in the stage. The step names are passed on exactly as spelled,
// including the capital letter in "splineImputer", so code that addresses a step by name must use
// the same spelling.
const Row kImputers[] = {{"akimaimputer", "AkimaImputer"},   {"barycentricimputer", "BaryCentricImputer"},
                         {"cubicimputer", "CubicImputer"},   {"quadraticimputer", "QuadraticImputer"},
                         {"linearimputer", "LinearImputer"}, {"polynomialimputer", "PolynomialImputer"},
                         {"splineImputer", "SplineImputer"}};

}  // namespace

static nb::object get_timeseries_imputers_dag() {
    nb::list stage;
    // Each class is called without arguments, so the imputers have their default settings, and two
    // graphs share no fitted state.
    for (const Row& row : kImputers) stage.append(nb::make_tuple(nb::str(row.name), global(row.cls)()));
    nb::list stages;
    // The outer list is needed although there is one stage: the result has the form [[(name,
    // imputer), ...]], a list of stages that each list their alternatives.
    stages.append(stage);
    return stages;
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.qarn.imputation.interpolators",
                  {"AkimaImputer", "BaryCentricImputer", "CubicImputer", "QuadraticImputer", "LinearImputer",
                   "PolynomialImputer", "SplineImputer"});
    m.def("get_timeseries_imputers_dag", get_timeseries_imputers_dag, {},
          "One stage of seven new interpolation imputers: akima, barycentric, cubic, quadratic, linear,\n"
          "polynomial and spline.\n\n"
          "Imputers have no score method and no predict, so a search over this graph needs a scorer:\n"
          "a callable scorer(pipeline, X, y) that returns a number, higher is better, given with\n"
          "QARNPipeline.set_scoring. It is called on the test rows of every fold; it hides cells of\n"
          "them itself and compares the imputed values with the hidden ones, e.g.::\n\n"
          "    def neg_rmse(pipeline, X, y=None):\n"
          "        X = np.asarray(X, dtype=float)\n"
          "        hidden = np.zeros(X.shape, dtype=bool)\n"
          "        hidden[1:-1:4] = True                      # every fourth inner row\n"
          "        masked = np.where(hidden, np.nan, X)\n"
          "        filled = pipeline.transform(masked)\n"
          "        return -np.sqrt(np.mean((filled[hidden] - X[hidden]) ** 2))\n\n"
          "    search = QARNPipeline()\n"
          "    search.set_stages(get_timeseries_imputers_dag())\n"
          "    search.set_scoring(neg_rmse)\n"
          "    search.set_cross_validation(KFold(3))\n"
          "    search.execute(X, n_jobs=1)\n\n"
          "The imputation cross-validation of velora_ts_libs.deps.qarn.imputation.pipeline_utils\n"
          "(cross_validate_impute with its masking splitters) scores one imputer the same way.");
}
