// Statistical forecaster: a scikit-learn style estimator over the forecasting
// engine, with one engine model per target column (Holt-Winters, ARIMA, ARMA,
// BATS, the automatic selector and the exogenous ARIMAX variants).
//
// The module is built from four sources: this one (construction, accessors, persistence and the
// class), pelmora_forecasters_models.cpp (the engine model of each algorithm),
// pelmora_forecasters_fit.cpp and pelmora_forecasters_predict.cpp; pelmora_forecasters.h holds
// what they share.
#include "velora_ts_libs/pelmora/pelmora_forecasters.h"

#include "kernels/engine/forecaster_algorithms.hpp"
#include "support/keep.h"
#include "support/locks.h"
#include "support/unpickle.h"

#include <string>

using namespace velora;

namespace pelmora {

// ---- construction and accessors --------------------------------------------

static nb::handle ForecasterCls;

/// The keywords the engine models read (besides the constructor's parameters); the only ones
/// `**kwargs` accepts.
static const char* const kEngineKeywords[] = {
    "min_training_data",     "samples_per_season",     "initial_training_seasons", "compute_seasonality",
    "error_history_length",  "use_full_error_history", "error_horizon_length",     "force_model",
    "p_min",                 "p_max",                  "d",                        "q_min",
    "q_max",                 "training_sample_size",   "box_cox_transform",        "log_transform"};

// The match is exact, including case. A key that is not a text is turned down before the cast,
// which would otherwise throw, so callers can pass any dictionary key.
static bool is_engine_keyword(nb::handle key) {
    if (!is_str(key)) return false;
    std::string k = nb::cast<std::string>(key);
    for (const char* name : kEngineKeywords)
        if (k == name) return true;
    return false;
}

// Built from the same table that the check uses, so the error messages cannot fall out of step
// with what is accepted.
static std::string engine_keyword_list() {
    std::string out;
    for (const char* name : kEngineKeywords) out += (out.empty() ? "" : ", ") + std::string(name);
    return out;
}

/// TypeError naming the first keyword that is no engine keyword.
static void check_engine_keywords(const nb::dict& kwargs) {
    for (auto [key, value] : kwargs)
        if (!is_engine_keyword(key))
            raise(PyExc_TypeError, "PelMoraForecaster got an unexpected keyword argument " + repr_string(key) +
                                       "; the engine keywords are " + engine_keyword_list());
}

/// The engine keywords the caller gave (to the constructor or set_params). Forecasters saved
/// before they were kept apart answer with the engine keywords of all_args.
static nb::dict caller_engine_keywords(nb::handle self) {
    // The stored dictionary itself is returned, not a copy: set_params writes new keywords
    // straight into it.
    nb::object own = nb::borrow(self.attr("__dict__")).attr("get")("_engine_kwargs");
    if (!own.is_none()) return nb::borrow<nb::dict>(own);
    nb::dict out;
    nb::object all_args = nb::getattr(self, "all_args", none());
    if (is_dict(all_args))
        for (auto [key, value] : nb::borrow<nb::dict>(all_args))
            if (is_engine_keyword(key)) out[key] = value;
    // Stored so that later calls find it. Without this, values that are added to all_args
    // afterwards would be taken for the caller's own.
    nb::setattr(self, "_engine_kwargs", out);
    return out;
}

/// The caller's log_transformed, kept apart from the flag that fit may switch off; an invalid
/// object for a forecaster saved before it was kept.
static nb::object given_log_choice(nb::handle self) {
    // An invalid object and a stored None stay distinguishable: the first means no choice was ever
    // recorded.
    nb::dict d = instance_dict(self);
    return d.contains("_log_transformed_param") ? nb::object(d["_log_transformed_param"]) : nb::object();
}

// Order of precedence: with no recorded choice the current flag decides, then the engine keyword
// log_transform, then the constructor's log_transformed. A forecaster built with
// log_transformed=True and log_transform=False therefore answers False.
nb::object log_scale_choice(nb::handle self) {
    nb::object given = given_log_choice(self);
    if (!given.is_valid()) return self.attr("log_transformed");
    nb::dict engine = caller_engine_keywords(self);
    return engine.contains("log_transform") ? nb::object(engine["log_transform"]) : given;
}

/// all_args as a new forecaster has it: the caller's engine keywords, the algorithm and its type.
static void reset_all_args(nb::handle self) {
    // A new dictionary is filled, never `_engine_kwargs` itself, so entries that training adds to
    // all_args do not leak into the caller's keywords. Replacing the old one also drops such
    // entries, for example the min_training_data left by initialize_hw_multiplicative.
    nb::dict all_args;
    all_args.update(caller_engine_keywords(self));
    all_args["algorithm"] = self.attr("algorithm");
    all_args["algorithm_type"] = self.attr("algorithm_type");
    nb::setattr(self, "all_args", all_args);
    // no season in it was found in the data any more
    if (has(self, "_season_from_data")) nb::delattr(self, "_season_from_data");
}

/// model_name and is_exogenous_pipeline_ from `algorithm`. An algorithm of None (or "None")
/// keeps the name given, as the estimator protocol needs every parameter back; the model name
/// stays "hw". The constructor takes texts only (`strict`); set_params takes any value, as
/// scikit-learn's does, and fit says what it cannot use.
static void derive_from_algorithm(nb::handle self, bool strict) {
    // The defaults are written first, so every early return below leaves both attributes set, and
    // nothing survives from the algorithm used before.
    nb::setattr(self, "model_name", nb::str("hw"));
    nb::setattr(self, "is_exogenous_pipeline_", nb::bool_(false));
    nb::object algorithm = self.attr("algorithm");
    if (algorithm.is_none() || eq(algorithm, nb::str("None"))) return;
    nb::setattr(self, "model_name", algorithm);
    // Only a text has `lower`. In strict mode a value that is not a text gets past this line and
    // fails at that call, which is how the constructor turns it down.
    if (!strict && !is_str(algorithm)) return;
    // Lowered only for this test, so 'ARIMAX' is recognised while model_name keeps the caller's
    // spelling.
    if (is_exogenous_name(algorithm.attr("lower")())) nb::setattr(self, "is_exogenous_pipeline_", nb::bool_(true));
}

/// exog_column_indices and n_features_ from the feature and target column lists.
static void derive_exogenous_columns(nb::handle self) {
    // -1 stands for no exogenous columns and is written first, so a change of the lists cannot
    // leave old positions behind. It stays when either list is -1.
    nb::setattr(self, "exog_column_indices", nb::int_(-1));
    nb::setattr(self, "n_features_", nb::int_(-1));
    nb::object features = self.attr("feature_column_indices"), targets = self.attr("target_column_indices");
    if (is_minus1(features) || is_minus1(targets)) return;
    nb::list exog = exogenous_positions(features, targets);
    nb::setattr(self, "exog_column_indices", exog);
    // When every feature is also a target the position list is empty, and n_features_ stays at -1
    // instead of becoming 0.
    if (nb::len(exog) > 0) nb::setattr(self, "n_features_", nb::int_(nb::len(exog)));
}

static void forecaster_init(nb::object self, nb::object algorithm, nb::object algorithm_type, nb::object ts_icol_loc,
                            nb::object prediction_horizon, nb::object log_transformed, nb::object lookback_win,
                            nb::object target_column_indices, nb::object feature_column_indices, nb::object debug,
                            nb::object difference_all_data, nb::object disable_difference, nb::object diff_eta,
                            nb::dict kwargs) {
    // Runs before any attribute is set, so a misspelt keyword ends construction at once.
    check_engine_keywords(kwargs);
    // Parameters are stored unchanged under their own names, because scikit-learn's get_params
    // reads each one back from the attribute of the same name.
    nb::setattr(self, "difference_all_data", difference_all_data);
    nb::setattr(self, "disable_difference", disable_difference);
    nb::setattr(self, "diff_eta", diff_eta);
    nb::setattr(self, "ts_icol_loc", ts_icol_loc);
    nb::setattr(self, "target_column_indices", target_column_indices);
    nb::setattr(self, "feature_column_indices", feature_column_indices);

    nb::setattr(self, "last_exogenous_values", none());
    nb::setattr(self, "_timestamps", none());
    nb::setattr(self, "prediction_horizon", prediction_horizon);
    nb::setattr(self, "_totalsamples", none());
    nb::setattr(self, "lookback_win", lookback_win);
    nb::setattr(self, "debug", debug);
    // An empty list means that no models are held; set_params relies on this to decide whether a
    // new log choice can take effect at once.
    nb::setattr(self, "model", nb::list());
    nb::setattr(self, "model_dumps", nb::list());
    nb::setattr(self, "model_update_predict", none());

    // The engine keyword wins over the parameter, the same precedence that log_scale_choice
    // applies later.
    nb::setattr(self, "log_transformed",
                kwargs.contains("log_transform") ? nb::object(kwargs["log_transform"]) : log_transformed);

    nb::setattr(self, "compute_periodicity", nb::bool_(true));
    nb::setattr(self, "model_description", none());
    nb::setattr(self, "model_family", nb::str("statistical"));
    nb::setattr(self, "model_id", none());
    nb::setattr(self, "n_targets_", nb::int_(-1));
    // Reads the target and feature lists from the instance, so it must follow their assignment
    // above.
    derive_exogenous_columns(self);

    nb::setattr(self, "algorithm", algorithm);
    derive_from_algorithm(self, true);
    nb::setattr(self, "algorithm_type", algorithm_type);

    // the caller's keywords stay apart from all_args, which fit extends with what it derives
    nb::dict given;
    // A copy, so that neither kwargs nor all_args shares the dictionary that set_params later
    // changes.
    given.update(kwargs);
    nb::setattr(self, "_engine_kwargs", given);
    // log_transformed above tells whether the held models are on the log scale (fit may switch it
    // off); the caller's choice, which every training afresh starts from, is kept apart
    nb::setattr(self, "_log_transformed_param", log_transformed);
    // Comes last because it reads algorithm, algorithm_type and `_engine_kwargs` from the
    // instance.
    reset_all_args(self);
}

static nb::object get_model_params(nb::object self) {
    return self.attr("all_args");
}

static nb::object forecaster_name(nb::object) {
    return nb::str("PelMoraForecaster");
}

/// The constructor's parameters and the engine keywords the caller gave, so that clone and
/// the searches rebuild the same forecaster.
static nb::object get_params(nb::object self, nb::object deep) {
    nb::dict params = nb::borrow<nb::dict>(super_(ForecasterCls, self).attr("get_params")(nb::arg("deep") = deep));
    // scikit-learn leaves a **kwargs parameter out of what it reads from the signature, so without
    // this line a clone would lose the engine keywords.
    params.update(caller_engine_keywords(self));
    nb::object given = given_log_choice(self);
    // The attribute may have been switched off by fit. Reporting it would make a clone start from
    // that result and not from what the caller asked for.
    if (given.is_valid()) params["log_transformed"] = given;
    return params;
}

/// Sets constructor parameters and engine keywords as the constructor would have; the
/// engine keywords not named keep their values. A name that is neither is scikit-learn's
/// ValueError "Invalid parameter ...", raised before anything is changed.
static nb::object set_params(nb::object self, nb::dict params) {
    // Used only for its names: a key found here is a constructor parameter, and the rest have to
    // be engine keywords.
    nb::object named = super_(ForecasterCls, self).attr("get_params")(nb::arg("deep") = false);
    // A loop of its own, ahead of the one that assigns: if the second of two names is wrong, the
    // first has not been set either.
    for (auto [key, value] : params)
        if (!contains(named, key) && !is_engine_keyword(key))
            raise(PyExc_ValueError, "Invalid parameter " + repr_string(key) + " for PelMoraForecaster: the parameters are " +
                                       nb::cast<std::string>(to_str(global("sorted")(named).attr("__repr__")())) +
                                       " and the engine keywords " + engine_keyword_list());
    // This is the stored dictionary, so the assignments in the loop below update the forecaster
    // directly.
    nb::dict engine = caller_engine_keywords(self);
    const bool log_choice = params.contains("log_transformed") || params.contains("log_transform");
    if (log_choice) {
        // a forecaster saved before the choice was kept apart chose what its flag says
        if (!given_log_choice(self).is_valid())
            nb::setattr(self, "_log_transformed_param", self.attr("log_transformed"));
        // Only the constructor's parameter is recorded here. The keyword log_transform is stored
        // with the engine keywords in the loop below, and log_scale_choice weighs the two.
        if (params.contains("log_transformed")) nb::setattr(self, "_log_transformed_param", params["log_transformed"]);
    }
    bool keywords_changed = false;
    for (auto [key, value] : params) {
        // Already recorded above. Setting the attribute here would change the flag while models
        // trained on the other scale are still held.
        if (eq(key, nb::str("log_transformed"))) continue;
        if (contains(named, key)) {
            nb::setattr(self, key, value);
            // These two are the only constructor parameters that all_args contains.
            // set_params(debug=True) thus leaves all_args as training extended it, while
            // set_params(p_max=3) or a new algorithm has it rebuilt.
            keywords_changed = keywords_changed || eq(key, nb::str("algorithm")) || eq(key, nb::str("algorithm_type"));
        } else {
            engine[key] = value;
            keywords_changed = true;
        }
    }
    // Runs after the loop, when self.algorithm has its new value; the lenient mode lets any value
    // through.
    if (params.contains("algorithm")) derive_from_algorithm(self, false);
    if (params.contains("feature_column_indices") || params.contains("target_column_indices"))
        derive_exogenous_columns(self);
    // the flag keeps telling the scale of the models held: a new choice applies from the next
    // training afresh, at once only when there are no models
    if (log_choice && !truthy(nb::getattr(self, "model", none())))
        nb::setattr(self, "log_transformed", log_scale_choice(self));
    // Has to follow the loop, since the rebuilt dictionary takes the algorithm, its type and the
    // engine keywords from the instance.
    if (keywords_changed) reset_all_args(self);
    return self;
}

static nb::object get_exogenous_modelnames(nb::object) {
    return global("EXOGENOUS_MODELS");
}

// ---- multiplicative Holt-Winters -------------------------------------------

static bool is_prediction_valid(nb::object, nb::object true_value, nb::object predicted_value) {
    // The comparison is false for a NaN error, so a forecast that cannot be scored counts as
    // invalid.
    nb::object smape_error = global("PelMoraUtils").attr("adjusted_smape")(true_value, predicted_value);
    return lt(smape_error, nb::int_(90));
}

// Tries up to seven training shares, from 0.99 down to 0.3, and builds a new model for each. It
// stops at the first model that reports itself initialized and whose forecast is_prediction_valid
// accepts. If none passes, the model in the slot is reset and a warning is logged, with no
// exception raised.
static void initialize_hw_multiplicative(nb::object self, nb::object model_col, nb::object vals_df_array) {
    static const double init_sizes[] = {0.99, 0.9, 0.8, 0.7, 0.5, 0.4, 0.3};
    bool model_initialized = false;
    bool valid_predictions = false;
    for (int itr = 0; !model_initialized && itr < 7;) {
        nb::object hw_min_train_size = nb::float_(init_sizes[itr]);
        // Advanced before the attempt, so one that throws still moves on to the next share and the
        // loop ends.
        ++itr;
        try {
            nb::object all_args = self.attr("all_args");
            // Written into the forecaster's own all_args, so the last share tried stays there: if
            // 0.99 and 0.9 fail and 0.8 succeeds, min_training_data remains 0.8 until all_args is
            // rebuilt.
            all_args["min_training_data"] = hw_min_train_size;
            nb::object model = self.attr("model");
            // Replaces the model of the previous attempt, so no share starts from a partly trained
            // one. The list must already have an entry at model_col, as assignment does not extend
            // it.
            model[model_col] = self.attr("_getModel")(**nb::borrow<nb::dict>(all_args));
            nb::object m = model[model_col];
            // The first index of vals_df_array is the target, so this passes the whole series of
            // one target as a plain list.
            m.attr("update_model")(self.attr("_timestamps"), vals_df_array[model_col].attr("tolist")());
            model_initialized = truthy(m.attr("is_initialized")());
            valid_predictions = false;
            if (model_initialized) {
                // The forecast is asked for the time of the last update and set against the last
                // value of the series, so a model that cannot come near data it has already seen
                // is rejected.
                nb::object prediction = m.attr("forecast_at")(self.attr("get_last_updated")());
                nb::object last_value = vals_df_array[model_col][nb::int_(-1)];
                if (truthy(self.attr("debug")))
                    py_print("Predictions == ", prediction, "Last value==", last_value, "min_training_data",
                             hw_min_train_size);
                valid_predictions = truthy(self.attr("is_prediction_valid")(last_value, prediction));
            }
        } catch (nb::python_error& e) {
            // An error that passes this test costs only the current share: it is logged and the
            // next one is tried. Others leave the function.
            if (!is_exception(e)) throw;
            warn_log("Failed to train/update Model.", e.value());
        }
        // Both conditions must hold to end the loop. If forecasting throws after the model
        // reported itself initialized, valid_predictions is still false from its reset, and the
        // next share is tried.
        model_initialized = model_initialized && valid_predictions;
    }
    if (!model_initialized) {
        // The slot still holds the model of the last attempt that managed to build one, possibly
        // trained but rejected, so it is cleared before anyone forecasts with it.
        self.attr("model")[model_col].attr("reset_model")();
        warn_log("Failed to train/update HW Multiplicative Model.");
    }
}

// ---- fitted-model queries --------------------------------------------------

static nb::object get_train_size(nb::object self) {
    // Each initialized model overwrites the total, so the last one decides. The last time plus one
    // is the row count when times run from 0: a last time of 99 gives 100. With no initialized
    // model the earlier value is returned, which is None after construction.
    for (nb::handle m : self.attr("model"))
        if (truthy(m.attr("is_initialized")()))
            nb::setattr(self, "_totalsamples", m.attr("last_time_updated") + nb::int_(1));
    return self.attr("_totalsamples");
}

static nb::object get_last_updated(nb::object self, nb::object inmodle_array) {
    nb::object result = nb::int_(-1);
    // Exogenous algorithms are answered from the stored timestamps, without asking the models; an
    // empty sequence gives -1.
    if (contains(global("EXOGENOUS_MODELS"), self.attr("model_name"))) {
        nb::object ts = self.attr("_timestamps");
        if (nb::len(ts) >= 1) result = ts[nb::int_(-1)];
        return result;
    }
    // A caller working on copies of the models can pass them here and get their time instead of
    // that of the models held.
    nb::object models = inmodle_array.is_none() ? self.attr("model") : inmodle_array;
    // The loop does not stop early: when the models differ, the last initialized one in the list
    // decides.
    for (nb::handle m : models)
        if (truthy(m.attr("is_initialized")())) result = m.attr("last_time_updated");
    return result;
}

static nb::object get_train_interval(nb::object self) {
    nb::object result = nb::int_(-1);
    if (contains(global("EXOGENOUS_MODELS"), self.attr("model_name"))) {
        nb::object ts = self.attr("_timestamps");
        // One gap takes two timestamps, and the last two are used: 10, 20, 30 gives 10. With fewer
        // the answer stays -1. The other algorithms report the average interval kept by their last
        // initialized model.
        if (nb::len(ts) >= 2) result = ts[nb::int_(-1)] - ts[nb::int_(-2)];
        return result;
    }
    for (nb::handle m : self.attr("model"))
        if (truthy(m.attr("is_initialized")())) result = m.attr("average_interval");
    return result;
}

// ---- persistence -----------------------------------------------------------

static nb::object forecaster_getstate(nb::object self) {
    // Starts from an empty list each time, so pickling the same forecaster twice does not append a
    // second set of blobs to the first.
    nb::setattr(self, "model_dumps", nb::list());
    nb::dict state = without_own_lock(self.attr("__dict__"), kPredictionLock);
    nb::object pickle = global("pickle");
    nb::object dumps = state["model_dumps"];
    // Each model becomes a bytes object of its own, in list order. forecaster_setstate loads them
    // in that order, which keeps each model at its target's position.
    for (nb::handle m : self.attr("model")) dumps.attr("append")(pickle.attr("dumps")(m));
    state["pmts_context"] = none();
    return state;
}

static void forecaster_setstate(nb::object self, nb::object state) {
    self.attr("__dict__").attr("update")(state);
    fill_flags(self, true);
    // Tells the two saved forms apart: state without blobs already has its models in `model` and
    // needs no loading, only an empty model_dumps for the next pickling.
    if (!has(self, "model_dumps")) {
        // Pickles made before the models were kept as blobs carry the models themselves.
        if (!has(self, "model")) nb::setattr(self, "model", nb::list());
        nb::setattr(self, "model_dumps", nb::list());
        return;
    }
    nb::list models;
    // The list is attached while still empty and filled through the same reference below,
    // replacing any `model` entry that came with the state.
    nb::setattr(self, "model", models);
    // The blobs are part of a pickle that may come from a file: they restore engine models
    // from their native state and nothing else.
    for (nb::handle blob : self.attr("model_dumps")) {
        // Tested before loading, so a malformed entry fails with pickle's own error type and a
        // clear message.
        if (!is_bytes(blob))
            raise(global("pickle").attr("UnpicklingError"), nb::str("a saved engine model must be bytes"));
        models.append(restricted_loads(blob, kEngineModel,
                                       "Refusing to load '%s': a saved forecaster holds engine models only"));
    }
}

// ---- module ----------------------------------------------------------------

static const char* kDoc =
    "Statistical forecaster over the forecasting engine: one engine model per target column.\n\n"
    "Parameters\n----------\n"
    "algorithm : str, default='hw'\n"
    "    'hw' (Holt-Winters), 'arima', 'arma', 'bats', 'autoforecaster' or one of the exogenous\n"
    "    models 'arimax', 'arimax_palr', 'arimax_rsar', 'arimax_rar', 'arimax_dmlr' (any case).\n"
    "algorithm_type : str, default='additive'\n"
    "    Holt-Winters variant, 'additive' or 'multiplicative'.\n"
    "ts_icol_loc : -1 or list of int, default=-1\n"
    "    [position] of the time column; -1 when rows are equally spaced and ordered.\n"
    "prediction_horizon : int, default=1\n"
    "    Number of future rows per forecast.\n"
    "log_transformed : bool, default=True\n"
    "    Model the targets on the scale ln(2 + y) (the keyword log_transform overrides it).\n"
    "lookback_win : int, default=1\n"
    "    Look-back length, kept for pipelines.\n"
    "target_column_indices : -1 or list of int, default=-1\n"
    "    Target column positions; -1 for every column but the time column.\n"
    "feature_column_indices : -1 or list of int, default=-1\n"
    "    Feature column positions; features that are not targets are exogenous.\n"
    "debug : bool, default=False\n"
    "    Print diagnostic lines.\n"
    "difference_all_data, disable_difference, diff_eta : bool\n"
    "    Differencing switches of the exogenous models.\n"
    "**kwargs : engine keywords\n"
    "    samples_per_season (season length, or the largest season when compute_seasonality),\n"
    "    initial_training_seasons (seasons used for training, more than 1), compute_seasonality\n"
    "    (let the engine find the season), error_history_length and use_full_error_history (error\n"
    "    statistics), error_horizon_length (ARIMA error horizon), force_model (use the given orders\n"
    "    even when unsuitable), min_training_data (training data used to learn the coefficients;\n"
    "    a value below 1 is a share of the rows; non-positive lets the engine decide), p_min, p_max,\n"
    "    q_min, q_max (bounds of the AR and MA orders; p_max below 0: the largest supported), d,\n"
    "    training_sample_size (BATS training size), box_cox_transform (estimate the Box-Cox\n"
    "    parameter). Sizes below 1 are shares of the training rows.";

/// One attempt at binding the engine and the algorithm names.
static void import_engine(Module& m) {
    // Set ahead of the import below, so that it is in place when the engine's modules run.
    global("os").attr("environ")["QIVO_LAZY_JVM"] = "true";
    m.import("velora_ts_libs.deps.qivo", "qivo");
    m.import_from("velora_ts_libs.pelmora.pelmora_utils", {"PelMoraUtils"});
    m.import("velora_ts_libs.utils.pelmora", "pm");
}

}  // namespace pelmora

using namespace pelmora;

VELORA_MODULE(m) {
    m.import("logging");
    m.import("pickle");
    m.import("os");
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("sklearn.utils.validation", {"check_array", "check_is_fitted"});
    m.import_from("velora_ts_libs.pelmora.pelmora_utils", {"PelMoraUtils"});
    m.import("velora_ts_libs.utils.imputer_helper", "imputer_helper");
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});
    m.import_from("velora_ts_libs.utils.score", {"Score"});

    // The logger carries the module's name, and its level drops info and debug messages.
    nb::object log = global("logging").attr("getLogger")(m.name());
    log.attr("setLevel")("WARNING");
    m.set("logger", log);

    try {
        m.import("os");
        import_engine(m);
    } catch (nb::python_error& e) {
        // An error that passes this test does not stop the module from loading; it is reported and
        // leads to one more try. Others go on to the importer.
        if (!is_exception(e)) throw;
        py_print("Exception importing qivo");
        try {
            // Python removes a module whose import failed from its cache, so this runs the import
            // again. If it fails too, the message is printed and the class is still defined, with
            // engine names possibly unbound until something looks them up.
            import_engine(m);
        } catch (nb::python_error& e2) {
            if (!is_exception(e2)) throw;
            py_print("Exception importing qivo twice");
        }
    }

    // Collected from the engine's algorithm table, so an entry added there with the exogenous
    // setup is picked up here without a second list to maintain.
    nb::set exogenous;
    for (const auto& a : engine::kForecasterAlgorithms)
        if (a.setup == engine::Setup::Exogenous) exogenous.add(nb::str(a.name));
    m.set("EXOGENOUS_MODELS", exogenous);

    // The handle owns nothing, so the finished class goes through keep. get_params and set_params
    // need it to start super() after this class and reach scikit-learn's version.
    ForecasterCls = keep(Class(m, "PelMoraForecaster", {global("BaseEstimator")}, kDoc)
        .def("__init__", forecaster_init,
             {"self", arg("algorithm") = "hw", arg("algorithm_type") = "additive", arg("ts_icol_loc") = -1,
              arg("prediction_horizon") = 1, arg("log_transformed") = true, arg("lookback_win") = 1,
              arg("target_column_indices") = -1, arg("feature_column_indices") = -1, arg("debug") = false,
              arg("difference_all_data") = true, arg("disable_difference") = false, arg("diff_eta") = true,
              varkw("kwargs")})
        .def("get_model_params", get_model_params, {"self"}, "The engine keyword dictionary (not a copy).")
        .def("is_prediction_valid", is_prediction_valid, {"self", "true_value", "predicted_value"},
             "True when the adjusted SMAPE of the forecast against the true value is below 90.")
        .def("initialize_hw_multiplicative", initialize_hw_multiplicative, {"self", "model_col", "vals_df_array"},
             "Train the multiplicative Holt-Winters model of one target with falling training shares.")
        .def("name", forecaster_name, {"self"}, "The text 'PelMoraForecaster'.")
        .def("get_train_size", get_train_size, {"self"}, "Number of training samples of the fitted models.")
        .def("get_last_updated", get_last_updated, {"self", arg("inmodle_array") = none()},
             "Time of the last update of the models (or of the given model list); -1 when unknown.")
        .def("get_train_interval", get_train_interval, {"self"}, "Mean spacing of the training times; -1 when unknown.")
        .def("get_params", get_params, {"self", arg("deep") = true},
             "The constructor's parameters and the engine keywords given; clone rebuilds the same forecaster.")
        .def("set_params", set_params, {"self", varkw("params")},
             "Set constructor parameters and engine keywords (the others keep their values); returns self.")
        .def("_getModel", get_model, {"self", varkw("kw_args")})
        .def("fit", fit, {"self", "X", arg("y") = none(), arg("_reset_model") = false},
             "Train one engine model per target column of X (or update fitted models with X); returns self.")
        .def("predict", predict,
             {"self", arg("X") = none(), arg("prediction_horizon") = -1, arg("ts_col_loc") = -1,
              arg("prediction_type") = "forecast", arg("supporting_features") = none()},
             "Forecast after X (or after the training data), or predict over sliding windows of X.\n"
             "Returns an ndarray of shape (steps, n_targets).")
        .def("predict_sliding_window", predict_sliding_window,
             {"self", "X", arg("prediction_horizon") = 1, arg("ts_col_loc") = -1, arg("supporting_features") = none()},
             "One forecast per position of a window sliding over the rows of X.")
        .def("predict_multi_step_sliding_window", predict_multi_step_sliding_window,
             {"self", "X", arg("prediction_horizon") = 1, arg("ts_col_loc") = -1, arg("supporting_features") = none()},
             "Multi-step forecasts over a window sliding over the rows of X.")
        .def("_get_exogenous_matrix", get_exogenous_matrix,
             {"self", "X", "feature_column_indices", "ts_col", arg("future_exog") = false})
        .def("predict_on_history_single", predict_on_history_single,
             {"self", "X", arg("prediction_horizon") = -1, arg("ts_col_loc") = -1, arg("supporting_features") = none(),
              arg("ph_offset") = -1},
             "Feed the history X to the model copies and forecast the horizon after it.")
        .def_classmethod("get_exogenous_modelnames", get_exogenous_modelnames, {"cls"},
                         "The names of the algorithms that take exogenous columns.")
        .def_classmethod("get_model_id", get_model_id, {"cls", "algorithm_name", varkw("params")},
                         "Short model identifier 'st_' followed by digits.")
        .def("__getstate__", forecaster_getstate, {"self"})
        .def("__setstate__", forecaster_setstate, {"self", "state"})
        .def("set_model_fitted", set_model_fitted, {"self"}, "Mark the forecaster fitted.")
        .def_classmethod("get_estimators", get_estimators,
                         {"cls", arg("log_transform") = false, arg("target_column_indices") = -1,
                          arg("time_column_index") = -1, arg("prediction_horizon") = -1, arg("lookback_win") = 1},
                         "Four preset forecasters: Holt-Winters additive and multiplicative, ARIMA and BATS.")
        .def("get_models_copy", get_models_copy, {"self", arg("verbose") = false},
             "Independent copies of the engine models (pickled and unpickled), or None.")
        .finish());
}
