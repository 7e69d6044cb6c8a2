// One module of preset windowed anomaly estimators, built from the rows of presets.inc
// whose module is this module's name. A preset adds a default step list (built when the
// module is imported), default parameters and a pipeline name to its base; its
// constructor hands the base every parameter by keyword, in a fixed order, and any
// further keywords unchanged.
#include "support/velora.h"
#include "support/keep.h"

#include <cstring>
#include <string>

using namespace velora;
using namespace nb::literals;

#include "velora_ts_libs/anomaly_detection/estimators/tarsel_ts/presets.inc"

namespace {

// Upper limit of presets per module. The module body below hands out slot 0 and slot 1 only, so a
// further preset needs a larger limit and another branch there.
constexpr int kMaxClasses = 2;
// Filled by define_preset and read by the constructors. A handle owns no reference, so the class
// is passed through keep before it is stored here.
nb::handle Classes[kMaxClasses];
const Preset* Rows[kMaxClasses];

// The order is shared by three places: the values arrays in both constructors and the defaults
// text of each preset row. Moving a name here without moving it there would pair names with the
// wrong values.
const char* kKeywords[] = {"feature_columns", "target_columns",         "lookback_win",    "pred_win",
                           "time_column",     "store_lookback_history", "distance_metric", "observation_window",
                           "scoring_method",  "scoring_threshold"};
constexpr std::size_t kKeywordCount = sizeof(kKeywords) / sizeof(kKeywords[0]);

/// The base's keywords in order: steps, the ten parameters, then (LOF) aggregate_ad_labels.
nb::dict base_keywords(nb::object steps, const nb::object* values, std::size_t count) {
    // values must hold at least count entries. The eleventh, at index kKeywordCount, is read only
    // when count says it exists.
    nb::dict kw;
    kw["steps"] = steps;
    for (std::size_t i = 0; i < kKeywordCount; ++i) kw[kKeywords[i]] = values[i];
    if (count > kKeywordCount) kw["aggregate_ad_labels"] = values[kKeywordCount];
    return kw;
}

// The slot is a template argument because each class needs its own plain function that knows which
// class it belongs to. The lookup of the base constructor starts at Classes[Slot], not at the type
// of self, so a Python subclass does not end up calling this constructor again.
template <int Slot> void preset_init(nb::object self, nb::object steps, nb::object f, nb::object t, nb::object lookback,
                                     nb::object pred, nb::object time, nb::object store, nb::object metric,
                                     nb::object window, nb::object method, nb::object threshold, nb::dict kwargs) {
    nb::object values[] = {f, t, lookback, pred, time, store, metric, window, method, threshold};
    nb::dict kw = base_keywords(steps, values, kKeywordCount);
    // Python binds the named parameters before filling kwargs, so these are further names only. A
    // preset without the aggregate parameter passes a given aggregate_ad_labels to its base this
    // way.
    for (auto [k, v] : kwargs) kw[k] = v;
    super_(Classes[Slot], self).attr("__init__")(**kw);
}

// The same path as preset_init with one more argument, so the count passed on is 11 and
// aggregate_ad_labels is included.
template <int Slot> void preset_init_aggregate(nb::object self, nb::object steps, nb::object f, nb::object t,
                                               nb::object lookback, nb::object pred, nb::object time, nb::object store,
                                               nb::object metric, nb::object window, nb::object method,
                                               nb::object threshold, nb::object aggregate, nb::dict kwargs) {
    nb::object values[] = {f, t, lookback, pred, time, store, metric, window, method, threshold, aggregate};
    nb::dict kw = base_keywords(steps, values, kKeywordCount + 1);
    for (auto [k, v] : kwargs) kw[k] = v;
    super_(Classes[Slot], self).attr("__init__")(**kw);
}

template <int Slot> nb::object pipeline_name(nb::object) {
    return nb::str(Rows[Slot]->pipeline_name);
}

// Wraps a model as a step by naming the methods to call on it. A null fit_function leaves the
// keyword out altogether, so that GeneralizedAnomalyModel applies its own default; passing None
// would be a different call.
nb::object gam(nb::object base_learner, const char* fit_function, const char* predict_function, int score_sign) {
    nb::dict kw;
    kw["base_learner"] = base_learner;
    if (fit_function) kw["fit_function"] = fit_function;
    kw["predict_function"] = predict_function;
    kw["score_sign"] = score_sign;
    return global("GeneralizedAnomalyModel")(**kw);
}

/// The default step list of a preset, built as its constructor calls are written: arguments
/// (the innermost objects) before the step that takes them.
nb::list default_steps(Steps kind) {
    nb::list steps;
    // Each step is a (name, object) tuple, the form scikit-learn pipelines use.
    auto add_step = [&](const char* name, nb::object step) { steps.append(nb::make_tuple(name, step)); };
    switch (kind) {
        case Steps::IsolationForest: {
            nb::object flatten = global("Flatten")();
            // RANDOM_STATE is a global of this module, so the module's row must have random_state
            // set for this kind.
            nb::object forest = global("IsolationForest")("random_state"_a = global("RANDOM_STATE"));
            add_step("Flatten", flatten);
            // In scikit-learn, decision_function of IsolationForest is lower for outliers, which
            // goes with the sign of -1 here.
            add_step("IsolationForest", gam(forest, "fit", "decision_function", -1));
            break;
        }
        case Steps::StationaryIsolationForest: {
            nb::object stationary = global("DataStationarizer")();
            nb::object flatten = global("Flatten")();
            nb::object forest = global("IsolationForest")("random_state"_a = global("RANDOM_STATE"));
            add_step("DataStationarity", stationary);
            add_step("Flatten", flatten);
            add_step("IsolationForest", gam(forest, "fit", "decision_function", -1));
            break;
        }
        case Steps::OneClassSVM: {
            nb::object flatten = global("Flatten")();
            // The keywords are taken from a copy of the module's params dict, which exists only
            // when the module row has svm_params set.
            nb::object svm = global("OneClassSVM")(**nb::borrow<nb::dict>(global("dict")(global("params"))));
            add_step("Flatten", flatten);
            add_step("OneClassSVM", gam(svm, "fit", "decision_function", -1));
            break;
        }
        case Steps::GraphLasso: {
            nb::object scaler = global("TSMinMaxScaler")();
            nb::object learner = global("GraphPgscps")("sparsity"_a = 1, "reg"_a = 0.1);
            nb::object ggm = global("GaussianGraphicalModel")("sliding_window_size"_a = 0, "base_learner"_a = learner,
                                                              "scale"_a = true);
            add_step("time_tensor", scaler);
            // The one kind without a fit_function; its score comes from predict and keeps a sign
            // of 1.
            add_step("GGM_GraphLasso", gam(ggm, nullptr, "predict", 1));
            break;
        }
        case Steps::LOF: {
            nb::object flatten = global("Flatten")();
            nb::object lof = global("ExtendedLocalOutlierFactor")(
                "n_neighbors"_a = 20, "algorithm"_a = "auto", "leaf_size"_a = 30, "metric"_a = "minkowski", "p"_a = 2);
            add_step("Flatten", flatten);
            add_step("LocalOutlierFactor", gam(lof, "fit", "fit_predict_score", -1));
            break;
        }
        case Steps::PCA: {
            nb::object flatten = global("Flatten")();
            nb::object pca = global("AnomalyPCA")("random_state"_a = global("RANDOM_STATE"),
                                                  "anomaly_score_option"_a = "reconstruction", "n_components"_a = 0.9);
            add_step("Flatten", flatten);
            // The sign belongs to the model, not to the method name: decision_function is used
            // with 1 here and with -1 for the forest and the SVM.
            add_step("PCA", gam(pca, "fit", "decision_function", 1));
            break;
        }
    }
    // A kind that matches no case gives an empty list, not an error.
    return steps;
}

// Builds one class from its row: default steps, signature, constructor and pipeline name. It runs
// at import, after the module's globals are in place, since both default_steps and the base class
// lookup read them.
template <int Slot> void define_preset(Module& m, const Preset& row) {
    // Keeps a pointer, not a copy, for pipeline_name to read on later calls; the row must
    // therefore outlive the module's classes.
    Rows[Slot] = &row;
    // Built once and used as the default of steps, not rebuilt for each constructor call.
    nb::list steps = default_steps(row.steps);
    // The defaults are Python literals in a text. The added parentheses and trailing comma make a
    // tuple even of a single value: "5" becomes "(5,)". The text itself must not end in a comma,
    // or parsing fails.
    nb::tuple defaults = nb::borrow<nb::tuple>(
        import_name("ast", "literal_eval")(nb::str(("(" + std::string(row.defaults) + ",)").c_str())));
    Params params = {"self", arg("steps") = steps};
    // Only steps can be given by position. The tuple needs ten entries, and an eleventh when the
    // row has aggregate set.
    for (std::size_t i = 0; i < kKeywordCount; ++i) params.push_back(kwonly(kKeywords[i]) = nb::object(defaults[i]));
    if (row.aggregate) params.push_back(kwonly("aggregate_ad_labels") = nb::object(defaults[kKeywordCount]));
    params.push_back(varkw("kwargs"));
    Class c(m, row.cls, {global(row.base)});
    // The choice has to agree with the parameter list above, as the two constructors differ by one
    // argument.
    if (row.aggregate)
        c.def("__init__", preset_init_aggregate<Slot>, params);
    else
        c.def("__init__", preset_init<Slot>, params);
    c.def("get_pipeline_name", pipeline_name<Slot>, {"self"}, "The unique pipeline name.");
    Classes[Slot] = keep(c.finish());
}

}  // namespace

// Finds the row for the module's own name, runs its imports, sets the globals the default steps
// need, and only then defines the classes.
VELORA_MODULE(m) {
    const PresetModule* module = nullptr;
    for (const PresetModule& pm : kPresetModules)
        if (std::strcmp(pm.module, m.name()) == 0) module = &pm;
    // Stops the import when the name has no row, before module is dereferenced below.
    if (!module) raise(PyExc_ImportError, std::string("no preset is declared for module ") + m.name());
    m.import_lines(module->imports);
    // Has to be set before define_preset, where default_steps reads it; the same fixed seed makes
    // the seeded models repeatable.
    if (module->random_state) m.set("RANDOM_STATE", nb::int_(42));
    if (module->svm_params) {
        nb::dict params;
        // The module and the local name share one dict, so the entries added next are visible
        // through the global.
        m.set("params", params);
        params["nu"] = 0.5;
        params["kernel"] = "rbf";
        params["degree"] = 3;
        params["coef0"] = 0.0;
        params["tol"] = 0.001;
    }
    // A template argument must be known at compile time, so the running count is turned into one
    // by the branch below. Slots follow the order of the rows in kPresets, counting only those of
    // this module.
    int slot = 0;
    for (const Preset& row : kPresets) {
        if (std::strcmp(row.module, m.name()) != 0) continue;
        if (slot == 0)
            define_preset<0>(m, row);
        else
            define_preset<1>(m, row);
        ++slot;
    }
}
