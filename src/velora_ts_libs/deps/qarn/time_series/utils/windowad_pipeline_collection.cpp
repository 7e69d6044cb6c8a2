// Ready-made windowed anomaly pipelines: two tables of detector triples
// (detector, score sign, scoring method) and the factories that wrap a table
// entry into a WindowAD of three steps: stationarity, window flattening and the
// detector. Every detector object is built once, when the module loads; the
// pipelines built from one entry all hold that entry's object.
#include "support/velora.h"

#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

/// cls(**kwargs)
nb::object build(const char* cls, nb::dict kwargs = nb::dict()) {
    // The class is found by its name in the module at the time of the call, so it must be imported
    // before anything here is built, and a misspelled name shows up only at run time.
    return global(cls)(**kwargs);
}

// The positions are a contract: model_step reads 0 as the detector, 1 as the sign and 2 as the
// method name, and get_windowad_pipelines reads 0 again to name the step.
nb::tuple triple(nb::object detector, int sign, const char* method) {
    return nb::make_tuple(detector, nb::int_(sign), nb::str(method));
}

/// Keywords of a mixture detector: random_state, then covariance_type when given, then method.
nb::dict mixture(const char* covariance_type, const char* method) {
    nb::dict kw;
    kw["random_state"] = global("RANDOM_STATE");
    // A null pointer leaves the keyword out altogether, so the detector's own default applies;
    // passing None instead could mean something else to the constructor.
    if (covariance_type) kw["covariance_type"] = covariance_type;
    kw["method"] = method;
    return kw;
}

// Reads RANDOM_STATE at the call, so the module must have set it before either table is built.
nb::dict seeded() {
    nb::dict kw;
    kw["random_state"] = global("RANDOM_STATE");
    return kw;
}

// The order matters, because get_windowad_pipelines takes entries from the front: moving or
// inserting one changes which detectors a given num_estimators yields. There are 24 entries;
// asking for 10 ends with the first BayesianGMMOutlier of the "stddev" loop, the "tied" one at
// index 9.
nb::list top_algorithms() {
    nb::list t;
    // scikit-learn's decision_function for this forest is lower for abnormal rows, the opposite of
    // a distance such as mahalanobis, hence the one negative sign in this table.
    t.append(triple(build("IsolationForest"), -1, "decision_function"));
    t.append(triple(build("NearestNeighborAnomalyModel"), 1, "anomaly_score"));
    t.append(triple(build("EllipticEnvelope"), 1, "mahalanobis"));
    t.append(triple(build("MinCovDet", seeded()), 1, "mahalanobis"));
    t.append(triple(build("AnomalyEnsembler", seeded()), 1, "anomaly_score"));
    t.append(triple(build("ExtendedIsolationForest"), 1, "anomaly_score"));
    t.append(triple(build("BayesianGMMOutlier", mixture(nullptr, "quantile")), 1, "decision_function"));
    t.append(triple(build("GMMOutlier", mixture(nullptr, "quantile")), 1, "decision_function"));
    t.append(triple(build("ShrunkCovariance"), 1, "mahalanobis"));
    for (const char* cov : {"tied", "diag", "full", "spherical"})
        t.append(triple(build("BayesianGMMOutlier", mixture(cov, "stddev")), 1, "decision_function"));
    t.append(triple(build("OAS"), 1, "mahalanobis"));
    for (const char* cov : {"tied", "diag", "full", "spherical"})
        t.append(triple(build("GMMOutlier", mixture(cov, "quantile")), 1, "decision_function"));
    // Differs from the GMMOutlier at index 7 only in its method; neither names a covariance type.
    t.append(triple(build("GMMOutlier", mixture(nullptr, "stddev")), 1, "decision_function"));
    for (const char* cov : {"tied", "diag", "full", "spherical"})
        t.append(triple(build("GMMOutlier", mixture(cov, "stddev")), 1, "decision_function"));
    t.append(triple(build("GraphPgscps"), 1, "mahalanobis"));
    return t;
}

// Each key is both the name callers pass to get_windowad_anomaly_estimator and the name of the
// detector step in the resulting pipeline, so renaming one changes both. A key need not match its
// class: "SyntheticRandomForestTrainer" holds an NSA.
nb::dict valid_algorithms() {
    nb::dict v;
    // Seeded, whereas the forest in top_algorithms is built with its defaults; the two tables
    // share no detector objects.
    v["IsolationForest"] = triple(build("IsolationForest", seeded()), -1, "decision_function");
    v["NearestNeighbor"] = triple(build("NearestNeighborAnomalyModel"), 1, "anomaly_score");
    nb::dict nsa;
    nsa["scale"] = true;
    nsa["sample_ratio"] = 0.4;
    nsa["sample_delta"] = 0.05;
    v["SyntheticRandomForestTrainer"] = triple(build("NSA", nsa), 1, "anomaly_score");
    v["MinCovDet"] = triple(build("MinCovDet", seeded()), 1, "mahalanobis");
    v["AnomalyEnsembler"] = triple(build("AnomalyEnsembler", seeded()), 1, "anomaly_score");
    return v;
}

// The wrapper is new on every call, but it is handed the table's own detector without a copy, so
// pipelines that need independent detectors must get them by other means.
nb::object model_step(nb::handle entry) {
    nb::dict kw;
    kw["base_learner"] = entry[nb::int_(0)];
    kw["predict_function"] = entry[nb::int_(2)];
    kw["score_sign"] = entry[nb::int_(1)];
    return build("GeneralizedAnomalyModel", kw);
}

/// The keywords of a WindowAD over `steps`, its features the target columns.
nb::dict window_ad_keywords(nb::object steps, nb::object lookback_win, nb::object target_columns,
                            nb::object time_column, nb::object scoring_method, nb::object observation_window,
                            nb::object scoring_threshold) {
    nb::dict kw;
    kw["steps"] = steps;
    kw["lookback_win"] = lookback_win;
    kw["target_columns"] = target_columns;
    kw["feature_columns"] = target_columns;
    kw["time_column"] = time_column;
    kw["scoring_method"] = scoring_method;
    kw["observation_window"] = observation_window;
    kw["scoring_threshold"] = scoring_threshold;
    return kw;
}

// Builds one pipeline per chosen entry, in table order. The stationarizer, the flattener and the
// wrapper are made inside the loop, so no two pipelines share them.
nb::object get_windowad_pipelines(nb::object num_estimators, nb::object lookback_win, nb::object target_columns,
                                  nb::object time_column, nb::object scoring_method, nb::object observation_window,
                                  nb::object scoring_threshold) {
    nb::list pipelines;
    // Ordinary Python slicing: 3 takes the first three entries, None or a number above the table's
    // length takes them all, 0 gives an empty list and -1 leaves out the last entry. The table is
    // read at the call, so a replaced one takes effect.
    nb::object chosen = global("top_windowad_algorithms")[nb::slice(none(), num_estimators, none())];
    for (nb::handle entry : chosen) {
        nb::object detector = entry[nb::int_(0)];
        nb::dict st;
        st["feature_columns"] = target_columns;
        st["target_columns"] = target_columns;
        nb::dict fl;
        fl["feature_columns"] = target_columns;
        fl["target_columns"] = target_columns;
        fl["lookback_win"] = lookback_win;
        fl["pred_win"] = 0;
        nb::list steps;
        steps.append(nb::make_tuple(nb::str("DataStationarizer"), build("DataStationarizer", st)));
        steps.append(nb::make_tuple(nb::str("Flatten"), build("Flatten", fl)));
        // Formatting with an empty spec gives the detector's text, which for a scikit-learn
        // estimator is its class and parameters, such as OAS(); the step name thus follows the
        // detector's settings.
        steps.append(nb::make_tuple(global("format")(detector, ""), model_step(entry)));
        pipelines.append(build("WindowAD", window_ad_keywords(steps, lookback_win, target_columns, time_column,
                                                              scoring_method, observation_window, scoring_threshold)));
    }
    return pipelines;
}

// Builds a single pipeline from a named entry. Unlike get_windowad_pipelines, it passes no columns
// or window to the stationarizer and flattener; here those settings go to WindowAD alone.
nb::object get_windowad_anomaly_estimator(nb::object anomaly_estimator, nb::object lookback_win,
                                          nb::object target_columns, nb::object time_column, nb::object scoring_method,
                                          nb::object observation_window, nb::object scoring_threshold,
                                          nb::object store_lookback_history) {
    nb::object table = global("valid_windowad_algorithms");
    // Checked before any step is built, so an unknown name gives this error and not the KeyError
    // of the lookup below.
    if (!contains(table.attr("keys")(), anomaly_estimator)) {
        // The message stays as it is; a note under it (shown with the traceback) lists the names.
        nb::object error = nb::handle(PyExc_Exception)("Not a valid anomaly estimator");
        // Exceptions have add_note from Python 3.11 on; on older interpreters the message is
        // raised alone.
        if (nb::hasattr(error, "add_note")) {
            std::string names;
            for (nb::handle key : table.attr("keys")())
                names += (names.empty() ? "" : ", ") + nb::cast<std::string>(nb::repr(key));
            // repr keeps the type visible, so None and the string 'None' read differently in the
            // note.
            error.attr("add_note")(nb::str(("got " + nb::cast<std::string>(nb::repr(anomaly_estimator)) +
                                            "; the valid names are " + names)
                                               .c_str()));
        }
        // Control must not go past this call, since the lookup below relies on the key being
        // present.
        raise_error(error);
    }
    nb::object entry = table[anomaly_estimator];
    nb::list steps;
    steps.append(nb::make_tuple(nb::str("DataStationarizer"), build("DataStationarizer")));
    steps.append(nb::make_tuple(nb::str("Flatten"), build("Flatten")));
    steps.append(nb::make_tuple(anomaly_estimator, model_step(entry)));
    nb::dict kw = window_ad_keywords(steps, lookback_win, target_columns, time_column, scoring_method,
                                     observation_window, scoring_threshold);
    // Added here and not in window_ad_keywords, so the pipelines of get_windowad_pipelines keep
    // WindowAD's own default for it.
    kw["store_lookback_history"] = store_lookback_history;
    return build("WindowAD", kw);
}

}  // namespace

VELORA_MODULE(m) {
    m.import_from("sklearn.covariance", {"EllipticEnvelope", "MinCovDet", "OAS", "ShrunkCovariance"});
    m.import_from("sklearn.ensemble", {"IsolationForest"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms.anomaly_ensembler", {"AnomalyEnsembler"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms.bayesian_gmm_outlier", {"BayesianGMMOutlier"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms.extended_isolation_forest",
                  {"ExtendedIsolationForest"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms.ggm_pgscps", {"GraphPgscps"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms.gmm_outlier", {"GMMOutlier"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms.nearest_neighbor",
                  {"NearestNeighborAnomalyModel"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.algorithms.negative_sample_anomaly", {"NSA"});
    m.import_from("velora_ts_libs.deps.qarn.anomaly_detection.generalized_anomaly_model", {"GeneralizedAnomalyModel"});
    m.import_from("velora_ts_libs.deps.qarn.preprocessing.transformer", {"DataStationarizer"});
    m.import_from("velora_ts_libs.deps.qarn.preprocessing.ts_transformer", {"Flatten"});
    m.import_from("velora_ts_libs.deps.qarn.time_series.pipeline", {"WindowAD"});

    // The order of these steps is fixed: the imports come first, then the seed, then the tables,
    // because building a table looks up every detector class and RANDOM_STATE at once. Changing
    // the seed afterwards does not touch detectors already built.
    m.set("RANDOM_STATE", nb::int_(42));
    m.set("top_windowad_algorithms", top_algorithms());
    m.set("valid_windowad_algorithms", valid_algorithms());

    m.def("get_windowad_pipelines", get_windowad_pipelines,
          {"num_estimators", "lookback_win", "target_columns", "time_column", "scoring_method", "observation_window",
           "scoring_threshold"},
          "WindowAD pipelines for the first num_estimators entries of top_windowad_algorithms:\n"
          "stationarity, windows of lookback_win rows (pred_win 0) and the wrapped detector.");
    m.def("get_windowad_anomaly_estimator", get_windowad_anomaly_estimator,
          {"anomaly_estimator", arg("lookback_win") = none(), arg("target_columns") = none(),
           arg("time_column") = none(), arg("scoring_method") = none(), arg("observation_window") = none(),
           arg("scoring_threshold") = none(), arg("store_lookback_history") = false},
          "The WindowAD pipeline of the detector named anomaly_estimator in valid_windowad_algorithms.");
}
