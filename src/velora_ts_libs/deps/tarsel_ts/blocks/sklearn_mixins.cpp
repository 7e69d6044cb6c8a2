// Mixins that make a block out of a scikit-learn-style estimator.
//
// A block class names the class it wraps in `_WRAPPED_CLASS`; constructing the block
// builds that class from the constructor's arguments (or keeps a prebuilt one given as
// `model`) and holds it as `_wrapped_model`. The construction lives in `WrappedModelBase`,
// which every mixin derives from, so it comes after all of them in any block's method
// order: a block that skips `SKLearnEstimatorMixin.__init__` (by calling the constructor
// that follows it) still builds its wrapped estimator.
//
// Blocks are saveable models (`ModuleBase`) and scikit-learn estimators: `get_params`,
// `set_params` and `clone` work over the wrapped estimator's parameters.
#include "support/velora.h"
#include "support/sklearn_roles.h"
#include "support/keep.h"

using namespace velora;

// Turns method calls on a block into calls on the estimator it holds. X first passes through
// `_convert_to_internal_timeseries_type`, which returns a context object; call_wrapped enters it,
// unpacks the converted series and the keywords, and calls the named method while the context is
// open. An instance keeps its state in `_wrapped_model` and, for estimators without scikit-learn's
// parameter methods, in `_block_params`. EstimatorMixinCls is filled when the module initialises,
// and estimator_init needs it for its super call.
static nb::handle WrappedModelBaseCls, EstimatorMixinCls;

// ---- conversion of the input series ----------------------------------------------

static nb::object conversion_enter(nb::object self) {
    return nb::make_tuple(self.attr("value"), self.attr("kwargs"));
}

// Returning false lets an exception raised inside the context reach the caller.
static bool conversion_exit(nb::object, nb::object, nb::object, nb::object) {
    return false;
}

/// X in the representation the class declares in `_INTERNAL_TIMESERIES_IMPL`.
static nb::object convert_series(nb::handle cls, nb::object X) {
    nb::object impl = nb::getattr(cls, "_INTERNAL_TIMESERIES_IMPL", nb::none());
    if (!eq(impl, nb::str("numpy"))) return X;  // "spark" series and undeclared representations pass as they are
    nb::object np = global("np");
    // An ndarray is kept as the same object, an object with `to_numpy` such as a pandas DataFrame
    // converts itself, and anything else, a nested list for instance, goes through asarray.
    if (nb::hasattr(X, "to_numpy") && !nb::isinstance(X, np.attr("ndarray")))
        X = X.attr("to_numpy")();
    else if (!nb::isinstance(X, np.attr("ndarray")))
        X = np.attr("asarray")(X);
    // With SINGLE declared, shape (5,) becomes (5, 1). Arrays of two or more dimensions, and
    // classes that declare another type or none, keep their shape.
    nb::object kind = nb::getattr(cls, "_INTERNAL_TIMESERIES_TYPE", nb::none());
    // A single series is a table: one row per time step.
    if (!kind.is_none() && kind.is(global("TimeSeriesType").attr("SINGLE")) && nb::cast<long>(X.attr("ndim")) == 1)
        X = X.attr("reshape")(-1, 1);
    return X;
}

// call_wrapped looks this method up on the instance, so a block may override it with one returning
// another context, as long as its entry value unpacks into exactly two items. The series is
// converted here, before the context is entered, and the keywords pass unchanged.
static nb::object convert_to_internal(nb::object self, nb::object X, nb::dict kwargs) {
    nb::handle cls = self.type();
    return global("_TimeSeriesConversion")(convert_series(cls, X), kwargs);
}

// ---- construction and parameters ---------------------------------------------------

static void base_init(nb::object self, nb::tuple args, nb::dict kwargs) {
    // `model` is taken out of the keywords even when it is None, because the wrapped class's
    // constructor would otherwise receive it.
    nb::object model = kwargs.contains("model") ? nb::object(kwargs["model"]) : nb::none();
    if (kwargs.contains("model")) nb::del(kwargs["model"]);
    // With a prebuilt estimator the remaining arguments are ignored and no `_block_params` is
    // recorded.
    if (!model.is_none()) {
        nb::setattr(self, "_wrapped_model", model);
        return;
    }
    nb::handle cls = self.type();
    nb::setattr(self, "_wrapped_model", cls.attr("_WRAPPED_CLASS")(*args, **kwargs));
    // Positional values carry no parameter names, so the keywords are recorded only when they
    // describe the whole construction: Block(a=1) stores {"a": 1}, while Block(3, a=1) stores
    // nothing.
    if (nb::len(args) == 0) nb::setattr(self, "_block_params", kwargs);
}

/// The wrapped estimator when it has scikit-learn's parameter protocol.
static nb::object params_owner(nb::handle self) {
    // Reading the instance dictionary gives None instead of an AttributeError when the estimator
    // has not been set yet. Both parameter methods are required, so that get_params and set_params
    // always choose the same source.
    nb::object d = nb::borrow(self.attr("__dict__"));
    nb::object model = d.attr("get")("_wrapped_model");
    if (!model.is_none() && nb::hasattr(model, "get_params") && nb::hasattr(model, "set_params")) return model;
    return nb::none();
}

static nb::object base_get_params(nb::object self, nb::object deep) {
    nb::object model = params_owner(self);
    if (!model.is_none()) return model.attr("get_params")(nb::arg("deep") = deep);
    // Without the protocol `deep` has no effect. The result is a copy, so adding or removing keys
    // in it does not change the block's record; it is empty when nothing was recorded.
    nb::object stored = nb::borrow(self.attr("__dict__")).attr("get")("_block_params");
    return stored.is_none() ? nb::dict() : nb::borrow<nb::dict>(global("dict")(stored));
}

static nb::object base_set_params(nb::object self, nb::dict params) {
    nb::object model = params_owner(self);
    if (!model.is_none()) {
        // The estimator is changed in place and stays the same object, unlike in the rebuild
        // below.
        model.attr("set_params")(**params);
        return self;
    }
    nb::object stored = nb::borrow(self.attr("__dict__")).attr("get")("_block_params");
    // New values override recorded ones: {"a": 1, "b": 2} updated with b=3 gives {"a": 1, "b": 3}.
    // The merge works on a copy, so the old record stays intact until the end.
    nb::dict merged = stored.is_none() ? nb::dict() : nb::borrow<nb::dict>(global("dict")(stored));
    merged.update(params);
    nb::handle cls = self.type();
    // The estimator is built anew, so whatever the previous one learned in fit is gone. If the
    // constructor rejects the parameters, the exception leaves before either attribute is assigned
    // and the block keeps its old state.
    nb::setattr(self, "_wrapped_model", cls.attr("_WRAPPED_CLASS")(**merged));
    nb::setattr(self, "_block_params", merged);
    return self;
}

// Shared path of the calls on the wrapped estimator. Only X and the keywords go through the
// conversion; `args`, which carries y during fit, follows the converted X as given. The estimator
// receives the keywords that come out of the context, not necessarily those passed in.
static nb::object call_wrapped(nb::object self, const char* method, nb::object X, nb::tuple args, nb::dict kwargs) {
    nb::object conversion = self.attr("_convert_to_internal_timeseries_type")(X, **kwargs);
    return with_context(conversion, [&](nb::handle entered) {
        std::vector<nb::object> pair = unpack(entered, 2);
        nb::object call_args = nb::make_tuple(pair[0]) + args;
        return self.attr("_wrapped_model").attr(method)(*call_args, **nb::borrow<nb::dict>(pair[1]));
    });
}

// Entry point for Python callers and other modules' mixins. The temporary string behind c_str()
// lives until the call returns.
static nb::object base_call_wrapped(nb::object self, nb::str method, nb::object X, nb::tuple args, nb::dict kwargs) {
    return call_wrapped(self, nb::cast<std::string>(method).c_str(), X, args, kwargs);
}

// ---- the mixins --------------------------------------------------------------------

static void estimator_init(nb::object self, nb::tuple args, nb::dict kwargs) {
    nb::handle cls = self.type();
    // A missing `_WRAPPED_CLASS`, or one that is not a type, is accepted only with a prebuilt
    // `model`, since base_init then never calls the class.
    if (!nb::hasattr(cls, "_WRAPPED_CLASS") || !is_type(cls.attr("_WRAPPED_CLASS")))
        if (!kwargs.contains("model") || nb::object(kwargs["model"]).is_none())
            raise(PyExc_TypeError, type_name(self) + " declares no wrapped class in _WRAPPED_CLASS");
    // The super call starts after this mixin in the instance's method order, so constructors of
    // other bases there run before base_init is reached.
    super_(EstimatorMixinCls, self).attr("__init__")(*args, **kwargs);
}

static nb::object estimator_fit(nb::object self, nb::object X, nb::object y, nb::dict kwargs) {
    // A y of None is left out rather than passed, so an estimator whose fit takes X alone also
    // works.
    nb::tuple rest = y.is_none() ? nb::tuple() : nb::make_tuple(y);
    call_wrapped(self, "fit", X, rest, kwargs);
    return self;
}

static nb::object predictor_predict(nb::object self, nb::object X, nb::dict kwargs) {
    return call_wrapped(self, "predict", X, nb::tuple(), kwargs);
}

static nb::object transformer_transform(nb::object self, nb::object X, nb::dict kwargs) {
    return call_wrapped(self, "transform", X, nb::tuple(), kwargs);
}

// Both steps are called through the instance, so a block's own fit or transform is used, as in the
// Spark pair. The keywords go to fit only, and transform converts the original X again.
static nb::object transformer_fit_transform(nb::object self, nb::object X, nb::object y, nb::dict kwargs) {
    self.attr("fit")(X, y, **kwargs);
    return self.attr("transform")(X);
}

static nb::object transformer_inverse_transform(nb::object self, nb::object X, nb::dict kwargs) {
    return call_wrapped(self, "inverse_transform", X, nb::tuple(), kwargs);
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.import_from("velora_ts_libs.deps.tarsel_core", {"ModuleBase"});
    m.import_from("velora_ts_libs.deps.tarsel_ts.data_model.conversions", {"TimeSeriesType"});

    Class(m, "_TimeSeriesConversion", {}, "Context whose entry value is (converted series, keyword dictionary).")
        .def_init({"self", "value", "kwargs"})
        .def("__enter__", conversion_enter, {"self"})
        .def("__exit__", conversion_exit, {"self", "exc_type", "exc", "tb"})
        .finish();

    // Defined before the mixins, which look it up by name as their base.
    WrappedModelBaseCls = keep(
        Class(m, "WrappedModelBase", {global("ModuleBase"), global("BaseEstimator")},
              "Base of every block: builds the wrapped estimator.\n\n"
              "A prebuilt estimator given as `model` is kept; otherwise the class's\n"
              "`_WRAPPED_CLASS` is built from the constructor's arguments. The wrapped\n"
              "estimator is held as `_wrapped_model`.")
            .def("__init__", base_init, {"self", varargs("args"), varkw("kwargs")})
            .def("get_params", base_get_params, {"self", arg("deep") = true}, "Parameters of the wrapped estimator.")
            .def("set_params", base_set_params, {"self", varkw("params")},
                 "Set parameters of the wrapped estimator; returns self.")
            .def("_call_wrapped", base_call_wrapped, {"self", "method", "X", varargs("args"), varkw("kwargs")},
                 "The wrapped estimator's `method` called on the converted X, then `args`,\n"
                 "with the converted keywords.")
            .def("_convert_to_internal_timeseries_type", convert_to_internal, {"self", "X", varkw("kwargs")},
                 "Context whose entry value is (X in the declared representation, kwargs).")
            .finish());

    EstimatorMixinCls = keep(Class(m, "SKLearnEstimatorMixin", {global("WrappedModelBase")},
                                   "Block over a scikit-learn-style estimator: construction and fitting.")
                                 .def("__init__", estimator_init, {"self", varargs("args"), varkw("kwargs")})
                                 .def("fit", estimator_fit, {"self", "X", arg("y") = none(), varkw("kwargs")},
                                      "Fit the wrapped estimator on the converted X (and y when given); returns self.")
                                 .finish());
    Class(m, "SKLearnPredictorMixin", {global("WrappedModelBase")},
          "Block that predicts through its wrapped estimator.")
        .def("predict", predictor_predict, {"self", "X", varkw("kwargs")}, "Predictions of the wrapped estimator.")
        .finish();
    Class(m, "SKLearnTransformerMixin", {global("WrappedModelBase")},
          "Block that transforms through its wrapped estimator.")
        .def("transform", transformer_transform, {"self", "X", varkw("kwargs")},
             "The wrapped estimator's transform of the converted X.")
        .def("fit_transform", transformer_fit_transform, {"self", "X", arg("y") = none(), varkw("kwargs")},
             "fit, then transform X.")
        .def("inverse_transform", transformer_inverse_transform, {"self", "X", varkw("kwargs")},
             "The wrapped estimator's inverse_transform of the converted X.")
        .finish();
    declare_transformer(global("SKLearnTransformerMixin"));
}
