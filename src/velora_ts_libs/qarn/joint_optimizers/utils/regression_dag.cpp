// Stage graphs of the automatic regression search. A stage graph is a list of
// stages; a stage is a list of (step name, estimator) candidates; a path takes
// one candidate of every stage, in stage order, as the steps of a Pipeline.
//
// Where xgboost or lightgbm is not installed, their graphs use scikit-learn's
// HistGradientBoostingRegressor in their place.
#include "support/velora.h"

using namespace velora;

namespace {

// The name becomes a step name in a scikit-learn Pipeline, where names must be unique within one
// path and must not contain a double underscore. The second element is an estimator or the string
// "passthrough".
nb::object candidate(const char* name, nb::handle estimator) {
    return nb::make_tuple(nb::str(name), estimator);
}

// Returns the class, not an instance. Callers add the parentheses that construct it.
nb::object sk(const char* module, const char* cls) {
    return import_name(module, cls);
}

/// The scaling stage every graph starts with.
nb::list scalers() {
    // "passthrough" is the string a Pipeline accepts for a step that leaves the data unchanged, so
    // the search also tries unscaled input. Each call builds new lists and estimators, which keeps
    // graphs from sharing fitted state.
    nb::list stage;
    stage.append(candidate("noop", nb::str("passthrough")));
    stage.append(candidate("standardscaler", sk("sklearn.preprocessing", "StandardScaler")()));
    return stage;
}

// Adds a third candidate to the fresh list that scalers returns, so the smaller stage used
// elsewhere is not affected.
nb::list flat_scalers() {
    nb::list stage = scalers();
    stage.append(candidate("minmaxscaler", sk("sklearn.preprocessing", "MinMaxScaler")()));
    return stage;
}

nb::list tiny_regressors() {
    nb::list stage;
    stage.append(candidate("linearregression", sk("sklearn.linear_model", "LinearRegression")()));
    stage.append(candidate("ridge", sk("sklearn.linear_model", "Ridge")()));
    // A depth of 5 limits the tree to 2^5 = 32 leaves. The fixed seed makes repeated fits on the
    // same data comparable.
    stage.append(candidate("decisiontreeregressor", sk("sklearn.tree", "DecisionTreeRegressor")(
                                                        nb::arg("max_depth") = 5, nb::arg("random_state") = 0)));
    return stage;
}

/// Regressors that fit several targets at once.
nb::list native_multi_regressors() {
    // Extends the three small regressors to six candidates.
    nb::list stage = tiny_regressors();
    stage.append(candidate("kneighborsregressor", sk("sklearn.neighbors", "KNeighborsRegressor")()));
    // Both forests use 50 trees, below the scikit-learn default of 100, and a fixed seed.
    stage.append(candidate("randomforestregressor", sk("sklearn.ensemble", "RandomForestRegressor")(
                                                        nb::arg("n_estimators") = 50, nb::arg("random_state") = 0)));
    stage.append(candidate("extratreesregressor", sk("sklearn.ensemble", "ExtraTreesRegressor")(
                                                      nb::arg("n_estimators") = 50, nb::arg("random_state") = 0)));
    return stage;
}

/// Regressors of one target only.
nb::list single_regressors() {
    nb::list stage;
    // An alpha of 0.01 penalises far less than the scikit-learn default of 1.0.
    stage.append(candidate("lasso", sk("sklearn.linear_model", "Lasso")(nb::arg("alpha") = 0.01)));
    // GradientBoostingRegressor refuses a target with several columns, so the graphs for several
    // targets use it only inside a wrapper.
    stage.append(candidate("gradientboostingregressor",
                           sk("sklearn.ensemble", "GradientBoostingRegressor")(nb::arg("random_state") = 0)));
    return stage;
}

// Six native candidates followed by the two from single_regressors give eight.
nb::list flat_regressors() {
    nb::list stage = native_multi_regressors();
    for (nb::handle c : single_regressors()) stage.append(c);
    return stage;
}

nb::object boosting(const char* package, const char* cls) {
    try {
        // Import and construction are both inside the try, so an ImportError from either one leads
        // to the replacement below.
        return import_name(package, cls)(nb::arg("random_state") = 0);
    } catch (nb::python_error& e) {
        // ModuleNotFoundError derives from ImportError and is caught here too. Every other error
        // is passed on, so a failure of another kind is not hidden by the replacement.
        if (!e.matches(PyExc_ImportError)) throw;
    }
    // The caller's step name does not change with the replacement: a step called "xgbregressor"
    // may hold this estimator.
    return sk("sklearn.ensemble", "HistGradientBoostingRegressor")(nb::arg("random_state") = 0);
}

// The graph refers to the two lists it is given and does not copy them, so a later change to a
// stage shows in the graph.
nb::list graph(nb::list first, nb::list second) {
    nb::list g;
    g.append(first);
    g.append(second);
    return g;
}

/// Wraps every candidate of a stage into `wrapper(estimator, **kw)`, renaming it.
nb::list wrapped(nb::list stage, const char* wrapper_module, const char* wrapper, const char* prefix,
                 nb::object n_jobs) {
    nb::object W = sk(wrapper_module, wrapper);
    nb::list out;
    for (nb::handle c : stage) {
        std::string name = std::string(prefix) + nb::cast<std::string>(c[0]);
        // A null handle means that the wrapper takes no n_jobs argument. Python's None is a valid
        // handle and is passed on, so the two must not be confused.
        nb::object est = n_jobs.is_valid() ? W(c[1], nb::arg("n_jobs") = n_jobs) : W(c[1]);
        out.append(candidate(name.c_str(), est));
    }
    return out;
}

// Fits a separate copy of the regressor for each target. The candidate "ridge" becomes
// "multioutput_ridge".
nb::list multi_output(nb::list stage, nb::object n_jobs) {
    return wrapped(stage, "sklearn.multioutput", "MultiOutputRegressor", "multioutput_", n_jobs);
}

// A chain fits the targets in order and gives each model the earlier targets as extra inputs.
// RegressorChain has no n_jobs parameter, hence the null object.
nb::list chain(nb::list stage) {
    return wrapped(stage, "sklearn.multioutput", "RegressorChain", "chain_", nb::object());
}

// Builds a new list and leaves both inputs unchanged, but the candidate tuples in it are shared
// with them.
nb::list concat(nb::list a, nb::list b) {
    nb::list out;
    for (nb::handle c : a) out.append(c);
    for (nb::handle c : b) out.append(c);
    return out;
}

nb::list boosting_stage(const char* name, const char* package, const char* cls) {
    nb::list stage;
    stage.append(candidate(name, boosting(package, cls)));
    return stage;
}

}  // namespace

static nb::object get_flat_dag() {
    // Three scalers and eight regressors make 3 x 8 = 24 paths.
    return graph(flat_scalers(), flat_regressors());
}

static nb::object get_multi_output_tiny_dag(nb::object n_jobs) {
    // Two scalers and three wrapped regressors make 6 paths.
    return graph(scalers(), multi_output(tiny_regressors(), n_jobs));
}

static nb::object get_multi_output_flat_dag(nb::object n_jobs) {
    // Wraps all eight regressors, including those that could handle several targets themselves.
    return graph(flat_scalers(), multi_output(flat_regressors(), n_jobs));
}

static nb::object get_optimised_multi_output_flat_dag(nb::object n_jobs) {
    // Native multi-target regressors as they are; the others one model per target.
    return graph(flat_scalers(), concat(native_multi_regressors(), multi_output(single_regressors(), n_jobs)));
}

static nb::object get_xgboost_multi_dag(nb::object n_jobs) {
    // With a single regressor the only choice left is between the two scaling candidates.
    return graph(scalers(), multi_output(boosting_stage("xgbregressor", "xgboost", "XGBRegressor"), n_jobs));
}

static nb::object get_lgbm_multi_dag(nb::object n_jobs) {
    return graph(scalers(), multi_output(boosting_stage("lgbmregressor", "lightgbm", "LGBMRegressor"), n_jobs));
}

VELORA_MODULE(m) {
    // The graphs below are built once, at import, so importing this module also tries to import
    // xgboost and lightgbm. They are shared mutable lists: a caller that edits one changes it for
    // every other user. The functions registered at the end build a new graph on each call.
    nb::object one = nb::int_(1);
    m.set("tiny_reg_dag", graph(scalers(), tiny_regressors()));
    m.set("flat_reg_dag", get_flat_dag());
    m.set("multi_output_tiny_dag", get_multi_output_tiny_dag(one));
    m.set("multi_output_flat_dag", get_multi_output_flat_dag(one));
    m.set("optimised_multi_output_flat_dag", get_optimised_multi_output_flat_dag(one));
    // Chaining covers all eight regressors, so the single-target ones can serve several targets
    // here as well.
    m.set("regression_chain_flat_dag", graph(flat_scalers(), chain(flat_regressors())));
    m.set("regression_chain_tiny_dag", graph(scalers(), chain(tiny_regressors())));
    m.set("mimo_flat_dag", graph(flat_scalers(), native_multi_regressors()));
    // Has the same candidates as optimised_multi_output_flat_dag with one job, but its lists and
    // estimators are separate objects.
    m.set("complete_mino_flat_dag",
          graph(flat_scalers(), concat(native_multi_regressors(), multi_output(single_regressors(), one))));
    // The regressor is not wrapped here, in contrast to xgboost_multi_dag.
    m.set("xgb_dag", graph(scalers(), boosting_stage("xgbregressor", "xgboost", "XGBRegressor")));
    m.set("lgbm_dag", graph(scalers(), boosting_stage("lgbmregressor", "lightgbm", "LGBMRegressor")));
    m.set("xgboost_multi_dag", get_xgboost_multi_dag(one));
    m.set("lgbm_multi_dag", get_lgbm_multi_dag(one));

    m.def("get_flat_dag", get_flat_dag, {}, "Stage graph of scalers and single- and multi-target regressors.");
    // n_jobs has no default in these functions, so callers must pass it.
    m.def("get_multi_output_tiny_dag", get_multi_output_tiny_dag, {"n_jobs"},
          "Small stage graph with one regressor per target, fitted with n_jobs jobs.");
    m.def("get_multi_output_flat_dag", get_multi_output_flat_dag, {"n_jobs"},
          "Stage graph with one regressor per target, fitted with n_jobs jobs.");
    m.def("get_optimised_multi_output_flat_dag", get_optimised_multi_output_flat_dag, {"n_jobs"},
          "Stage graph of native multi-target regressors and per-target wrappers of the others.");
    m.def("get_xgboost_multi_dag", get_xgboost_multi_dag, {"n_jobs"},
          "Stage graph of per-target gradient-boosted regressors (xgboost when installed).");
    m.def("get_lgbm_multi_dag", get_lgbm_multi_dag, {"n_jobs"},
          "Stage graph of per-target gradient-boosted regressors (lightgbm when installed).");
}
