// Mixins for blocks over Spark machine-learning objects: an estimator/model pair (the
// estimator is the wrapped instance, fitting it yields the model that transforms and that
// is saved beside it), and plain transformers.
#include "support/velora.h"
#include "support/keep.h"

using namespace velora;
using namespace nb::literals;

// Runs a block that holds two objects: the estimator in `_wrapped_model` and the model it fits in
// `_trmodel`. fit converts X, calls the estimator inside the conversion context and stores the
// result in `_trmodel`, which transform then uses. Saving writes both objects under one directory,
// and loading returns them as the constructor keywords that pair_init accepts only together.
// SparkTransformerMixin has a single wrapped object and takes its behaviour from the scikit-learn
// mixins.
static nb::handle EstimatorMixin;

static void pair_init(nb::object self, nb::tuple args, nb::dict kwargs) {
    nb::object cls = self.attr("__class__");
    nb::object model_class = cls.attr("_WRAPPED_PYSPARK_MODEL_CLASS");
    // Catches an attribute that is declared but not a type, None for example; a class without it
    // already fails at the lookup above.
    global("error").attr("value_check")("<QLM85604519E>", nb::bool_(is_type(model_class)),
                                        "Programming Error: cls._WRAPPED_PYSPARK_MODEL_CLASS must be a type: [{}]",
                                        model_class);
    nb::object model = kwargs.contains("model") ? nb::object(kwargs["model"]) : nb::none();
    nb::object trmodel = nb::none();
    // `_trmodel` has to leave the keywords even when it is None, or base_init would pass it to the
    // estimator's constructor. `model` stays in, because base_init reads and removes it itself.
    if (kwargs.contains("_trmodel")) {
        trmodel = kwargs["_trmodel"];
        nb::del(kwargs["_trmodel"]);
    }
    // The condition holds when both are None (a new block) or both are given (a loaded one). With
    // only `model` given it compares false with true and fails.
    global("error").attr("value_check")("<QLM02746657E>", nb::bool_(model.is_none() == trmodel.is_none()),
                                        "Cannot initialize with prebuilt model unless both model and _trmodel are "
                                        "specified");
    // None marks the block as unfitted until fit stores a model; pair_save_artifacts tests for it.
    nb::setattr(self, "_trmodel", trmodel);
    // The estimator mixin's own constructor is skipped; the one after it builds (or keeps)
    // the wrapped estimator.
    super_(global("SKLearnEstimatorMixin"), self).attr("__init__")(*args, **kwargs);
}

/// The converted keywords, which must be a mapping (as `**` requires).
static nb::dict keywords_of(nb::handle value) {
    // Lists and strings also pass the mapping check, because it only asks for subscripting, so
    // sequences are excluded separately.
    if (!nb::isinstance<nb::mapping>(value) || nb::isinstance<nb::sequence>(value))
        raise(PyExc_TypeError,
              std::string("argument after ** must be a mapping, not ") + type_name(value));
    // The copy lets pair_transform add its `dataset` key without changing the dictionary the
    // conversion returned.
    return nb::borrow<nb::dict>(global("dict")(value));
}

// The inherited fit discards what the estimator returns, but here that return value is the fitted
// model, so the call is made directly. A y is not named: it travels in `args` and follows X
// unconverted.
static nb::object pair_fit(nb::object self, nb::object X, nb::tuple args, nb::dict kwargs) {
    nb::object conversion = self.attr("_convert_to_internal_timeseries_type")(X, **kwargs);
    with_context(conversion, [&](nb::handle entered) {
        std::vector<nb::object> pair = unpack(entered, 2);
        nb::object call_args = nb::make_tuple(pair[0]) + args;
        nb::object fit = self.attr("_wrapped_model").attr("fit");
        nb::dict converted = keywords_of(pair[1]);
        // The assignment happens only after fit returns, so a failed refit leaves the previous
        // model in place.
        nb::setattr(self, "_trmodel", fit(*call_args, **converted));
        return nb::none();
    });
    return self;
}

// Further positional arguments are accepted and ignored. On an unfitted block `_trmodel` is None,
// and looking up its `transform` raises AttributeError.
static nb::object pair_transform(nb::object self, nb::object X, nb::tuple, nb::dict kwargs) {
    nb::object conversion = self.attr("_convert_to_internal_timeseries_type")(X, **kwargs);
    return with_context(conversion, [&](nb::handle entered) {
        std::vector<nb::object> pair = unpack(entered, 2);
        nb::object transform = self.attr("_trmodel").attr("transform");
        nb::dict converted = keywords_of(pair[1]);
        // Storing X in the dictionary would silently replace a caller's `dataset`, so the
        // duplicate raises the TypeError that a Python call would give.
        if (converted.contains("dataset"))
            raise(PyExc_TypeError, "transform() got multiple values for keyword argument 'dataset'");
        converted["dataset"] = pair[0];
        return transform(**converted);
    });
}

/// model_path must be a str; None is left to the path joining, which refuses it.
static void check_model_path(nb::handle model_path) {
    // A pathlib.Path is refused here too, although os.path.join would take it.
    if (!model_path.is_none() && !nb::isinstance<nb::str>(model_path))
        raise(PyExc_TypeError,
              std::string("argument \"model_path\" must be str, not ") + type_name(model_path));
}

static void pair_save_artifacts(nb::object self, nb::object model_path) {
    check_model_path(model_path);
    nb::object join = global("os").attr("path").attr("join");
    // For "blocks/a" the entries are "blocks/a/estimator" and "blocks/a/model". Joining comes
    // before the fitted check, so a None path raises TypeError even on an unfitted block.
    nb::object estimator_path = join(model_path, "estimator");
    nb::object model_path_entry = join(model_path, "model");
    // An unfitted block has no model to save: refuse before writing either entry.
    global("error").attr("value_check")("<QLM40172385E>", nb::bool_(!self.attr("_trmodel").is_none()),
                                        "Cannot save an unfitted block: fit it before saving");
    self.attr("_wrapped_model").attr("save_model")(estimator_path);
    self.attr("_trmodel").attr("save_model")(model_path_entry);
}

static nb::object pair_load_artifacts(nb::object cls, nb::object model_path) {
    check_model_path(model_path);
    nb::object join = global("os").attr("path").attr("join");
    nb::object model = cls.attr("_WRAPPED_PYSPARK_MODEL_CLASS").attr("load_model")(join(model_path, "model"));
    nb::object estimator = cls.attr("_WRAPPED_CLASS").attr("load_model")(join(model_path, "estimator"));
    nb::dict out;
    // The names cross over: the keyword `model` carries the estimator, while the directory entry
    // "model" holds the fitted model and goes to `_trmodel`. The result can be passed straight to
    // the constructor, where pair_init finds both set.
    out["model"] = estimator;
    out["_trmodel"] = model;
    return out;
}

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("\nMixin to simplify wrapping spark estimators.\n"));
    m.import_from("typing", {"Any", "Dict", "Union"});
    m.import("os");
    m.import_from("velora_ts_libs.deps.tarsel_core.toolkit.errors", {"error_handler"});
    m.import("tekr");
    m.import_from("velora_ts_libs.deps.tarsel_ts.blocks.sklearn_mixins",
                  {"SKLearnEstimatorMixin", "SKLearnPredictorMixin", "SKLearnTransformerMixin"});
    m.import_from("velora_ts_libs.deps.tarsel_ts.data_model", {"AnyTimeSeriesType"});
    // The channel must exist before the next line, which obtains the error handler for it.
    m.set("log", global("tekr").attr("use_channel")("SparkTransformerMixin"));
    m.set("error", global("error_handler").attr("get")(global("log")));

    nb::object series = global("AnyTimeSeriesType");
    nb::object kwargs_type = global("Dict")[nb::make_tuple(nb::handle((PyObject*)&PyUnicode_Type), global("Any"))];
    nb::object str_type = nb::borrow((PyObject*)&PyUnicode_Type);
    // The order of the bases matters: the super call in pair_init skips SKLearnEstimatorMixin,
    // passes SKLearnTransformerMixin, which has no constructor, and arrives at base_init.
    // fit_transform is inherited and runs this class's fit and transform, whereas the inherited
    // inverse_transform calls the estimator, not the fitted model.
    EstimatorMixin =
        keep(Class(m, "SparkEstimatorModelMixin", {global("SKLearnEstimatorMixin"), global("SKLearnTransformerMixin")},
                   "Conversion for Spark estimator-model pairs: wraps both the estimator and the model\n"
                   "it fits to give consistent behaviour.\n\n"
                   "A deriving block declares `_WRAPPED_CLASS` (the estimator class) and\n"
                   "`_WRAPPED_PYSPARK_MODEL_CLASS` (the fitted-model class); both offer a class-level\n"
                   "`load_model(path)`. The pair is saved side by side as the entries \"estimator\" and\n"
                   "\"model\" of a directory.")
                 .def("__init__", pair_init, {"self", varargs("args"), varkw("kwargs")})
                 .def("fit", pair_fit, {"self", arg("X").annotate(series), varargs("args"), varkw("kwargs")},
                      "Fit the estimator on the converted X; the fitted model is kept. Returns self.")
                 .returns("fit", nb::str("SparkEstimatorModelMixin"))
                 .def("transform", pair_transform,
                      {"self", arg("X").annotate(series), varargs("_"), varkw("kwargs").annotate(kwargs_type)},
                      "The fitted model's transform of the converted X (passed as `dataset`).")
                 .returns("transform", series)
                 .def("_save_artifacts", pair_save_artifacts, {"self", arg("model_path").annotate(str_type)},
                      "Save the estimator and the fitted model under model_path.")
                 .returns("_save_artifacts", nb::none())
                 .def_classmethod("_load_artifacts", pair_load_artifacts, {"cls", arg("model_path").annotate(str_type)},
                                  "The constructor keywords {'model': estimator, '_trmodel': fitted model} read\n"
                                  "from model_path.")
                 .returns("_load_artifacts", global("Dict"))
                 .finish());
    // transform comes from SKLearnTransformerMixin, so the wrapped object receives the converted X
    // as its first positional argument, not as `dataset`.
    Class(m, "SparkTransformerMixin", {global("SKLearnTransformerMixin")},
          "Conversion for Spark transformers (Spark objects deriving from pyspark's Transformer).")
        .finish();
}
