// The default search graphs of forecasting: stage lists of series transforms,
// window steps and regressors (machine-learning graphs), of statistical models,
// and a one-path debugging graph. xgboost and lightgbm are optional: their
// absence is logged once at load and their candidates are left out.
#include "support/velora.h"

#include <cstring>
#include <vector>

using namespace velora;
using namespace nb::literals;

namespace {

enum class Seed { None, Module, Zero };  // no random_state, RANDOM_STATE, or 0

// One candidate of a stage: the name it carries in the graph and the name of its Python class.
// Only text is stored, so the tables exist before any Python class is imported. A row without a
// third entry gets Seed::None, which suits classes whose constructor takes no random_state.
struct Row {
    const char* name;
    const char* cls;
    Seed seed = Seed::None;
};

// Series transforms (the skip candidate opens the extended and benchmarked graphs).
const Row kSkip = {"SkipTransformer", "NoOp"};
const Row kTransforms[] = {{"Log", "Log"},
                           {"Reciprocal", "Reciprocal"},
                           {"Anscombe", "Anscombe"},
                           {"Sqrt", "Sqrt"},
                           {"Fisher", "Fisher"},
                           {"MeanDivision", "MeanDivision"},
                           {"MeanSubtraction", "MeanSubtraction"},
                           {"MeanDivisionLog", "MeanDivisionLog"},
                           {"MeanSubtractionLog", "MeanSubtractionLog"}};
// The rows of kTransforms without Anscombe, Fisher and MeanSubtractionLog.
const Row kBenchmarkedTransforms[] = {{"Log", "Log"},
                                      {"Reciprocal", "Reciprocal"},
                                      {"Sqrt", "Sqrt"},
                                      {"MeanDivision", "MeanDivision"},
                                      {"MeanSubtraction", "MeanSubtraction"},
                                      {"MeanDivisionLog", "MeanDivisionLog"}};

// Window steps.
const Row kFeatureWindows[] = {{"Flatten", "Flatten"},
                               {"WaveletFeatures", "WaveletFeatures"},
                               {"FFTFeatures", "FFTFeatures"},
                               {"SummaryStatistics", "SummaryStatistics"},
                               {"AdvancedSummaryStatistics", "AdvancedSummaryStatistics"},
                               {"HigherOrderStatistics", "HigherOrderStatistics"}};
// Shared by the extended, benchmarked and fast graphs, so a row added here grows all three: the
// fast graph, for example, would go from 5 x 6 = 30 to 6 x 6 = 36 paths.
const Row kFlatWindows[] = {{"Flatten", "Flatten"},
                            {"NormalizedFlatten", "NormalizedFlatten"},
                            {"DifferenceFlatten", "DifferenceFlatten"},
                            {"DifferenceNormalizedFlatten", "DifferenceNormalizedFlatten"},
                            {"LocalizedFlatten", "LocalizedFlatten"}};

// Regressors.
const Row kMLModels[] = {{"LinearRegression", "LinearRegression"},
                         {"DecisionTreeRegressor", "DecisionTreeRegressor", Seed::Module}};
const Row kExtendedModels[] = {{"LinearRegression", "LinearRegression"},
                               {"DecisionTreeRegressor", "DecisionTreeRegressor", Seed::Module},
                               {"MLPRegressor", "MLPRegressor", Seed::Module},
                               {"LinearSVR", "LinearSVR", Seed::Module},
                               {"HuberRegressor", "HuberRegressor"},
                               {"RandomForestRegressor", "RandomForestRegressor", Seed::Module},
                               {"GradientBoostingRegressor", "GradientBoostingRegressor", Seed::Module}};
// Seed::Zero keeps these regressors at random_state 0, so changing RANDOM_STATE does not alter the
// benchmarked graph.
const Row kBenchmarkedModels[] = {{"LinearRegression", "LinearRegression"},
                                  {"LinearSVR", "LinearSVR", Seed::Zero},
                                  {"HuberRegressor", "HuberRegressor"},
                                  {"RandomForestRegressor", "RandomForestRegressor", Seed::Zero}};
// The rows of kExtendedModels without RandomForestRegressor.
const Row kFastModels[] = {{"LinearRegression", "LinearRegression"},
                           {"DecisionTreeRegressor", "DecisionTreeRegressor", Seed::Module},
                           {"MLPRegressor", "MLPRegressor", Seed::Module},
                           {"LinearSVR", "LinearSVR", Seed::Module},
                           {"HuberRegressor", "HuberRegressor"},
                           {"GradientBoostingRegressor", "GradientBoostingRegressor", Seed::Module}};

// Statistical models.
const Row kStats[] = {{"ARIMAModel", "ARIMAModel"}, {"SARIMAModel", "SARIMAModel"}, {"T2RForecaster", "T2RForecaster"}};
// get_debugging_dag takes its model from this table by position, so ZeroModel has to remain the
// third row.
const Row kMultiOutputStats[] = {
    {"MeanModel", "MeanModel"}, {"MT2RForecaster", "MT2RForecaster"}, {"ZeroModel", "ZeroModel"}};

/// A new estimator of the row's class, looked up in the module now.
nb::object build(const Row& row) {
    // The class is found by name at run time, so a misspelt or unimported name shows up only when
    // a graph is built, not when the code is compiled.
    nb::object cls = global(row.cls);
    switch (row.seed) {
        case Seed::None:
            return cls();
        case Seed::Module:
            return cls("random_state"_a = global("RANDOM_STATE"));
        case Seed::Zero:
            return cls("random_state"_a = 0);
    }
    // The switch covers every Seed value, so this line only gives the function a return on the
    // path after it.
    return cls();
}

// The pair of name and estimator that makes up one entry of a stage. Each call builds a new
// estimator, so two graphs made from the same table share no objects.
nb::object candidate(const Row& row) {
    return nb::make_tuple(nb::str(row.name), build(row));
}

// Turns a table into a stage, keeping the row order. The array length N is deduced from the table,
// so adding a row needs no change elsewhere. With skip_first the "do nothing" candidate comes
// first: kTransforms then gives 1 + 9 = 10 entries.
template <std::size_t N> nb::list stage(const Row (&rows)[N], bool skip_first = false) {
    nb::list out;
    if (skip_first) out.append(candidate(kSkip));
    for (const Row& row : rows) out.append(candidate(row));
    return out;
}

// Collects stages into a graph. The fold over the comma operator appends from left to right, so
// the argument order is the order of the steps: transform, window, then regressor.
template <class... S> nb::list stages(S... s) {
    nb::list out;
    (out.append(s), ...);
    return out;
}

}  // namespace

// The path count is the product of the stage sizes: 9 transforms x 6 window steps x 2 regressors.
static nb::object get_ML_forcaster_dag() {
    nb::list function_transformers = stage(kTransforms);
    nb::list data_transformers = stage(kFeatureWindows);
    nb::list models = stage(kMLModels);
    return stages(function_transformers, data_transformers, models);
}

// The stages hold 10, 5 and 7 candidates, which gives 350 paths. Each optional library adds one
// regressor and so 10 x 5 = 50 paths.
static nb::object get_extended_ML_forcaster_dag() {
    nb::list function_transformers = stage(kTransforms, true);
    nb::list data_transformers = stage(kFlatWindows);
    nb::list models = stage(kExtendedModels);
    // The flag must be tested first: XGBRegressor is bound in the module only if its import
    // worked. The same holds for lgb below.
    if (truthy(global("xgboost_installed")))
        models.append(nb::make_tuple(nb::str("xgboost"), global("XGBRegressor")()));
    if (truthy(global("lgbm_installed")))
        models.append(nb::make_tuple(nb::str("lightGBM"),
                                     global("lgb").attr("LGBMRegressor")("random_state"_a = global("RANDOM_STATE"))));
    return stages(function_transformers, data_transformers, models);
}

// The sizes are 7, 5 and 4 in both forms, because the wrapper replaces each regressor one for one
// and adds no candidates.
static nb::object get_benchmarked_ML_forcaster_dag(nb::object multi_output) {
    nb::list function_transformers = stage(kBenchmarkedTransforms, true);
    nb::list data_transformers = stage(kFlatWindows);
    nb::list models;
    // MultiOutputRegressor fits a separate copy of its regressor for each target column, which
    // lets single-target models predict several steps. The row name stays outside the wrapper, so
    // a path has the same step names in both forms.
    if (truthy(multi_output)) {
        for (const Row& row : kBenchmarkedModels)
            models.append(nb::make_tuple(nb::str(row.name), global("MultiOutputRegressor")(build(row))));
    } else {
        models = stage(kBenchmarkedModels);
    }
    return stages(function_transformers, data_transformers, models);
}

// This graph has two stages only: the series goes to the window step without a transform or a skip
// candidate before it.
static nb::object get_fast_ML_forecaster_dag() {
    nb::list data_transformers = stage(kFlatWindows);
    nb::list models = stage(kFastModels);
    return stages(data_transformers, models);
}

// The graph is still a list of stages, here with a single one, so each of the three models forms a
// path of its own.
static nb::object get_stats_forcaster_dag(nb::object multi_output) {
    nb::list stats_dag = truthy(multi_output) ? stage(kMultiOutputStats) : stage(kStats);
    return stages(stats_dag);
}

static nb::object get_debugging_dag() {
    nb::list zero;
    // Index 2 is ZeroModel; reordering kMultiOutputStats would silently change the debugging
    // graph.
    zero.append(candidate(kMultiOutputStats[2]));
    return stages(zero);
}

/// `from <module> import <name>` (or `import <module>` as <name>) at load; any
/// failure is logged once and leaves the flag False.
static void optional_import(Module& m, const char* flag, const char* module, const char* name, const char* bind_as,
                            const char* message) {
    // Set before the import is tried, so the flag exists even after a failure and the graph
    // functions can read it without a check.
    m.set(flag, nb::bool_(false));
    try {
        // With a name, that member of the module is bound; with a null name, the module itself is.
        // This is how lightgbm becomes "lgb" and its regressor is reached as lgb.LGBMRegressor.
        nb::object value = name ? import_name(module, name) : nb::object(nb::module_::import_(module));
        m.set(bind_as, value);
        // Set last, so a true flag means that the name has been bound.
        m.set(flag, nb::bool_(true));
    } catch (nb::python_error& e) {
        // Errors that is_exception does not accept are passed on and end the load instead of being
        // logged as a missing library.
        if (!is_exception(e)) throw;
        global("LOGGER").attr("error")(message);
    }
}

// The order matters: the logger comes before the optional imports, which may log, and the classes,
// flags, RANDOM_STATE and functions all come before the graphs at the end, which use them.
VELORA_MODULE(m) {
    m.import_from("sklearn.tree", {"DecisionTreeRegressor"});
    m.import_from("sklearn.ensemble", {"RandomForestRegressor", "GradientBoostingRegressor"});
    m.import_from("sklearn.linear_model", {"LinearRegression", "HuberRegressor"});
    m.import_from("sklearn.svm", {"LinearSVR"});
    m.import_from("sklearn.neural_network", {"MLPRegressor"});
    m.import_from("sklearn.multioutput", {"MultiOutputRegressor"});
    m.import("logging");
    m.import_from("velora_ts_libs.deps.qarn.utils.no_op", {"NoOp"});
    m.set("LOGGER", global("logging").attr("getLogger")(m.name()));

    optional_import(m, "xgboost_installed", "xgboost", "XGBRegressor", "XGBRegressor",
                    "ImportError in timeseries_pred_dag : xgboost is not installed ");
    optional_import(m, "lgbm_installed", "lightgbm", nullptr, "lgb",
                    "ImportError in timeseries_pred_dag : lightgbm is not installed ");

    m.import_from("velora_ts_libs.deps.qarn.preprocessing.transformer",
                  {"Anscombe", "Fisher", "Log", "MeanDivision", "MeanDivisionLog", "MeanSubtraction",
                   "MeanSubtractionLog", "Reciprocal", "Sqrt", "TSMinMaxScaler", "MinMaxXYScaler"});
    m.import_from("velora_ts_libs.deps.qarn.preprocessing.ts_transformer",
                  {"AdvancedSummaryStatistics", "FFTFeatures", "Flatten", "HigherOrderStatistics", "SummaryStatistics",
                   "TimeTensorTransformer", "WaveletFeatures", "NormalizedFlatten", "DifferenceFlatten",
                   "DifferenceNormalizedFlatten", "LocalizedFlatten"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.models.arima", {"ARIMAModel"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.models.mean", {"MeanModel"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.models.MT2RForecaster", {"MT2RForecaster"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.models.sarima", {"SARIMAModel"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.models.T2RForecaster", {"T2RForecaster"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.models.zero", {"ZeroModel"});

    // Read each time a seeded estimator is built. Changing it after load affects graphs from later
    // function calls, but not the ready-made ones below, whose estimators already exist.
    m.set("RANDOM_STATE", nb::int_(42));

    m.def("get_ML_forcaster_dag", get_ML_forcaster_dag, {},
          "Forecasting graph: nine series transforms, Flatten or five window-feature extractors, and\n"
          "LinearRegression or DecisionTreeRegressor (108 paths).");
    m.def("get_extended_ML_forcaster_dag", get_extended_ML_forcaster_dag, {},
          "Forecasting graph: no transform or nine series transforms, five flattening window steps, and\n"
          "seven regressors, with xgboost and lightGBM where installed (350 to 450 paths).");
    m.def("get_benchmarked_ML_forcaster_dag", get_benchmarked_ML_forcaster_dag, {arg("multi_output") = false},
          "Forecasting graph: no transform or six series transforms, five flattening window steps, and four\n"
          "regressors (each in a MultiOutputRegressor when multi_output is true; 140 paths).\n\n"
          "A horizon of more than one step (pred_win > 1) gives the regressors one target column per\n"
          "step: use multi_output=True then. Without it LinearSVR and HuberRegressor, which take one\n"
          "target column, fail and their paths score NaN. The parameter grid\n"
          "\"time_series_prediction_fine_grid\" reaches the regressors in either form (\"LinearSVR__C\"\n"
          "becomes \"LinearSVR__estimator__C\" inside the wrapper).");
    m.def("get_fast_ML_forecaster_dag", get_fast_ML_forecaster_dag, {},
          "Forecasting graph: five flattening window steps and six regressors (30 paths).");
    m.def("get_stats_forcaster_dag", get_stats_forcaster_dag, {arg("multi_output") = false},
          "Statistical forecasting graph of one stage: ARIMAModel, SARIMAModel, T2RForecaster; with\n"
          "multi_output true MeanModel, MT2RForecaster, ZeroModel.");
    m.def("get_debugging_dag", get_debugging_dag, {}, "Debugging graph of one path: ZeroModel.");

    // The ready-made graphs are built once at load, and everyone who reads these names gets the
    // same lists and estimator objects. Calling the function instead gives a fresh graph that can
    // be changed without affecting other users.
    m.set("ML_FORECAST_DAG", global("get_ML_forcaster_dag")());
    m.set("STATS_FORECAST_DAG", global("get_stats_forcaster_dag")());
    m.set("STATS_FORECAST_DAG_Multi_Output_DAG", global("get_stats_forcaster_dag")("multi_output"_a = true));
    m.set("Extended_ML_Forecast_DAG", global("get_extended_ML_forcaster_dag")());
    m.set("FAST_ML_Forecast_DAG", global("get_fast_ML_forecaster_dag")());
    // Built with multi_output at its default of false, so the regressors are bare here and wrapped
    // only in the graph that follows.
    m.set("BENCHMARK_ML_Forecaster_DAG", global("get_benchmarked_ML_forcaster_dag")());
    m.set("BENCHMARK_ML_Forecaster_Multi_Output_DAG",
          global("get_benchmarked_ML_forcaster_dag")("multi_output"_a = true));
    m.set("DEBUG_DAG", global("get_debugging_dag")());
}
