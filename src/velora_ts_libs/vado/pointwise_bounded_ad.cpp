// The pointwise bounded anomaly detector as a vado operator: an implementation
// class that builds the detector from its fourteen hyperparameters and forwards
// fit and predict, and the JSON schemas (draft 4) of the hyperparameters, of
// the inputs of fit and predict and of the output of predict.
#include "velora_ts_libs/anomaly_detection/estimators/pelmora/pointwise_bounded_params.h"

#include <string>

using namespace velora;
using namespace nb::literals;
using velora::pointwise_bounded::kParams;

namespace {

// Takes its arguments in the order of kParams, gathers them into one keyword dict and builds the
// detector from it. The result goes into the _wrapped_model attribute, the only state of the
// object, which impl_fit and impl_predict read.
void impl_init(nb::object self, nb::object confidence_interval, nb::object algorithm, nb::object algorithm_type,
               nb::object ts_icol_loc, nb::object log_transform, nb::object lookback_win,
               nb::object target_column_indices, nb::object feature_column_indices, nb::object error_history_length,
               nb::object use_full_error_history, nb::object error_horizon_length, nb::object max_anomaly_count,
               nb::object update_with_anomaly, nb::object run_mode, nb::dict kwargs) {
    // Entry i is passed under the name kParams[i], so this order must follow that table exactly.
    // Two swapped entries would compile and hand each value to the other's hyperparameter.
    nb::object values[] = {confidence_interval,   algorithm,
                           algorithm_type,        ts_icol_loc,
                           log_transform,         lookback_win,
                           target_column_indices, feature_column_indices,
                           error_history_length,  use_full_error_history,
                           error_horizon_length,  max_anomaly_count,
                           update_with_anomaly,   run_mode};
    nb::dict keywords;
    // The bound is the number of entries in values. A new hyperparameter has to be added to the
    // parameter list, to values, to this bound and to kParams together.
    for (std::size_t i = 0; i < 14; ++i) keywords[kParams[i]] = values[i];
    // The extra keywords go in last, so an entry with the same key as a named argument would
    // replace it.
    for (auto [k, v] : kwargs) keywords[k] = v;
    // The class is looked up by its module-level name at each construction, so it must be set in
    // the module body before an object is made. All arguments go by keyword, which makes the call
    // independent of the detector's own parameter order.
    nb::setattr(self, "_wrapped_model", global("model_to_be_wrapped")(**keywords));
}

// X, y and _reset_model are passed by position and the remaining options by keyword, so the first
// three must stay in the order the detector's fit expects. Its return value is dropped and self is
// returned instead, which lets calls be chained as in fit(X).predict(X).
nb::object impl_fit(nb::object self, nb::object X, nb::object y, nb::object _reset_model, nb::dict fit_params) {
    nb::object fit = self.attr("_wrapped_model").attr("fit");
    nb::dict copy(fit_params);
    fit(X, y, _reset_model, **copy);
    return self;
}

// Returns the detector's result unchanged. The attribute is set by impl_init, so on an object
// whose constructor did not finish the lookup raises.
nb::object impl_predict(nb::object self, nb::object X) {
    return self.attr("_wrapped_model").attr("predict")(X);
}

// ---- schemas -------------------------------------------------------------------------------

nb::dict prop(const char* description, const char* key, nb::object value, nb::object default_value) {
    // The key argument names the constraint keyword, so one helper serves "type", "enum" and
    // "anyOf" entries. For instance prop("", "type", "integer", 2) gives {"description": "",
    // "type": "integer", "default": 2}.
    nb::dict d;
    d["description"] = description;
    d[key] = value;
    d["default"] = default_value;
    return d;
}

// A null pointer in the list stands for Python None, that is JSON null: {"additive",
// "multiplicative", nullptr} becomes ["additive", "multiplicative", None].
nb::list strings(std::initializer_list<const char*> items) {
    nb::list l;
    // The pointer is tested first because nb::str needs a real C string.
    for (const char* s : items) l.append(s ? nb::object(nb::str(s)) : none());
    return l;
}

/// Lines joined by line breaks, every line after the first indented by 16 blanks.
std::string block(std::initializer_list<const char*> lines) {
    std::string out;
    bool first = true;
    for (const char* l : lines) {
        // The separator goes in front of a line rather than after it, so the text has no trailing
        // break and an empty list gives an empty string.
        if (!first) out += "\n                ";
        out += l;
        first = false;
    }
    return out;
}

// Kept as a namespace-level std::string because block returns a temporary, while
// hyperparams_schema needs a c_str() that is still valid when the schema is built. The names
// quoted in the text repeat the enum list there, so change both together.
const std::string kAlgorithm = block({
    "Algorithm that is used to initialize the prediction model. Currently supported are 'hw' i.e. holtwinters,",
    "'arima', 'bats', 'autoforecaster' and the regressions with ARIMA errors 'arimax', 'arimax_palr',",
    "'arimax_rsar', 'arimax_rar' and 'arimax_dmlr' (these take the feature columns as exogenous inputs).",
    "Algorithm-specific parameters must be given as well where an algorithm needs them.",
    "'hw' is the additive or multiplicative Holt-Winters model (see algorithm_type); it fits level, slope",
    "and one season to the data, its smoothing weights chosen by the one-step error.",
    "Both Holt-Winters variants assume that the data have been pre-processed beforehand, for example",
    "that missing values have been filled in.",
    "'bats' is the BATS method: a Box-Cox transform, ARMA errors, a trend and seasonal components",
    "(De Livera, Hyndman and Snyder, Forecasting time series with complex seasonal patterns using",
    "exponential smoothing, Journal of the American Statistical Association, 2011).",
    "'autoforecaster' trains all models and keeps running statistics of the errors of their forecasts;",
    "it forecasts with the best of them as soon as the first model has been initialised, and switches",
    "whenever another model's errors become smaller.",
    "'arima' searches the orders of an ARIMA model by information criterion and refits it as data",
    "arrive.",
});

// The two variants and None described here are the three enum values that hyperparams_schema
// allows for algorithm_type.
const std::string kAlgorithmType = block({
    "(HoltWinters(hw) ONLY, i.e. when algorithm=pelmora.Forecasters.hw or algorithm='hw')",
    "additive: the seasonal effect is added to the level and trend; the forecast is",
    "y(t+h) = L(t) + t*H(t) + S(t+h), where",
    "t is the latest time for which the model has been updated,",
    "h is the number of steps ahead that are forecast,",
    "L(t) is the estimate of the level at time t,",
    "H(t) is the estimate of the slope at time t,",
    "S(t+h) is the estimate of the seasonal component at time t+h.",
    "See Hyndman and Athanasopoulos, Forecasting: Principles and Practice, chapter 8.",
    "multiplicative: the seasonal effect scales the level and trend; the forecast is",
    "y(t+h) = (L(t) + t* H(t)) * S(t+h), with the terms as above.",
    "The multiplicative model needs positive data.",
    "See Hyndman and Athanasopoulos, Forecasting: Principles and Practice, chapter 8.",
    "A value of None selects the additive variant.",
    "Other algorithms ignore this parameter,",
    "and so does 'autoforecaster' for the Holt-Winters model it trains.",
});

// The array form and the bare -1 correspond to the two anyOf branches that hyperparams_schema
// builds for this parameter.
const char* kTsIcolLoc =
    "This parameter tells the forecasting model the absolute location of the timestamp column. For specifying\n"
    "time stamp location put value in array e.g., [0] if 0th column is time stamp. The array is to support\n"
    "multiple timestamps in future. If ts_icol_loc = -1 that means no timestamp is provided and all data is\n"
    "time series. With ts_icol_loc=-1, the model will assume all the data is ordered and equally sampled.";

// The limit to arima and hw is more than prose: the second allOf entry of hyperparams_schema
// rejects a true value for other algorithms.
const char* kUseFullErrorHistory =
    "(ARIMA and HoltWinters (hw) ONLY) Trains arima model using full\n"
    "error history from the data. If False, then only the last errorHorizonLength updates will be considered in "
    "the\nvalues returned. The resulting instance:\n"
    "1. does not force a model if suitable orders and/or coefficients can not be found. This can result in a "
    "model\nwhich can not be initialized.\n"
    "2.picks the required amount of training data automatically.\n"
    "3.finds the AR order automatically.\n"
    "4. finds the MA order automatically.\n"
    "5.finds the difference order automatically.";

// The limit to arima is stated in words only; the schema itself constrains the type to integer.
const char* kErrorHorizonLength =
    "(ARIMA ONLY) This parameter is used only when algorithm='arima' or pelmora.Forecasters.arima, this is error "
    "horizon for\nerror in arima model.";

// Builds an allOf of two parts that must both hold: the first gives type, default and description
// of each argument, the second a rule across two arguments. It calls helpers through module
// globals, so it can run only after the module body has imported them.
nb::dict hyperparams_schema() {
    nb::dict props;
    nb::dict number;
    props["confidence_interval"] = prop("", "type", nb::str("number"), nb::float_(0.95));
    props["algorithm"] = prop(kAlgorithm.c_str(), "enum",
                              strings({"hw", "arima", "bats", "autoforecaster", "arimax", "arimax_palr", "arimax_rsar",
                                       "arimax_rar", "arimax_dmlr"}),
                              nb::str("hw"));
    props["algorithm_type"] =
        prop(kAlgorithmType.c_str(), "enum", strings({"additive", "multiplicative", nullptr}), nb::str("additive"));
    {
        // Either an array of integers or exactly -1 is accepted. So [0] and -1 pass, while a bare
        // 0 fails both branches: it is no array and is not in the enum [-1].
        nb::dict ints;
        ints["type"] = "integer";
        nb::dict arr;
        arr["type"] = "array";
        arr["items"] = ints;
        nb::dict minus1;
        nb::list v;
        v.append(-1);
        minus1["enum"] = v;
        nb::list any;
        any.append(arr);
        any.append(minus1);
        props["ts_icol_loc"] = prop(kTsIcolLoc, "anyOf", any, nb::int_(-1));
    }
    {
        nb::dict boolean;
        boolean["type"] = "boolean";
        // Null is expressed as an enum whose single value is None, so true, false and None pass.
        nb::dict null;
        null["enum"] = strings({nullptr});
        nb::list any;
        any.append(boolean);
        any.append(null);
        props["log_transform"] =
            prop("Whether a log transform of the data should be applied before fitting the estimator.", "anyOf", any,
                 nb::bool_(false));
    }
    // These three schema helpers are found as module globals, which the star import in the module
    // body supplies.
    props["lookback_win"] = global("get_schema_lookback_win")(1);
    props["target_column_indices"] = global("get_schema_target_columns")(-1);
    props["feature_column_indices"] = global("get_schema_feature_columns")(-1);
    props["error_history_length"] = prop(" (hw ONLY)", "type", nb::str("integer"), nb::int_(2));
    props["use_full_error_history"] = prop(kUseFullErrorHistory, "type", nb::str("boolean"), nb::bool_(false));
    props["error_horizon_length"] = prop(kErrorHorizonLength, "type", nb::str("integer"), nb::int_(2));
    props["max_anomaly_count"] = prop("", "type", nb::str("integer"), nb::int_(-1));
    props["update_with_anomaly"] = prop("", "type", nb::str("boolean"), nb::bool_(true));
    props["run_mode"] = prop("", "enum", strings({"test", "integration"}), nb::str("test"));

    nb::dict first;
    first["description"] =
        "This first object lists all constructor arguments with their types, but omits constraints for conditional "
        "hyperparameters.";
    first["type"] = "object";
    // Names outside props are rejected here, even though impl_init would take them through its
    // kwargs.
    first["additionalProperties"] = false;
    nb::list required;
    // Every name in kParams becomes required, so each needs an entry in props. With
    // additionalProperties false, a name required but missing from props could be neither left out
    // nor given, and no set of hyperparameters would validate.
    for (const char* p : kParams) required.append(p);
    first["required"] = required;
    first["relevantToOptimizer"] = nb::list();
    first["properties"] = props;

    // The rule reads "algorithm is hw or arima, or use_full_error_history is false". With "bats"
    // and true both branches fail, with "bats" and false the second holds, and with "hw" the first
    // holds whatever the flag is.
    nb::dict alg_only;
    nb::dict alg_enum;
    alg_enum["enum"] = strings({"hw", "arima"});
    nb::dict alg_props;
    alg_props["algorithm"] = alg_enum;
    alg_only["type"] = "object";
    alg_only["required"] = strings({"algorithm"});
    alg_only["properties"] = alg_props;
    // This branch has no required list, and properties constrains only keys that are present, so
    // an absent flag would satisfy it. The first allOf entry is what makes the flag mandatory.
    nb::dict off;
    nb::list f;
    f.append(false);
    nb::dict off_enum;
    off_enum["enum"] = f;
    nb::dict off_props;
    off_props["use_full_error_history"] = off_enum;
    off["type"] = "object";
    off["properties"] = off_props;
    nb::list either;
    either.append(alg_only);
    either.append(off);
    nb::dict second;
    second["description"] = "use_full_error_history can only be specified for arima or hw algorithms";
    second["anyOf"] = either;

    nb::list all_of;
    all_of.append(first);
    all_of.append(second);
    nb::dict schema;
    schema["allOf"] = all_of;
    return schema;
}

/// [{"type": "array", "items": {"vadoType": "Any"}}, {"type": "array", "items": {"type": "array", ...}}]
nb::list samples() {
    // New dicts are made on every call, so the fit, predict and output schemas share no nested
    // object and a change to one leaves the others alone. The shapes are joined by anyOf at the
    // callers; since vadoType is no draft 4 keyword, a plain validator finds that [[1, 2]] fits
    // both shapes, which oneOf would refuse.
    nb::dict any;
    any["vadoType"] = "Any";
    nb::dict flat;
    flat["type"] = "array";
    flat["items"] = any;
    nb::dict any2;
    any2["vadoType"] = "Any";
    nb::dict inner;
    inner["type"] = "array";
    inner["items"] = any2;
    nb::dict nested;
    nested["type"] = "array";
    nested["items"] = inner;
    nb::list l;
    l.append(flat);
    l.append(nested);
    return l;
}

// The flag separates fit from predict. For fit, y is known but not required, so X alone passes;
// for predict, y is not a known property and additionalProperties false rejects it.
nb::dict input_schema(bool with_y) {
    nb::dict x;
    x["anyOf"] = samples();
    nb::dict props;
    props["X"] = x;
    if (with_y) {
        nb::dict y;
        y["vadoType"] = "Any";
        props["y"] = y;
    }
    nb::dict s;
    s["type"] = "object";
    s["required"] = strings({"X"});
    s["additionalProperties"] = false;
    s["properties"] = props;
    return s;
}

}  // namespace

// The body runs at import and its order matters, because later steps read names that earlier ones
// set: first the detector class and the schema helpers, then the implementation class, then the
// schemas, and last the operator made from both.
VELORA_MODULE(m) {
    m.set("model_to_be_wrapped", import_name("velora_ts_libs.anomaly_detection.estimators.pelmora.pointwise_bounded_ad",
                                             "PointwiseBoundedAnomalyDetector"));
    // from velora_ts_libs.vado._common_schemas import *
    nb::object common = nb::module_::import_("velora_ts_libs.vado._common_schemas");
    // Follows the rule of Python's star import. If the module has __all__, just the names in it
    // are taken; otherwise those without a leading underscore, so get_schema_lookback_win would be
    // copied and a name like _helper would not.
    nb::object public_names = global("getattr")(common, "__all__", none());
    // The loop walks the other module's live dict while m.set writes into this one, so the dict
    // being iterated is not changed. The borrow holds its own reference for the length of the
    // loop.
    for (auto [name, value] : nb::borrow<nb::dict>(common.attr("__dict__"))) {
        const std::string n = nb::cast<std::string>(nb::str(name));
        if (public_names.is_none() ? n[0] != '_' : contains(public_names, name)) m.set(n.c_str(), value);
    }
    m.import_from("velora_ts_libs.anomaly_detection.estimators.constants", {"RUNMODE_TEST"});
    // Both submodules are imported so that they are loaded as attributes of vado, the name through
    // which the end of the body reaches them.
    m.import("vado.docstrings");
    m.import("vado.operators");

    // The parameter lists must agree with the C++ signatures in number and order: for __init__
    // that is self, the fourteen hyperparameters and the extra keywords. The class is registered
    // under a name that make_operator's call looks up later.
    Class(m, "_PointwiseBoundedAnomalyDetectorImpl", {},
          "Builds the pointwise bounded anomaly detector from its hyperparameters and forwards fit and predict.")
        .def("__init__", impl_init, pointwise_bounded::init_params())
        .def("fit", impl_fit, pointwise_bounded::fit_params(), "Fit the wrapped detector; returns this object.")
        .def("predict", impl_predict, {"self", arg("X") = none()}, "The wrapped detector's labels of X.")
        .finish();

    // Runs after the star import because hyperparams_schema calls the imported helpers.
    m.set("_hyperparams_schema", hyperparams_schema());
    m.set("_input_fit_schema", input_schema(true));
    m.set("_input_predict_schema", input_schema(false));
    nb::dict output;
    output["description"] = "Features; the outer array is over samples.";
    output["anyOf"] = samples();
    m.set("_output_predict_schema", output);

    nb::dict combined;
    combined["$schema"] = "http://json-schema.org/draft-04/schema#";
    combined["description"] =
        "Operator from `velora_ts_libs`_.\n\n"
        ".. _`velora_ts_libs`: https://pypi.org/project/velora-ts-libs";
    combined["documentation_url"] =
        "https://velora-ts-libs.readthedocs.io/en/latest/modules/velora_ts_libs.vado.pointwise_bounded_ad.html";
    combined["import_from"] = "velora_ts_libs.anomaly_detection.estimators.pelmora.pointwise_bounded_ad";
    combined["type"] = "object";
    nb::dict tags;
    tags["pre"] = nb::list();
    tags["op"] = strings({"classifer", "regressor", "estimator"});
    tags["post"] = nb::list();
    combined["tags"] = tags;
    nb::dict props;
    // The four schemas are read back from the module, so the combined schema refers to the same
    // dicts as the module attributes, and an in-place change to one shows in the other.
    props["hyperparams"] = global("_hyperparams_schema");
    props["input_fit"] = global("_input_fit_schema");
    props["input_predict"] = global("_input_predict_schema");
    props["output_predict"] = global("_output_predict_schema");
    combined["properties"] = props;
    m.set("_combined_schemas", combined);

    nb::object vado = global("vado");
    // The public name is the operator built from the implementation class and the combined schema,
    // not the class itself.
    m.set("PointwiseBoundedAnomalyDetector",
          vado.attr("operators").attr("make_operator")(global("_PointwiseBoundedAnomalyDetectorImpl"), combined));
    // Comes last because it takes the finished operator, looked up by its public name.
    vado.attr("docstrings").attr("set_docstrings")(global("PointwiseBoundedAnomalyDetector"));
}
