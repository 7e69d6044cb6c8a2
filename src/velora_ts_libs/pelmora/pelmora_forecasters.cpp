// Statistical forecaster: a scikit-learn style estimator over the forecasting
// engine, with one engine model per target column (Holt-Winters, ARIMA, ARMA,
// BATS, the automatic selector and the exogenous ARIMAX variants).
#include "kernels/engine/forecaster_algorithms.hpp"
#include "kernels/engine/model.hpp"
#include "support/unpickle.h"
#include "support/integers.h"
#include "support/interrupt.h"
#include "support/keep.h"
#include "support/velora.h"

#include <optional>
#include <string>

using namespace velora;

// ---- small Python-semantics helpers ----------------------------------------

namespace {

bool is_minus1(nb::handle o) {
    return eq(o, nb::int_(-1));
}

bool has(nb::handle o, const char* name) {
    return nb::hasattr(o, name);
}

/// X[:, col]
nb::object column(nb::handle X, nb::handle col) {
    return X[nb::make_tuple(all_rows(), col)];
}

long n_columns(nb::handle X) {
    return nb::cast<long>(to_int(X.attr("shape")[1]));
}

/// Messages.get_message(*values, message_id=id)
template <class... V> nb::object message(const char* id, V&&... values) {
    return global("Messages").attr("get_message")(std::forward<V>(values)..., nb::arg("message_id") = id);
}

void warn_log(const char* text, nb::handle exc = nb::handle()) {
    if (exc.is_valid())
        global("logger").attr("warning")(text, nb::arg("exc_info") = exc);
    else
        global("logger").attr("warning")(text);
}

bool any_nan(nb::handle X) {
    nb::object np = global("np");
    return lt(nb::int_(0), np.attr("count_nonzero")(np.attr("isnan")(X)));
}

/// Older objects lack some switches: give them their values by presence test.
void fill_flags(nb::handle self, bool difference_all_data) {
    if (!has(self, "is_exogenous_pipeline_")) nb::setattr(self, "is_exogenous_pipeline_", nb::bool_(false));
    if (!has(self, "feature_column_indices")) nb::setattr(self, "feature_column_indices", nb::list());
    if (!has(self, "difference_all_data")) nb::setattr(self, "difference_all_data", nb::bool_(difference_all_data));
    if (!has(self, "diff_eta")) nb::setattr(self, "diff_eta", nb::bool_(true));
    if (!has(self, "disable_difference")) nb::setattr(self, "disable_difference", nb::bool_(false));
}

/// Distinct positions of `features` that are not in `targets`, in first-seen order.
nb::list exogenous_positions(nb::handle features, nb::handle targets) {
    nb::set target_set(targets);
    nb::list out;
    for (nb::handle f : features)
        if (!contains(target_set, f) && !contains(out, f)) out.append(f);
    return out;
}

bool is_exogenous_name(nb::handle name) {
    return contains(global("EXOGENOUS_MODELS"), name);
}

/// Turns each row of a result array into a plain list and appends it.
void append_rows(nb::list& out, nb::handle result) {
    for (nb::handle row : result) out.append(has(row, "tolist") ? row.attr("tolist")() : nb::list(row));
}

}  // namespace

// ---- construction and accessors --------------------------------------------

static nb::handle ForecasterCls;

/// The keywords the engine models read (besides the constructor's parameters); the only ones
/// `**kwargs` accepts.
static const char* const kEngineKeywords[] = {
    "min_training_data",     "samples_per_season",     "initial_training_seasons", "compute_seasonality",
    "error_history_length",  "use_full_error_history", "error_horizon_length",     "force_model",
    "p_min",                 "p_max",                  "d",                        "q_min",
    "q_max",                 "training_sample_size",   "box_cox_transform",        "log_transform"};

static bool is_engine_keyword(nb::handle key) {
    if (!is_str(key)) return false;
    std::string k = nb::cast<std::string>(key);
    for (const char* name : kEngineKeywords)
        if (k == name) return true;
    return false;
}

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
    nb::object own = nb::borrow(self.attr("__dict__")).attr("get")("_engine_kwargs");
    if (!own.is_none()) return nb::borrow<nb::dict>(own);
    nb::dict out;
    nb::object all_args = nb::getattr(self, "all_args", none());
    if (is_dict(all_args))
        for (auto [key, value] : nb::borrow<nb::dict>(all_args))
            if (is_engine_keyword(key)) out[key] = value;
    nb::setattr(self, "_engine_kwargs", out);
    return out;
}

/// all_args as a new forecaster has it: the caller's engine keywords, the algorithm and its type.
static void reset_all_args(nb::handle self) {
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
    nb::setattr(self, "model_name", nb::str("hw"));
    nb::setattr(self, "is_exogenous_pipeline_", nb::bool_(false));
    nb::object algorithm = self.attr("algorithm");
    if (algorithm.is_none() || eq(algorithm, nb::str("None"))) return;
    nb::setattr(self, "model_name", algorithm);
    if (!strict && !is_str(algorithm)) return;
    if (is_exogenous_name(algorithm.attr("lower")())) nb::setattr(self, "is_exogenous_pipeline_", nb::bool_(true));
}

/// exog_column_indices and n_features_ from the feature and target column lists.
static void derive_exogenous_columns(nb::handle self) {
    nb::setattr(self, "exog_column_indices", nb::int_(-1));
    nb::setattr(self, "n_features_", nb::int_(-1));
    nb::object features = self.attr("feature_column_indices"), targets = self.attr("target_column_indices");
    if (is_minus1(features) || is_minus1(targets)) return;
    nb::list exog = exogenous_positions(features, targets);
    nb::setattr(self, "exog_column_indices", exog);
    if (nb::len(exog) > 0) nb::setattr(self, "n_features_", nb::int_(nb::len(exog)));
}

static void forecaster_init(nb::object self, nb::object algorithm, nb::object algorithm_type, nb::object ts_icol_loc,
                            nb::object prediction_horizon, nb::object log_transformed, nb::object lookback_win,
                            nb::object target_column_indices, nb::object feature_column_indices, nb::object debug,
                            nb::object difference_all_data, nb::object disable_difference, nb::object diff_eta,
                            nb::dict kwargs) {
    check_engine_keywords(kwargs);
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
    nb::setattr(self, "model", nb::list());
    nb::setattr(self, "model_dumps", nb::list());
    nb::setattr(self, "model_update_predict", none());

    nb::setattr(self, "log_transformed",
                kwargs.contains("log_transform") ? nb::object(kwargs["log_transform"]) : log_transformed);

    nb::setattr(self, "compute_periodicity", nb::bool_(true));
    nb::setattr(self, "model_description", none());
    nb::setattr(self, "model_family", nb::str("statistical"));
    nb::setattr(self, "model_id", none());
    nb::setattr(self, "n_targets_", nb::int_(-1));
    derive_exogenous_columns(self);

    nb::setattr(self, "algorithm", algorithm);
    derive_from_algorithm(self, true);
    nb::setattr(self, "algorithm_type", algorithm_type);

    // the caller's keywords stay apart from all_args, which fit extends with what it derives
    nb::dict given;
    given.update(kwargs);
    nb::setattr(self, "_engine_kwargs", given);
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
    params.update(caller_engine_keywords(self));
    return params;
}

/// Sets constructor parameters and engine keywords as the constructor would have; the
/// engine keywords not named keep their values. A name that is neither is scikit-learn's
/// ValueError "Invalid parameter ...", raised before anything is changed.
static nb::object set_params(nb::object self, nb::dict params) {
    nb::object named = super_(ForecasterCls, self).attr("get_params")(nb::arg("deep") = false);
    for (auto [key, value] : params)
        if (!contains(named, key) && !is_engine_keyword(key))
            raise(PyExc_ValueError, "Invalid parameter " + repr_string(key) + " for PelMoraForecaster: the parameters are " +
                                       nb::cast<std::string>(to_str(global("sorted")(named).attr("__repr__")())) +
                                       " and the engine keywords " + engine_keyword_list());
    nb::dict engine = caller_engine_keywords(self);
    bool keywords_changed = false;
    for (auto [key, value] : params) {
        if (contains(named, key)) {
            nb::setattr(self, key, value);
            keywords_changed = keywords_changed || eq(key, nb::str("algorithm")) || eq(key, nb::str("algorithm_type"));
        } else {
            engine[key] = value;
            keywords_changed = true;
        }
    }
    if (params.contains("algorithm")) derive_from_algorithm(self, false);
    if (params.contains("feature_column_indices") || params.contains("target_column_indices"))
        derive_exogenous_columns(self);
    if (engine.contains("log_transform")) nb::setattr(self, "log_transformed", engine["log_transform"]);
    if (keywords_changed) reset_all_args(self);
    return self;
}

static nb::object get_exogenous_modelnames(nb::object) {
    return global("EXOGENOUS_MODELS");
}

// ---- multiplicative Holt-Winters -------------------------------------------

static bool is_prediction_valid(nb::object, nb::object true_value, nb::object predicted_value) {
    nb::object smape_error = global("PelMoraUtils").attr("adjusted_smape")(true_value, predicted_value);
    return lt(smape_error, nb::int_(90));
}

static void initialize_hw_multiplicative(nb::object self, nb::object model_col, nb::object vals_df_array) {
    static const double init_sizes[] = {0.99, 0.9, 0.8, 0.7, 0.5, 0.4, 0.3};
    bool model_initialized = false;
    bool valid_predictions = false;
    for (int itr = 0; !model_initialized && itr < 7;) {
        nb::object hw_min_train_size = nb::float_(init_sizes[itr]);
        ++itr;
        try {
            nb::object all_args = self.attr("all_args");
            all_args["min_training_data"] = hw_min_train_size;
            nb::object model = self.attr("model");
            model[model_col] = self.attr("_getModel")(**nb::borrow<nb::dict>(all_args));
            nb::object m = model[model_col];
            m.attr("update_model")(self.attr("_timestamps"), vals_df_array[model_col].attr("tolist")());
            model_initialized = truthy(m.attr("is_initialized")());
            valid_predictions = false;
            if (model_initialized) {
                nb::object prediction = m.attr("forecast_at")(self.attr("get_last_updated")());
                nb::object last_value = vals_df_array[model_col][nb::int_(-1)];
                if (truthy(self.attr("debug")))
                    py_print("Predictions == ", prediction, "Last value==", last_value, "min_training_data",
                             hw_min_train_size);
                valid_predictions = truthy(self.attr("is_prediction_valid")(last_value, prediction));
            }
        } catch (nb::python_error& e) {
            if (!is_exception(e)) throw;
            warn_log("Failed to train/update Model.", e.value());
        }
        model_initialized = model_initialized && valid_predictions;
    }
    if (!model_initialized) {
        self.attr("model")[model_col].attr("reset_model")();
        warn_log("Failed to train/update HW Multiplicative Model.");
    }
}

// ---- fitted-model queries --------------------------------------------------

static nb::object get_train_size(nb::object self) {
    for (nb::handle m : self.attr("model"))
        if (truthy(m.attr("is_initialized")()))
            nb::setattr(self, "_totalsamples", add(m.attr("last_time_updated"), nb::int_(1)));
    return self.attr("_totalsamples");
}

static nb::object get_last_updated(nb::object self, nb::object inmodle_array) {
    nb::object result = nb::int_(-1);
    if (contains(global("EXOGENOUS_MODELS"), self.attr("model_name"))) {
        nb::object ts = self.attr("_timestamps");
        if (nb::len(ts) >= 1) result = ts[nb::int_(-1)];
        return result;
    }
    nb::object models = inmodle_array.is_none() ? self.attr("model") : inmodle_array;
    for (nb::handle m : models)
        if (truthy(m.attr("is_initialized")())) result = m.attr("last_time_updated");
    return result;
}

static nb::object get_train_interval(nb::object self) {
    nb::object result = nb::int_(-1);
    if (contains(global("EXOGENOUS_MODELS"), self.attr("model_name"))) {
        nb::object ts = self.attr("_timestamps");
        if (nb::len(ts) >= 2) result = sub(ts[nb::int_(-1)], ts[nb::int_(-2)]);
        return result;
    }
    for (nb::handle m : self.attr("model"))
        if (truthy(m.attr("is_initialized")())) result = m.attr("average_interval");
    return result;
}

// ---- engine model factory --------------------------------------------------

namespace {

bool is_fraction(nb::handle v, nb::handle total) {
    return lt(v, nb::int_(1)) && !total.is_none();
}

/// int(round(v * total, 14)): the rounding keeps 0.29 * 100 at 29.
nb::object fraction_rows(nb::handle v, nb::handle total) {
    return to_int(global("round")(mul(v, total), 14));
}

bool given(const nb::dict& kw, const char* key) {
    return kw.contains(key) && !kw[key].is_none();
}

/// Copies the algorithm's keywords given in kw_args into alg_args in order, share keywords
/// converted to rows.
void copy_keys(nb::dict& alg_args, const nb::dict& kw_args, nb::handle total, const engine::ForecasterAlgorithm& a) {
    for (const engine::FactoryKey& key : a.keys) {
        if (!key.name || !given(kw_args, key.name)) continue;
        nb::object v = kw_args[key.name];
        if (key.share && is_fraction(v, total)) {
            if (a.cap > 0.0 && lt(nb::float_(a.cap), v)) v = nb::float_(a.cap);
            nb::object rows = fraction_rows(v, total);
            if (key.floor != engine::kNoFloor && le(rows, nb::int_(0))) rows = nb::int_(key.floor);
            alg_args[key.name] = rows;
        } else {
            alg_args[key.name] = v;
        }
    }
}

}  // namespace

static void describe_model(nb::object self, nb::object algorithm, const nb::dict& alg_args, bool hw) {
    if (hw) {
        nb::str underscore("_");
        if (!contains(self.attr("algorithm"), underscore) && !contains(self.attr("model_name"), underscore))
            nb::setattr(self, "model_name", add(add(self.attr("algorithm"), underscore), alg_args["algorithm_type"]));
    }
    nb::setattr(self, "model_id", global("PelMoraForecaster").attr("get_model_id")(algorithm, **alg_args));
    nb::setattr(self, "model_description", add(add(self.attr("algorithm"), nb::str("_")), to_str(alg_args)));
}

/// True once the forecaster itself has written a season into all_args (derived from the rows or
/// found in the data): that season is not the caller's.
static bool season_from_data(nb::handle self) {
    return truthy(nb::getattr(self, "_season_from_data", nb::bool_(false)));
}

static void mark_season_from_data(nb::handle self) {
    nb::setattr(self, "_season_from_data", nb::bool_(true));
}

/// The caller's season of kw_args as a number of rows (a share of the rows below 1, as for
/// Holt-Winters), or an invalid object when the caller gave none.
static nb::object caller_season(nb::handle self, const nb::dict& kw_args) {
    if (!given(kw_args, "samples_per_season") || season_from_data(self)) return nb::object();
    nb::object v = kw_args["samples_per_season"];
    nb::object total = self.attr("_totalsamples");
    if (!is_fraction(v, total)) return v;
    if (lt(nb::float_(0.5), v)) v = nb::float_(0.5);
    nb::object rows = fraction_rows(v, total);
    return le(rows, nb::int_(0)) ? nb::object(nb::int_(2)) : rows;
}

/// Calls an engine factory with alg_args, and with the caller's season when one is given.
static nb::object call_factory(const char* factory, const nb::dict& alg_args, nb::handle season = nb::handle()) {
    nb::object f = global("qivo").attr("forecasters").attr(factory);
    nb::dict kw;
    kw.update(alg_args);
    if (season.is_valid()) kw["samples_per_season"] = season;
    return f(**kw);
}

/// The Holt-Winters model: with min_training_data, on that share of the rows (0.99 and above: all
/// of them); otherwise the season and the training seasons come from the rows when not given.
static nb::object holt_winters_model(nb::object self, nb::object algorithm, const nb::dict& kw_args,
                                     const engine::ForecasterAlgorithm& a) {
    nb::object total = self.attr("_totalsamples");
    nb::object all_args = self.attr("all_args");
    nb::dict alg_args;
    if (kw_args.contains("min_training_data")) {
        nb::object n = kw_args["min_training_data"];
        nb::object one = nb::int_(1);
        if (lt(n, one) && le(nb::float_(0.99), n)) n = total;  // 0.99 and above count as all rows
        if (lt(n, one) && lt(n, nb::float_(0.99))) n = to_int(mul(total, n));
        n = global("min")(n, nb::int_(1000000));
        nb::object type = nb::str("additive");
        if (kw_args.contains("algorithm_type") && truthy(kw_args["algorithm_type"])) type = kw_args["algorithm_type"];
        alg_args["algorithm_type"] = type;
        alg_args["number_of_samples"] = n;
        alg_args["min_training_data"] = kw_args["min_training_data"];
        alg_args["is_season_length"] = false;
        describe_model(self, algorithm, alg_args, true);
        nb::dict hw_args;
        hw_args["is_season_length"] = alg_args["is_season_length"];
        hw_args["number_of_samples"] = to_int(alg_args["number_of_samples"]);
        hw_args["algorithm_type"] = alg_args["algorithm_type"];
        return call_factory(a.factory, hw_args, a.takes_season ? caller_season(self, kw_args) : nb::object());
    }
    nb::object two = nb::int_(2);
    copy_keys(alg_args, kw_args, total, a);
    if (!alg_args.contains("samples_per_season")) {
        nb::object sps = total.is_none() ? two : to_int(mul(total, nb::float_(0.25)));
        if (le(sps, nb::int_(0))) sps = two;  // fewer than four rows: the smallest season
        alg_args["samples_per_season"] = sps;
        all_args["samples_per_season"] = sps;
        mark_season_from_data(self);
    }
    if (!alg_args.contains("initial_training_seasons")) {
        nb::object its = two;
        if (!total.is_none() && !alg_args["samples_per_season"].is_none())
            its = to_int(truediv(total, to_int(alg_args["samples_per_season"])));
        alg_args["initial_training_seasons"] = its;
        all_args["initial_training_seasons"] = its;
    }
    if (!alg_args.contains("algorithm_type")) alg_args["algorithm_type"] = "additive";
    describe_model(self, algorithm, alg_args, true);
    return call_factory(a.factory, alg_args);
}

/// The engine model of the algorithm named in kw["algorithm"], built as its row of the table says.
static nb::object get_model(nb::object self, nb::dict kw) {
    nb::dict kw_args;
    kw_args.update(kw);
    nb::object algorithm = kw_args["algorithm"];
    auto setting = [&](const char* key) {
        return kw_args.contains(key) ? nb::object(kw_args[key]) : nb::object(self.attr(key));
    };
    nb::object difference_all_data = setting("difference_all_data"), disable_difference = setting("disable_difference"),
               diff_eta = setting("diff_eta");
    std::string alg = nb::cast<std::string>(to_str(algorithm.attr("lower")()));
    const engine::ForecasterAlgorithm* a = engine::find_forecaster_algorithm(alg.c_str());
    if (!a) raise(PyExc_ValueError, message("VELORATSLIBS0004E"));
    if (a->setup == engine::Setup::Exogenous)
        return global("qivo")
            .attr("forecasters")
            .attr(a->factory)(nb::arg("disable_difference") = disable_difference,
                              nb::arg("difference_all_data") = difference_all_data, nb::arg("diff_eta") = diff_eta);
    if (a->setup == engine::Setup::HoltWinters) return holt_winters_model(self, algorithm, kw_args, *a);

    nb::object total = self.attr("_totalsamples");
    nb::dict alg_args;
    if (!kw_args.contains(a->size_key)) kw_args[a->size_key] = engine::kAllRows;
    copy_keys(alg_args, kw_args, total, *a);
    nb::object fewest = nb::int_(a->min_rows);
    if (a->size_rule == engine::SizeRule::RowsIfNone && !alg_args.contains(a->size_key)) {
        alg_args[a->size_key] = total.is_none() ? fewest : total;
    } else if (a->size_rule == engine::SizeRule::AtLeastMin) {
        if (!alg_args.contains(a->size_key)) {
            alg_args[a->size_key] = fewest;
            self.attr("all_args")[a->size_key] = fewest;
        } else if (lt(alg_args[a->size_key], fewest)) {
            alg_args[a->size_key] = fewest;
        }
    }
    describe_model(self, algorithm, alg_args, false);
    return call_factory(a->factory, alg_args, a->takes_season ? caller_season(self, kw_args) : nb::object());
}

static nb::object get_model_id(nb::object, nb::object algorithm_name, nb::dict params) {
    auto param = [&](const char* key) { return params.contains(key) ? nb::object(params[key]) : nb::object(none()); };
    nb::object algorithm_type = param("algorithm_type"), compute_seasonality = param("compute_seasonality"),
               box_cox_transform = param("box_cox_transform"), use_full_error_history = param("use_full_error_history"),
               force_model = param("force_model"), min_training_data = param("min_training_data"),
               number_of_samples = param("number_of_samples"), is_season_length = param("is_season_length");
    auto is_ = [](nb::handle a, PyObject* b) { return a.ptr() == b; };
    auto name_is = [&](const char* n) { return eq(algorithm_name.attr("lower")(), nb::str(n)); };
    auto type_is = [&](const char* t) { return eq(algorithm_type.attr("lower")(), nb::str(t)); };

    std::string id = "st_";
    if (name_is("hw") && type_is("additive") && is_(compute_seasonality, Py_False) &&
        is_(use_full_error_history, Py_False))
        id += "1";
    if (name_is("hw") && type_is("multiplicative") && is_(compute_seasonality, Py_False) &&
        is_(use_full_error_history, Py_None))
        id += "2";
    if (name_is("hw") && type_is("additive") && is_(is_season_length, Py_False) && !number_of_samples.is_none())
        id += "6";
    if (name_is("hw") && type_is("multiplicative") && is_(is_season_length, Py_False) && !number_of_samples.is_none())
        id += "7";
    if (name_is("bats") && is_(box_cox_transform, Py_False)) id += "3";
    if (name_is("arima") && is_(use_full_error_history, Py_True) && is_(force_model, Py_True) &&
        eq(min_training_data, nb::int_(-1)))
        id += "4";
    if (name_is("autoforecaster")) id += "5";
    return nb::str(id.c_str());
}

static nb::object get_estimators(nb::object cls, nb::object log_transform, nb::object target_column_indices,
                                 nb::object time_column_index, nb::object prediction_horizon, nb::object lookback_win) {
    log_transform = nb::bool_(false);
    nb::object forecasters = global("pm").attr("Forecasters");
    auto common = [&](nb::dict kw) {
        kw["log_transform"] = log_transform;
        kw["prediction_horizon"] = prediction_horizon;
        kw["lookback_win"] = lookback_win;
        kw["target_column_indices"] = target_column_indices;
        kw["ts_icol_loc"] = time_column_index;
        return cls(**kw);
    };
    nb::list out;
    for (const char* type : {"additive", "multiplicative"}) {
        nb::dict kw;
        kw["algorithm"] = forecasters.attr("hw");
        kw["algorithm_type"] = type;
        kw["min_training_data"] = 0.99;
        out.append(common(kw));
    }
    nb::dict arima;
    arima["algorithm"] = forecasters.attr("arima");
    arima["use_full_error_history"] = true;
    arima["force_model"] = false;
    arima["min_training_data"] = -1;
    out.append(common(arima));
    nb::dict bats;
    bats["algorithm"] = forecasters.attr("bats");
    bats["training_sample_size"] = 0.25;
    bats["box_cox_transform"] = false;
    out.append(common(bats));
    return out;
}

// ---- fitted state shared by fit and prediction ------------------------------

/// The not-fitted error of a prediction: Exception with the text of the fitted check's error.
static void check_fitted(nb::handle self) {
    try {
        global("check_is_fitted")(self, "is_fitted_", nb::arg("msg") = message("VELORATSLIBS0056E"));
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        raise_during(PyExc_Exception, to_str(e.value()), e);
    }
}

/// The forecaster's own lock. A prediction feeds its rows into the model copies it keeps in
/// model_update_predict, so predictions (and the update of fit) on one forecaster take turns:
/// threads sharing a fitted forecaster get the forecasts a single thread gets. The lock is made
/// on first use and never pickled.
static nb::object prediction_lock(nb::handle self) {
    nb::object d = nb::borrow(self.attr("__dict__"));
    nb::object lock = d.attr("get")("_prediction_lock");
    if (lock.is_none()) lock = d.attr("setdefault")("_prediction_lock", import_name("threading", "RLock")());
    return lock;
}

/// body() holding the forecaster's lock.
static nb::object locked(nb::handle self, const std::function<nb::object()>& body) {
    return with_context(prediction_lock(self), [&](nb::handle) { return body(); });
}

// ---- fitting ---------------------------------------------------------------

static void set_model_fitted(nb::object self) {
    nb::setattr(self, "is_fitted_", nb::bool_(true));
}

/// True for the engine's own online models, whose list form of update_model
/// absorbs the rows one after the other exactly as the per-row calls would.
static bool is_native_model(nb::handle model) {
    nb::handle type = (PyObject*)Py_TYPE(model.ptr());
    nb::object module = nb::getattr(type, "__module__", none());
    return eq(module, nb::str("velora_ts_libs.deps.qivo.forecasters")) &&
           eq(nb::getattr(type, "__name__"), nb::str("ForecastingModel"));
}

/// Feeds one column row by row: update_model(time, value) per row.
static void train_row_by_row(nb::handle model, nb::handle timestamps, nb::handle vals) {
    if (is_native_model(model)) {
        model.attr("update_model")(timestamps, vals);
        return;
    }
    nb::object update = model.attr("update_model");
    std::size_t n = nb::len(vals);
    for (std::size_t r = 0; r < n; ++r) update(timestamps[r], vals[r]);
}

static void train_column(nb::object self, const engine::ForecasterAlgorithm* a, long col, nb::list& vals_df_array,
                         const std::optional<long>& ts_l, nb::object exogenous_matrix) {
    nb::object all_args = self.attr("all_args");
    nb::object model = self.attr("model");
    nb::object timestamps = self.attr("_timestamps");
    nb::object c = nb::int_(col);
    auto rows = [&]() {
        if (!ts_l) raise(PyExc_UnboundLocalError, "no target column was found in the training data");
        return *ts_l;
    };
    if (a && a->retries && rows() > 50) {
        bool model_initialized = false;
        nb::object exc = none();
        for (int itr = 0; !model_initialized && itr < 5;) {
            nb::object size = global("PelMoraUtils").attr("get_arima_init_size")(itr, rows());
            ++itr;
            try {
                all_args["min_training_data"] = size;
                model[c] = self.attr("_getModel")(**nb::borrow<nb::dict>(all_args));
                train_row_by_row(model[c], timestamps, vals_df_array[col].attr("tolist")());
                model_initialized = truthy(model[c].attr("is_initialized")());
            } catch (nb::python_error& e) {
                if (!is_exception(e)) throw;
                exc = nb::borrow(e.value());
            }
        }
        if (!truthy(model[c].attr("is_initialized")())) warn_log("Failed to train/update Model.", exc);
    } else if (a && a->setup == engine::Setup::Exogenous) {
        model[c].attr("update_model")(vals_df_array[col].attr("tolist")(), exogenous_matrix);
        nb::setattr(self, "is_exogenous_pipeline_", nb::bool_(true));
    } else if (eq(self.attr("algorithm"), global("pm").attr("Forecasters").attr("hw")) &&
               eq(self.attr("algorithm_type"), nb::str("multiplicative"))) {
        self.attr("initialize_hw_multiplicative")(c, vals_df_array);
    } else {
        nb::object vals = vals_df_array[col];
        train_row_by_row(model[c], timestamps, has(vals, "tolist") ? vals.attr("tolist")() : vals);
    }
    vals_df_array[col] = none();
}

/// The algorithm's row of the table, nullptr for a name it does not hold.
static const engine::ForecasterAlgorithm* algorithm_of(nb::handle self) {
    std::string name = nb::cast<std::string>(to_str(self.attr("algorithm").attr("lower")()));
    return engine::find_forecaster_algorithm(name.c_str());
}

/// Older objects lack some attributes of a fit: give them their starting values.
static void fill_fit_attributes(nb::object self, nb::object X) {
    fill_flags(self, false);
    if (has(self, "n_targets_")) return;
    nb::object tci = self.attr("target_column_indices");
    nb::object n = is_minus1(tci) ? nb::int_(nb::len(nb::object(X[nb::int_(0)]))) : nb::int_(nb::len(tci));
    nb::setattr(self, "n_targets_", n);
    nb::setattr(self, "n_features_", nb::int_(-1));
    nb::setattr(self, "exog_column_indices", nb::list());
    nb::setattr(self, "last_exogenous_values", nb::list());
    nb::setattr(self, "feature_column_indices", nb::list());
}

/// A forecaster with models: with _reset_model they are dropped (and fit starts afresh);
/// otherwise copies moved forward by the rows of X replace them. True when that ends the fit.
static bool update_fitted(nb::object self, nb::object X, nb::object reset_model) {
    nb::object models = self.attr("model");
    if (models.is_none() || eq(models, nb::list())) {
        nb::setattr(self, "model", nb::list());
        return false;
    }
    if (truthy(reset_model)) {
        for (nb::handle m : models) m.attr("reset_model")();
        nb::setattr(self, "model", nb::list());
        return false;
    }
    // the copies predict moved forward are taken before another prediction replaces them
    locked(self, [&]() -> nb::object {
        // the horizon is no matter here (the forecast is not kept), but must be one predict takes
        nb::object h = self.attr("prediction_horizon");
        if (is_int(h) && lt(h, nb::int_(1)))
            self.attr("predict")(X, nb::arg("prediction_horizon") = 1);
        else
            self.attr("predict")(X);
        nb::object updated = self.attr("model_update_predict");
        if (updated.is_none())
            warn_log("The models could not be updated with the new rows; the previous models are kept.");
        else
            nb::setattr(self, "model", updated);
        return none();
    });
    return true;
}

/// The algorithm's row of the table; TypeError or ValueError naming the valid algorithms for a
/// name the engine does not have.
static const engine::ForecasterAlgorithm* checked_algorithm(nb::handle self) {
    nb::object name = self.attr("algorithm");
    if (!is_str(name))
        raise(PyExc_TypeError, "algorithm must be a text, got " + repr_string(name) + ". " +
                                   nb::cast<std::string>(to_str(message("VELORATSLIBS0004E"))));
    const engine::ForecasterAlgorithm* a = algorithm_of(self);
    if (!a)
        raise(PyExc_ValueError, "algorithm " + repr_string(name) + " is not known. " +
                                    nb::cast<std::string>(to_str(message("VELORATSLIBS0004E"))));
    return a;
}

/// The forecaster's horizon: a whole number of steps, at least 1, or -1 (the horizon given with
/// each prediction).
static void check_horizon_parameter(nb::handle self) {
    nb::object h = self.attr("prediction_horizon");
    long long steps = to_index(h, "prediction_horizon");
    if (steps == 0 || steps < -1)
        raise(PyExc_ValueError, "prediction_horizon must be at least 1 step (or -1 to give it with each "
                                "prediction), got " + repr_string(h));
}

/// TypeError naming a column of dates or durations (numpy's, or pandas' with or without a time
/// zone): the forecaster trains on numbers, time stamps included.
static void check_numeric_columns(nb::handle X) {
    auto is_time = [](nb::handle dtype) {
        nb::object kind = nb::getattr(dtype, "kind", none());
        return eq(kind, nb::str("M")) || eq(kind, nb::str("m"));
    };
    auto refuse = [](const std::string& column, nb::handle dtype) {
        raise(PyExc_TypeError, "PelMoraForecaster needs numeric columns, but column " + column + " has dtype " +
                                   nb::cast<std::string>(to_str(dtype)) +
                                   "; give time stamps as numbers (for example seconds) in the column named by "
                                   "ts_icol_loc");
    };
    nb::object dtypes = nb::getattr(X, "dtypes", none());
    if (!dtypes.is_none() && has(dtypes, "items")) {  // a DataFrame: one dtype per column
        long position = 0;
        for (nb::handle pair : dtypes.attr("items")()) {
            if (is_time(pair[nb::int_(1)]))
                refuse(std::to_string(position) + " (" + repr_string(pair[nb::int_(0)]) + ")", pair[nb::int_(1)]);
            ++position;
        }
        return;
    }
    nb::object dtype = nb::getattr(X, "dtype", none());
    if (!dtype.is_none() && is_time(dtype)) refuse("0", dtype);
}

constexpr const char* kFillGaps = "fill the gaps first, for example with an imputer of velora_ts_libs.transforms.imputers";

/// The first row of column `c` of X that holds NaN (with `infinite`: any value that is not
/// finite), or None. Sparse rows are not looked at: the engine reads them as given.
static nb::object first_gap(nb::handle X, nb::handle c, bool infinite) {
    nb::object np = global("np");
    if (!is_instance(X, np.attr("ndarray"))) return none();
    nb::object col = column(X, c);
    nb::object bad = infinite ? np.attr("logical_not")(np.attr("isfinite")(col)) : np.attr("isnan")(col);
    nb::object rows = np.attr("flatnonzero")(bad);
    return nb::len(rows) == 0 ? none() : nb::object(rows[nb::int_(0)]);
}

/// ValueError naming the first column among `columns` of X that holds a missing or infinite
/// value (with `missing` false: an infinite value; missing values are then the engine's).
static void check_complete(nb::handle X, const nb::list& columns, const char* what, bool missing = true) {
    nb::object np = global("np");
    for (nb::handle c : columns) {
        nb::object row = missing ? first_gap(X, c, true) : nb::object(none());
        if (!missing && is_instance(X, np.attr("ndarray"))) {
            nb::object rows = np.attr("flatnonzero")(np.attr("isinf")(column(X, c)));
            if (nb::len(rows) > 0) row = rows[nb::int_(0)];
        }
        if (row.is_none()) continue;
        raise(PyExc_ValueError, std::string(what) + " column " + nb::cast<std::string>(to_str(c)) + " holds " +
                                    (missing ? "missing or infinite" : "infinite") + " values (first at row " +
                                    nb::cast<std::string>(to_str(row)) + "): " + kFillGaps);
    }
}

/// X checked as training rows; their width and the exogenous positions kept.
static nb::object check_training_rows(nb::object self, nb::object X, nb::object y) {
    if (truthy(self.attr("debug"))) {
        py_print(add(add(to_str(self.attr("__class__")), nb::str(" fit \n X==")), to_str(X)));
        py_print(add(nb::str("Y="), to_str(y)));
    }
    check_numeric_columns(X);
    nb::dict kw;
    kw["accept_sparse"] = true;
    X = check_array_allow_nonfinite(X, kw);
    nb::setattr(self, "n_features_", nb::int_(-1));
    nb::setattr(self, "n_features_in_", nb::int_(n_columns(X)));
    nb::object features = self.attr("feature_column_indices");
    nb::object tci = self.attr("target_column_indices");
    if (!is_minus1(features) && !is_minus1(tci)) {
        nb::list exog = exogenous_positions(features, tci);
        nb::setattr(self, "exog_column_indices", exog);
        if (nb::len(exog) > 0) nb::setattr(self, "n_features_", nb::int_(nb::len(exog)));
    }
    return X;
}

/// ValueError when the algorithm needs more training rows than X has.
static void check_enough_rows(nb::handle self, std::size_t nrows) {
    const engine::ForecasterAlgorithm* a = algorithm_of(self);
    if (a && nrows < a->min_rows)
        raise(PyExc_ValueError, nb::cast<std::string>(to_str(self.attr("algorithm"))) + " needs at least " +
                                    std::to_string(a->min_rows) + " training rows, got " + std::to_string(nrows));
}

/// The time of each row (the time column's values, or the row positions) into _timestamps, and
/// the number of targets; returns the position of the time column, -1 for none.
static long read_times(nb::object self, nb::object X) {
    nb::list timestamps;
    nb::setattr(self, "_timestamps", timestamps);
    long ncols = n_columns(X);
    nb::object ts_icol_loc = self.attr("ts_icol_loc");
    nb::object tci = self.attr("target_column_indices");
    bool no_time_column = is_minus1(ts_icol_loc) || nb::len(ts_icol_loc) == 0;
    if (!is_minus1(tci))
        nb::setattr(self, "n_targets_", nb::int_(nb::len(tci)));
    else  // an empty time-column list names no time column
        nb::setattr(self, "n_targets_", nb::int_(no_time_column ? ncols : ncols - 1));
    std::size_t nrows = nb::len(X);
    check_enough_rows(self, nrows);
    if (no_time_column) {
        for (std::size_t r = 0; r < nrows; ++r) timestamps.append(nb::int_(r));
        return -1;
    }
    nb::object tc = ts_icol_loc[nb::int_(0)];
    if (lt(tc, nb::int_(0)) || le(nb::int_(ncols), tc))
        raise(PyExc_RuntimeError, message("VELORATSLIBS0005E", to_str(tc)));
    nb::list time_column;
    time_column.append(tc);
    check_complete(X, time_column, "The time");
    for (nb::handle v : column(X, tc)) timestamps.append(to_int(v));
    return nb::cast<long>(to_int(tc));
}

/// The exogenous columns of X as rows (an empty list without them); the last row kept.
static nb::object exogenous_rows(nb::object self, nb::object X, long ts_col) {
    nb::object exogenous_matrix = nb::list();
    nb::setattr(self, "_totalsamples", nb::int_(nb::len(nb::object(self.attr("_timestamps")))));
    nb::setattr(self, "last_exogenous_values", none());
    nb::object exog = self.attr("exog_column_indices");
    if (!is_minus1(exog) && nb::len(exog) > 0 && nb::len(nb::object(self.attr("feature_column_indices"))) > 0) {
        nb::list used;
        for (nb::handle c : exog)
            if (!eq(c, nb::int_(ts_col))) used.append(c);
        check_complete(X, used, "The exogenous");
        exogenous_matrix = self.attr("_get_exogenous_matrix")(X, exog, ts_col);
        nb::setattr(self, "last_exogenous_values", exogenous_matrix[nb::int_(-1)]);
    }
    return exogenous_matrix;
}

/// For algorithms that find the season in the data: the caller's season, or the one found in
/// the column, and the training size, into all_args.
static void season_from_column(nb::object self, nb::object col_vals, long rows) {
    nb::object all_args = self.attr("all_args");
    nb::object init = global("PelMoraUtils")
                          .attr("get_init_samples")(col_vals.attr("tolist")(), nb::arg("upper_limit") = 200,
                                                    nb::arg("lower_limit") = 8);
    nb::object ac_per = caller_season(self, nb::borrow<nb::dict>(all_args));
    if (!ac_per.is_valid()) {
        ac_per = init[1];
        all_args["samples_per_season"] = ac_per;
        mark_season_from_data(self);
    }
    all_args["initial_training_seasons"] = to_int(truediv(nb::int_(rows), ac_per));
    all_args["error_history_length"] = 2;
    all_args["error_horizon_length"] = 2;
    all_args["min_training_data"] = init[2];
    all_args["training_sample_size"] = init[2];
}

/// The positions of the target columns of X, in column order: every column but the time column,
/// or those of target_column_indices.
static nb::list target_columns(nb::handle self, nb::handle X, long ts_col) {
    nb::object tci = self.attr("target_column_indices");
    nb::list out;
    long ncols = n_columns(X);
    for (long c = 0; c < ncols; ++c)
        if ((c != ts_col && is_minus1(tci)) || (!is_minus1(tci) && contains(tci, nb::int_(c))))
            out.append(nb::int_(c));
    return out;
}

/// One engine model per target column of X (a model that cannot be built is left out with a
/// warning); the targets' values go to vals_df_array. Returns the number of rows once a target
/// is found.
static std::optional<long> make_models(nb::object self, nb::object X, long ts_col, const engine::ForecasterAlgorithm* a,
                                       nb::list& vals_df_array) {
    std::optional<long> ts_l;
    for (nb::handle c : target_columns(self, X, ts_col)) {
        nb::object col_vals = column(X, c);
        vals_df_array.append(col_vals);
        ts_l = (long)nb::len(nb::object(self.attr("_timestamps")));
        if (truthy(self.attr("compute_periodicity"))) {
            if (a && a->season_from_data) {
                season_from_column(self, col_vals, *ts_l);
            } else {
                self.attr("all_args")["error_history_length"] = 2;
                self.attr("all_args")["error_horizon_length"] = 2;
            }
        }
        try {
            self.attr("model").attr("append")(self.attr("_getModel")(**nb::borrow<nb::dict>(self.attr("all_args"))));
        } catch (nb::python_error& e) {
            if (!is_exception(e)) throw;
            warn_log("Failed to instantiate Model.", e.value());
        }
    }
    return ts_l;
}

/// The targets on the scale ln(2 + y) when log_transformed; a value of -2 or below has no
/// finite log, and then the natural scale is kept (log_transformed set false).
static void to_log_scale(nb::object self, nb::list& vals_df_array) {
    if (!truthy(self.attr("log_transformed"))) return;
    nb::object np = global("np");
    nb::object lg = np.attr("log1p")(add(nb::int_(1), np.attr("array")(vals_df_array)));
    if (truthy(np.attr("any")(np.attr("logical_not")(np.attr("isfinite")(lg)))))
        nb::setattr(self, "log_transformed", nb::bool_(false));
    else
        vals_df_array = nb::list(lg);
}

/// is_fitted_ set when every model is initialised. Otherwise is_fitted_ is removed and a
/// ValueError names the first target whose model could not be fitted, and its first missing
/// value (`gaps`: one per target, None for none) when it has one.
static void mark_fitted(nb::object self, const nb::list& gaps) {
    long k = 0, failed = -1;
    for (nb::handle m : self.attr("model")) {
        if (failed < 0 && !truthy(m.attr("is_initialized")())) failed = k;
        ++k;
    }
    if (failed < 0) {
        self.attr("set_model_fitted")();
        return;
    }
    if (has(self, "is_fitted_")) nb::delattr(self, "is_fitted_");
    std::string text = "The " + repr_string(self.attr("algorithm")) + " model could not be fitted to target " +
                       std::to_string(failed) + " on " + nb::cast<std::string>(to_str(self.attr("_totalsamples"))) +
                       " training rows: ";
    nb::object gap = failed < (long)nb::len(gaps) ? item(gaps, failed) : nb::object(none());
    if (!gap.is_none())
        text += "it holds missing values (first at row " + nb::cast<std::string>(to_str(gap)) + "); " + kFillGaps;
    else
        text += "the series is too short or too irregular for it; give more rows or choose another algorithm";
    raise(PyExc_ValueError, text);
}

static nb::object fit(nb::object self, nb::object X, nb::object y, nb::object _reset_model) {
    fill_fit_attributes(self, X);
    if (update_fitted(self, X, _reset_model)) return self;
    const engine::ForecasterAlgorithm* a = checked_algorithm(self);
    check_horizon_parameter(self);
    X = check_training_rows(self, X, y);
    long ts_col = read_times(self, X);
    nb::list targets = target_columns(self, X, ts_col);
    check_complete(X, targets, "The target", false);
    nb::list gaps;  // the first missing value of each target: the models that take none say so
    for (nb::handle c : targets) gaps.append(first_gap(X, c, false));
    nb::object exogenous_matrix = exogenous_rows(self, X, ts_col);
    nb::list vals_df_array;
    std::optional<long> ts_l = make_models(self, X, ts_col, a, vals_df_array);
    to_log_scale(self, vals_df_array);
    if (truthy(self.attr("debug")))
        py_print(add(add(add(add(to_str(self.attr("__class__")), nb::str(" fit \n X==")), to_str(X)), nb::str("\n y=")),
                     to_str(y)));
    long n_targets = nb::cast<long>(to_int(self.attr("n_targets_")));
    for (long col = 0; col < n_targets; ++col) {
        try {
            if (col >= (long)nb::len(vals_df_array)) raise(PyExc_IndexError, "list index out of range");
            train_column(self, a, col, vals_df_array, ts_l, exogenous_matrix);
        } catch (nb::python_error& e) {
            if (!is_exception(e)) throw;
            raise_during(PyExc_Exception, add(nb::str("Failed to Fit Model."), self.attr("model_name")), e);
        }
    }
    mark_fitted(self, gaps);
    return self;
}

// ---- prediction ------------------------------------------------------------

static nb::object get_models_copy(nb::object self, nb::object) {
    nb::object models = self.attr("model");
    if (models.is_none() || eq(models, nb::list())) {
        warn_log("No model defined");
        return none();
    }
    try {
        nb::object pickle = global("pickle");
        nb::list blobs, copies;
        for (nb::handle m : models) blobs.append(pickle.attr("dumps")(m));
        for (nb::handle b : blobs) copies.append(pickle.attr("loads")(b));
        return copies;
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        warn_log("Model Copy failed", e.value());
        return none();
    }
}

/// Rows of another width than the training rows are refused, as scikit-learn does (forecasters
/// fitted before the width was kept, and a time column given only with the call, pass).
static void check_width(nb::handle self, nb::handle X, nb::handle ts_col_loc) {
    if (!has(self, "n_features_in_") || nb::cast<long>(to_int(X.attr("ndim"))) != 2) return;
    if (!is_minus1(ts_col_loc) && is_minus1(self.attr("ts_icol_loc"))) return;
    long expected = nb::cast<long>(to_int(self.attr("n_features_in_")));
    long got = n_columns(X);
    if (got != expected)
        raise(PyExc_ValueError, "X has " + std::to_string(got) + " features, but PelMoraForecaster is expecting " +
                                    std::to_string(expected) + " features as input.");
}

static nb::object predict(nb::object self, nb::object X, nb::object prediction_horizon, nb::object ts_col_loc,
                          nb::object prediction_type, nb::object supporting_features) {
    return locked(self, [&]() -> nb::object {
    fill_flags(self, false);
    if (!X.is_none()) {
        check_numeric_columns(X);
        nb::dict kw;
        kw["dtype"] = global("np").attr("float64");
        kw["ensure_2d"] = false;
        kw["ensure_min_samples"] = 0;
        X = check_array_allow_nonfinite(X, kw);
        if (any_nan(X)) raise(PyExc_Exception, message("VELORATSLIBS0067E"));
        check_width(self, X, ts_col_loc);
    }
    bool sliding = eq(prediction_type.attr("lower")(), global("Score").attr("PREDICT_SLIDING_WINDOW"));
    auto call = [&](const char* method) {
        return self.attr(method)(nb::arg("X") = X, nb::arg("prediction_horizon") = prediction_horizon,
                                 nb::arg("ts_col_loc") = ts_col_loc,
                                 nb::arg("supporting_features") = supporting_features);
    };
    if (sliding && le(prediction_horizon, nb::int_(1))) return call("predict_sliding_window");
    if (sliding && lt(nb::int_(1), prediction_horizon)) return call("predict_multi_step_sliding_window");
    check_fitted(self);
    nb::setattr(self, "model_update_predict", self.attr("get_models_copy")());
    return call("predict_on_history_single");
    });
}

namespace {

/// Inverse of the log scale: e^z - 2.
nb::object from_log_scale(nb::handle forecasts) {
    return sub(global("np").attr("expm1")(forecasts), nb::int_(1));
}

nb::object first_if_list(nb::object v) {
    if (is_list(v)) return nb::len(v) == 0 ? nb::object(nb::int_(-1)) : nb::object(v[nb::int_(0)]);
    return v;
}

}  // namespace

/// One pass of forecasts over the rows of X; `multi_step` stops where the horizon
/// would run past the rows.
static nb::object sliding_pass(nb::object self, nb::object X, nb::object h, nb::object ts_col_loc,
                               nb::object supporting_features, bool multi_step) {
    nb::object np = global("np");
    if (!X.is_none() && any_nan(X)) raise(PyExc_Exception, message("VELORATSLIBS0067E"));
    check_fitted(self);
    nb::list result;
    X = np.attr("asarray")(X);
    nb::object ts_icol_loc = self.attr("ts_icol_loc");
    if (is_minus1(ts_col_loc) && !is_minus1(ts_icol_loc))
        ts_col_loc = first_if_list(ts_icol_loc);  // an empty list names no time column
    nb::setattr(self, "model_update_predict", self.attr("get_models_copy")());
    bool exogenous = truthy(self.attr("is_exogenous_pipeline_"));
    nb::object one_step = self.attr("predict_on_history_single");
    if (!exogenous) {
        nb::object first =
            multi_step ? one_step(none(), nb::arg("prediction_horizon") = h, nb::arg("ts_col_loc") = ts_col_loc,
                                  nb::arg("supporting_features") = supporting_features)
                       : one_step(none(), nb::arg("prediction_horizon") = h, nb::arg("ts_col_loc") = ts_col_loc);
        append_rows(result, first);
    }
    std::size_t n = nb::len(X);
    if (n != 0) {
        long L = multi_step ? (long)n - nb::cast<long>(to_int(h)) + 1 : (long)n;
        for (long i = 0; i < L; ++i) {
            if (i + 1 == L && !exogenous) continue;
            nb::list history;
            history.append(X[nb::int_(i)]);
            append_rows(result, one_step(history, nb::arg("prediction_horizon") = h, nb::arg("ts_col_loc") = ts_col_loc,
                                         nb::arg("ph_offset") = i));
        }
    }
    return np.attr("asarray")(result);
}

static nb::object predict_sliding_window(nb::object self, nb::object X, nb::object prediction_horizon,
                                         nb::object ts_col_loc, nb::object supporting_features) {
    return locked(self, [&] { return sliding_pass(self, X, prediction_horizon, ts_col_loc, supporting_features, false); });
}

static nb::object predict_multi_step_sliding_window(nb::object self, nb::object X, nb::object prediction_horizon,
                                                    nb::object ts_col_loc, nb::object supporting_features) {
    return locked(self, [&] { return sliding_pass(self, X, prediction_horizon, ts_col_loc, supporting_features, true); });
}

static nb::object get_exogenous_matrix(nb::object self, nb::object X, nb::object feature_column_indices,
                                       nb::object ts_col, nb::object future_exog) {
    nb::list features_matrix;
    if (nb::len(feature_column_indices) == 0) return features_matrix;
    if (future_exog.ptr() == Py_False) {
        for (nb::handle f : feature_column_indices)
            if (!eq(f, ts_col)) features_matrix.append(column(X, f));
    } else {
        nb::object n_features = self.attr("n_features_");
        long ncols = n_columns(X);
        for (long f = 0; f < ncols; ++f)
            if (lt(nb::int_(f), n_features)) features_matrix.append(column(X, nb::int_(f)));
    }
    nb::object np = global("np");
    return np.attr("asarray")(features_matrix, nb::arg("dtype") = global("float")).attr("T").attr("tolist")();
}

/// The number of forecast steps: the call's horizon, or the forecaster's for -1. TypeError for
/// a horizon that is no whole number, ValueError below 1 step or beyond engine::kMaxHorizon.
static nb::object horizon_steps(nb::handle self, nb::handle prediction_horizon) {
    bool own = is_minus1(prediction_horizon);
    nb::object h = own ? self.attr("prediction_horizon") : nb::borrow(prediction_horizon);
    if (is_index(h) && lt(nb::int_(engine::kMaxHorizon), h))
        raise(PyExc_ValueError,
              engine::horizon_limit_message("prediction_horizon", nb::cast<std::string>(to_str(to_int(h)))));
    long long steps = to_index(h, "prediction_horizon");
    if (steps < 1)
        raise(PyExc_ValueError, "prediction_horizon must be at least 1 step, got " + repr_string(h) +
                                    (own ? ": give the horizon to predict or to the constructor" : ""));
    return nb::int_(steps);
}

static nb::object forecast_only(nb::object self, nb::object prediction_horizon, long x_offset,
                                nb::list exogenous_features) {
    nb::object np = global("np");
    nb::list forecasts;
    nb::object prev_ts = self.attr("get_last_updated")();
    nb::object h = horizon_steps(self, prediction_horizon);
    try {
        bool exogenous = contains(global("EXOGENOUS_MODELS"), self.attr("model_name"));
        nb::object steps = global("range")(h);
        long i = 0;
        for (nb::handle step : steps) {
            (void)step;
            nb::list per_model;
            nb::object f_ahead = nb::int_(i + 1 + x_offset);
            if (!exogenous) prev_ts = add(prev_ts, self.attr("get_train_interval")());
            for (nb::handle m : self.attr("model")) {
                nb::object fr_val;
                if (exogenous) {
                    nb::object row = i < (long)nb::len(exogenous_features) ? item(exogenous_features, i)
                                                                           : item(exogenous_features, -1);
                    fr_val = m.attr("forecast_ahead")(f_ahead, row);
                } else {
                    fr_val = m.attr("forecast_at")(prev_ts);
                }
                if (!truthy(np.attr("isfinite")(fr_val))) fr_val = nb::int_(0);
                per_model.append(fr_val);
            }
            forecasts.append(per_model);
            check_signals();  // a long horizon stops on Ctrl-C
            ++i;
        }
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        global("logger").attr("warning")(e.value());
    }
    if (truthy(self.attr("log_transformed"))) return np.attr("asarray")(from_log_scale(forecasts));
    return np.attr("asarray")(forecasts);
}

static nb::object forecast_history(nb::object self, nb::object X, nb::object prediction_horizon,
                                   nb::object ts_col_loc) {
    nb::object np = global("np");
    nb::object ts_icol_loc = self.attr("ts_icol_loc");
    nb::object tci = self.attr("target_column_indices");
    nb::object n_targets = self.attr("n_targets_");
    long ncols = n_columns(X);
    std::size_t nrows = nb::len(X);
    nb::object mup = self.attr("model_update_predict");
    nb::object h = horizon_steps(self, prediction_horizon);

    nb::list pred_timestamps;
    nb::object ts_col = nb::int_(-1);
    // A time column given with the call counts even when training had none.
    bool no_time_column = is_minus1(ts_col_loc) && is_minus1(ts_icol_loc);
    if (!no_time_column && !is_minus1(ts_icol_loc)) no_time_column = nb::len(ts_icol_loc) == 0;
    nb::object timestamps;
    if (no_time_column) {
        nb::object last_update = add(self.attr("get_last_updated")(mup), nb::int_(1));
        nb::object len_ts = add(nb::int_(nrows), last_update);
        for (nb::handle t : np.attr("arange")(last_update, len_ts)) pred_timestamps.append(to_int(t));
        timestamps = pred_timestamps;
    } else {
        nb::object pred_cols = is_minus1(tci) ? nb::int_(ncols - 1) : nb::int_(nb::len(tci));
        ts_col = first_if_list(is_minus1(ts_col_loc) ? ts_icol_loc : ts_col_loc);
        if (lt(ts_col, nb::int_(0)) || le(nb::int_(ncols), ts_col))
            raise(PyExc_RuntimeError, message("VELORATSLIBS0005E", to_str(ts_col)));
        if (lt(pred_cols, n_targets))
            raise(PyExc_RuntimeError, message("VELORATSLIBS0006E", to_str(pred_cols), to_str(n_targets)));
        timestamps = column(X, ts_col);
    }

    nb::list vals_df_array;
    for (long v = 0; v < ncols; ++v) {
        nb::object vi = nb::int_(v);
        if ((!eq(vi, ts_col) && is_minus1(tci)) || (!is_minus1(tci) && contains(tci, vi)))
            vals_df_array.append(column(X, vi));
    }
    nb::object vals = vals_df_array;
    if (truthy(self.attr("log_transformed"))) {
        nb::object lg = np.attr("log1p")(add(nb::int_(1), np.attr("array")(vals_df_array)));
        if (truthy(np.attr("any")(np.attr("logical_not")(np.attr("isfinite")(lg)))))
            raise(PyExc_Warning, message("VELORATSLIBS0007E"));
        vals = lg;
    }
    if (truthy(self.attr("debug")))
        py_print(add(add(to_str(self.attr("__class__")), nb::str(" fit \n X==")), to_str(X)));

    nb::object last_update = self.attr("get_last_updated")(mup);
    long n_t = nb::cast<long>(to_int(n_targets));
    for (std::size_t row = 0; row < nrows; ++row) {
        check_signals();
        nb::object t = timestamps[nb::int_(row)];
        if (lt(last_update, t)) {
            for (long col = 0; col < n_t; ++col) {
                try {
                    mup[nb::int_(col)].attr("update_model")(to_int(t),
                                                            global("float")(vals[nb::int_(col)][nb::int_(row)]));
                } catch (nb::python_error& e) {
                    if (!is_exception(e)) throw;
                    py_print("Skipping Update model, current Timestamp", to_str(t), "Current Value ",
                             to_str(vals[nb::int_(col)][nb::int_(row)]));
                }
            }
            last_update = t;
        } else {
            py_print("Skipping Update model, current timestamp is older than previous one.");
            py_print("Current Timestamp", to_str(t), "Previous Timestamp was ", to_str(last_update));
        }
    }

    nb::list forecasts;
    last_update = self.attr("get_last_updated")(mup);
    for (nb::handle step : global("range")(h)) {
        (void)step;
        nb::list per_model;
        last_update = add(last_update, self.attr("get_train_interval")());
        for (nb::handle m : mup) per_model.append(m.attr("forecast_at")(last_update));
        forecasts.append(per_model);
        check_signals();
    }
    if (truthy(self.attr("log_transformed"))) return np.attr("asarray")(from_log_scale(forecasts));
    return np.attr("asarray")(forecasts);
}

static nb::object predict_on_history_single(nb::object self, nb::object X, nb::object prediction_horizon,
                                            nb::object ts_col_loc, nb::object supporting_features,
                                            nb::object ph_offset) {
    long x_offset = 0;
    bool skip_update = X.is_none() || nb::len(X) == 0;
    if (!skip_update) {
        nb::dict kw;
        kw["accept_sparse"] = true;
        X = global("check_array")(X, **kw);
        x_offset = is_minus1(ph_offset) ? (long)nb::len(X) : nb::cast<long>(to_int(ph_offset));
    }
    if (!has(self, "last_exogenous_values")) {
        nb::setattr(self, "last_exogenous_values", none());
        nb::setattr(self, "exog_column_indices", none());
    }
    if (!has(self, "n_targets_"))
        nb::setattr(self, "n_targets_", nb::int_(nb::len(nb::object(self.attr("target_column_indices")))));

    nb::list exogenous_features;
    exogenous_features.append(self.attr("last_exogenous_values"));
    if (truthy(self.attr("is_exogenous_pipeline_"))) {
        skip_update = true;
        nb::object ts_c = first_if_list(is_minus1(ts_col_loc) ? self.attr("ts_icol_loc") : ts_col_loc);
        nb::object ph = lt(nb::int_(0), prediction_horizon) ? prediction_horizon : self.attr("prediction_horizon");
        nb::object exog = self.attr("exog_column_indices");
        if (!supporting_features.is_none() && nb::len(supporting_features) != 0) {
            nb::dict kw;
            kw["accept_sparse"] = true;
            supporting_features = global("check_array")(supporting_features, **kw);
            nb::object ex_matrix =
                self.attr("_get_exogenous_matrix")(supporting_features, exog, ts_c, nb::arg("future_exog") = true);
            if (nb::len(ex_matrix) >= 1) {
                nb::object head = ex_matrix[slice_of(none(), ph)];
                exogenous_features = nb::list(head);
            }
        } else if (!X.is_none() && nb::len(X) >= 1) {
            nb::object ex_matrix = self.attr("_get_exogenous_matrix")(X, exog, ts_c);
            if (nb::len(ex_matrix) >= 1) {
                if (le(ph, nb::int_(nb::len(ex_matrix)))) {
                    nb::object start = sub(nb::int_(0), ph);
                    exogenous_features = nb::list(nb::object(ex_matrix[slice_of(start, none())]));
                } else {
                    exogenous_features = nb::list(ex_matrix);
                }
            }
        }
    }

    if (truthy(self.attr("debug")))
        py_print(add(add(to_str(self.attr("__class__")), nb::str(" predict \n X==")), to_str(X)));
    check_fitted(self);

    if (skip_update) return forecast_only(self, prediction_horizon, x_offset, exogenous_features);
    return forecast_history(self, X, prediction_horizon, ts_col_loc);
}

// ---- persistence -----------------------------------------------------------

static nb::object forecaster_getstate(nb::object self) {
    nb::setattr(self, "model_dumps", nb::list());
    nb::dict state;
    state.update(self.attr("__dict__"));
    if (state.contains("_prediction_lock")) nb::del(state["_prediction_lock"]);
    nb::object pickle = global("pickle");
    nb::object dumps = state["model_dumps"];
    for (nb::handle m : self.attr("model")) dumps.attr("append")(pickle.attr("dumps")(m));
    state["pmts_context"] = none();
    return state;
}

static void forecaster_setstate(nb::object self, nb::object state) {
    self.attr("__dict__").attr("update")(state);
    fill_flags(self, true);
    if (!has(self, "model_dumps")) {
        // Pickles made before the models were kept as blobs carry the models themselves.
        if (!has(self, "model")) nb::setattr(self, "model", nb::list());
        nb::setattr(self, "model_dumps", nb::list());
        return;
    }
    nb::list models;
    nb::setattr(self, "model", models);
    // The blobs are part of a pickle that may come from a file: they restore engine models
    // from their native state and nothing else.
    static const GlobalFilter engine_models =
        allow_globals({{"velora_ts_libs.deps.qivo.forecasters", "ForecastingModel"},
                       {"velora_ts_libs.deps.qivo.forecasters", "ExogenousModel"}});
    for (nb::handle blob : self.attr("model_dumps")) {
        if (!is_bytes(blob))
            raise(global("pickle").attr("UnpicklingError"), nb::str("a saved engine model must be bytes"));
        models.append(restricted_loads(blob, engine_models,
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
    global("os").attr("environ")["QIVO_LAZY_JVM"] = "true";
    m.import("velora_ts_libs.deps.qivo", "qivo");
    m.import_from("velora_ts_libs.pelmora.pelmora_utils", {"PelMoraUtils"});
    m.import("velora_ts_libs.utils.pelmora", "pm");
}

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

    nb::object log = global("logging").attr("getLogger")(m.name());
    log.attr("setLevel")("WARNING");
    m.set("logger", log);

    try {
        m.import("os");
        import_engine(m);
    } catch (nb::python_error& e) {
        if (!is_exception(e)) throw;
        py_print("Exception importing qivo");
        try {
            import_engine(m);
        } catch (nb::python_error& e2) {
            if (!is_exception(e2)) throw;
            py_print("Exception importing qivo twice");
        }
    }

    nb::set exogenous;
    for (const auto& a : engine::kForecasterAlgorithms)
        if (a.setup == engine::Setup::Exogenous) exogenous.add(nb::str(a.name));
    m.set("EXOGENOUS_MODELS", exogenous);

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
