// Operators: an implementation class with JSON schemas (draft 4) of its
// hyperparameters and of the inputs and outputs of fit and predict.
//
//   op = make_operator(Impl, schemas)     planned operator (no hyperparameters chosen)
//   trainable = op(**hyperparameters)      checked against the hyperparameter schema
//   trained = trainable.fit(X, y)          a fresh Impl(**hyperparameters) trained on X, y
//   trained.predict(X)
//
// The schema keyword "vadoType" names a kind of value outside JSON ("Any": any value).
// Data are checked for their nesting (arrays, arrays of arrays), not element by element.
#include "support/velora.h"
#include "support/keep.h"

#include <algorithm>
#include <functional>
#include <string>

using namespace velora;
using namespace nb::literals;

namespace {

// Filled in by the module start-up at the end of the file, through keep, after the classes exist.
// op_call and op_fit choose the class of their result with these, and is_trained and op_predict
// test against Trained.
nb::handle Trainable, Trained;

/// dict(mapping)
nb::dict copy_dict(nb::handle mapping) {
    // A shallow copy: the new dict can gain or lose keys without touching the source, but the
    // values are shared.
    return nb::borrow<nb::dict>(global("dict")(mapping));
}

/// The draft-4 validator class that knows "vadoType", built on first use.
nb::object validator_class() {
    // The module global "_Validator" is the cache. Start-up sets it to None, so None here means
    // that the class still has to be built.
    nb::object cached = global("globals")().attr("get")("_Validator");
    if (!cached.is_none()) return cached;
    nb::object jsonschema = nb::module_::import_("jsonschema");
    nb::object validators = nb::module_::import_("jsonschema.validators");
    nb::dict keywords;
    keywords["vadoType"] = global("_vado_type");
    // extend derives a new validator class, so jsonschema's own Draft4Validator keeps its
    // behaviour for other users in the process. The keyword maps to the module function
    // _vado_type, which jsonschema calls with validator, value, instance and schema.
    nb::object cls = validators.attr("extend")(jsonschema.attr("Draft4Validator"), keywords);
    nb::setattr(this_module(), "_Validator", cls);
    return cls;
}

/// "vadoType": "Any" accepts every value (as does a kind this library does not know).
nb::object vado_type(nb::object validator, nb::object value, nb::object instance, nb::object schema) {
    (void)validator, (void)value, (void)instance, (void)schema;
    // A jsonschema keyword function reports failures by yielding errors, so an empty iterator
    // means the value is accepted.
    return nb::iter(nb::list());
}

// Raises if the instance breaks the schema and otherwise returns nothing. Taking just the first
// error, with None as the default, makes the valid case cheap to recognise. The error search is
// started again for best_match because the first iterator has already given up one of its errors.
void validate(nb::handle instance, nb::handle schema) {
    nb::object v = validator_class()(schema);
    nb::object error = global("next")(v.attr("iter_errors")(instance), none());
    if (!error.is_none()) {
        // the most relevant error, as jsonschema.validate reports it
        nb::object best =
            nb::module_::import_("jsonschema.exceptions").attr("best_match")(v.attr("iter_errors")(instance));
        raise_error(best);
    }
}

/// A stand-in of a data argument that keeps its nesting: up to two rows, values as None.
nb::object stand_in(nb::handle data) {
    if (data.is_none()) return none();
    nb::object np = global("np");
    // Only the shape is used, so the cost of the check does not grow with nested validation of
    // large tables. A scalar has no dimensions and is represented by None, like an absent value.
    nb::object shape = np.attr("shape")(data);
    const std::size_t ndim = nb::len(shape);
    if (ndim == 0) return none();
    // Builds one list level per dimension, at most two entries long. Shape (100, 3) gives [[None,
    // None], [None, None]], shape (1,) gives [None] and shape (0, 3) gives []. Data schemas
    // therefore see None in place of numbers and lengths capped at 2.
    std::function<nb::object(std::size_t)> level = [&](std::size_t d) -> nb::object {
        if (d == ndim) return none();
        nb::list l;
        const long n = std::min(nb::cast<long>(shape[d]), 2L);
        for (long i = 0; i < n; ++i) l.append(level(d + 1));
        return l;
    };
    return level(0);
}

nb::object schemas_of(nb::handle self) {
    return self.attr("_schemas");
}

nb::object get_schema(nb::object self, nb::object schema_kind) {
    // Plain subscripts, so a kind that is absent from the schemas raises KeyError. check_data
    // tests for the kind first because data schemas are optional there.
    return schemas_of(self)["properties"][schema_kind];
}

nb::object hyperparam_schema(nb::object self) {
    return get_schema(self, nb::str("hyperparams"));
}

/// Defaults of the hyperparameters: the "default" of each property of the first "allOf" entry.
nb::object hyperparam_defaults(nb::object self) {
    nb::dict out;
    nb::object schema = hyperparam_schema(self);
    nb::object first = contains(schema, nb::str("allOf")) ? nb::object(schema["allOf"][0]) : schema;
    if (!contains(first, nb::str("properties"))) return out;
    // Properties without a default are left out rather than set to None: {"alpha": {"default":
    // 1.0}, "beta": {}} yields {"alpha": 1.0}. A required "beta" that the caller omits can thus
    // still be reported by validate.
    for (auto [name, prop] : nb::borrow<nb::dict>(first["properties"]))
        if (contains(prop, nb::str("default"))) out[name] = prop["default"];
    return out;
}

nb::object op_name(nb::object self) {
    return self.attr("_name");
}

nb::object class_name(nb::object self) {
    nb::object impl = self.attr("_impl_class");
    // Combines the implementation's module with the operator's name, not the implementation's:
    // class _FooImpl in pkg.mod, with the derived name, gives "pkg.mod.Foo".
    return impl.attr("__module__") + nb::str(".") + self.attr("_name");
}

nb::object documentation_url(nb::object self) {
    return schemas_of(self).attr("get")("documentation_url");
}

nb::object impl_class(nb::object self) {
    return self.attr("_impl_class");
}
nb::object impl(nb::object self) {
    return self.attr("_impl");
}

// Returns a copy, so a caller that edits the result does not alter the operator. None is kept
// distinct from an empty dict: None means no call has chosen hyperparameters yet, {} means a call
// chose none.
nb::object hyperparams(nb::object self) {
    nb::object h = self.attr("_hyperparams");
    return h.is_none() ? none() : nb::object(copy_dict(h));
}

nb::object get_params(nb::object self, nb::object deep) {
    (void)deep;
    // Unlike hyperparams, this turns the None of a planned operator into an empty dict, so callers
    // can always iterate over the result. deep makes no difference.
    nb::object h = self.attr("_hyperparams");
    return h.is_none() ? nb::object(nb::dict()) : nb::object(copy_dict(h));
}

nb::object is_trained(nb::object self) {
    // Being trained is a matter of class, not of a flag: op_fit is the step that creates a Trained
    // object.
    return nb::bool_(is_instance(self, Trained));
}

// Builds the next stage of an operator without changing the current one. Name, implementation
// class and schemas are shared with `like`, while hps is stored as given, so callers pass a dict
// of their own. The attributes set here are the ones that the other methods read; a new attribute
// must also be set in make_operator.
nb::object make_op(nb::handle cls, nb::handle like, nb::object hps, nb::object impl_obj) {
    nb::object op = cls.attr("__new__")(cls);
    nb::setattr(op, "_name", like.attr("_name"));
    nb::setattr(op, "_impl_class", like.attr("_impl_class"));
    nb::setattr(op, "_schemas", like.attr("_schemas"));
    nb::setattr(op, "_hyperparams", hps);
    nb::setattr(op, "_impl", impl_obj);
    return op;
}

nb::object call_impl(nb::object self, nb::dict hps) {
    // The dict is expanded to keywords, so a hyperparameter that was not given takes the default
    // of the implementation's own constructor, not the one in the schema.
    return self.attr("_impl_class")(**hps);
}

/// op(**hyperparameters): the hyperparameters with the defaults filled in are checked
/// against the hyperparameter schema; a trainable operator holding them.
nb::object op_call(nb::object self, nb::dict hps) {
    // `full` serves the check alone. With a schema default alpha=1.0 and a call op(beta=2),
    // {alpha: 1.0, beta: 2} is validated, but the implementation is built with beta=2 and {beta:
    // 2} is what the operator remembers. Given values overwrite defaults because they are written
    // second.
    nb::dict full = nb::borrow<nb::dict>(hyperparam_defaults(self));
    for (auto [k, v] : hps) full[k] = v;
    // Must come before call_impl, so that the implementation's constructor does not run with
    // values the schema rejects.
    validate(full, hyperparam_schema(self));
    nb::object impl_obj = call_impl(self, hps);
    return make_op(Trainable, self, copy_dict(hps), impl_obj);
}

void check_data(nb::object self, const char* kind, nb::dict args) {
    nb::object props = schemas_of(self)["properties"];
    // A kind without a schema is not checked at all, so operators may declare only the data
    // schemas they need.
    if (!contains(props, nb::str(kind))) return;
    nb::dict instance;
    for (auto [k, v] : args) instance[k] = stand_in(v);
    validate(instance, props[kind]);
}

/// A fresh implementation object with the operator's hyperparameters, trained on X, y.
nb::object op_fit(nb::object self, nb::object X, nb::object y, nb::dict fit_params) {
    nb::dict args;
    args["X"] = X;
    // A missing y is left out instead of being passed as None. A schema that requires "y" then
    // rejects the call, and one that merely describes y is not tested against null.
    if (!y.is_none()) args["y"] = y;
    check_data(self, "input_fit", args);
    nb::object h = self.attr("_hyperparams");
    nb::dict hps = h.is_none() ? nb::dict() : copy_dict(h);
    // Fitting does not reuse the object held in _impl, so a second fit starts untrained and leaves
    // earlier trained operators as they were.
    nb::object impl_obj = call_impl(self, hps);
    nb::object fit = impl_obj.attr("fit");
    // y is passed by position even when it is None, so the implementation's fit has to accept a
    // second argument.
    nb::object result = fit(X, y, **fit_params);
    // An implementation that trains in place may return None. If it returns something else, that
    // object becomes the implementation that predict is later called on.
    if (result.is_none()) result = impl_obj;
    return make_op(Trained, self, hps, result);
}

nb::object op_predict(nb::object self, nb::object X) {
    // TrainedIndividualOp derives from the trainable class, so the test has to name Trained:
    // planned and trainable operators inherit this method too and must end here.
    if (!is_instance(self, Trained))
        raise(PyExc_ValueError, nb::cast<std::string>(self.attr("_name")) + " must be trained (fit) before predict");
    nb::dict args;
    args["X"] = X;
    check_data(self, "input_predict", args);
    return self.attr("_impl").attr("predict")(X);
}

nb::object op_repr(nb::object self) {
    nb::object h = self.attr("_hyperparams");
    std::string out = nb::cast<std::string>(self.attr("_name")) + "(";
    if (!h.is_none()) {
        bool first = true;
        // Shows the hyperparameters given, not the schema defaults, for example "Foo(alpha=1.0,
        // beta=2)". A planned operator prints as "Foo()".
        for (auto [k, v] : nb::borrow<nb::dict>(h)) {
            out += (first ? "" : ", ") + nb::cast<std::string>(nb::str(k)) + "=" + nb::cast<std::string>(nb::repr(v));
            first = false;
        }
    }
    return nb::str((out + ")").c_str());
}

/// The operator of an implementation class: the schemas are checked to be draft-4 schemas.
nb::object make_operator(nb::object impl_cls, nb::object schemas, nb::object name) {
    if (schemas.is_none()) schemas = nb::dict();
    // A malformed hyperparameter schema fails here, when the operator is defined, rather than at
    // its first call. The data schemas are not checked at this point.
    if (contains(schemas, nb::str("properties")) && contains(schemas["properties"], nb::str("hyperparams")))
        validator_class().attr("check_schema")(schemas["properties"]["hyperparams"]);
    if (name.is_none()) {
        // Derives the public name by removing leading underscores and then a final "Impl":
        // "_FooImpl" becomes "Foo". The length test keeps a class called just "Impl" from ending
        // up with an empty name.
        std::string n = nb::cast<std::string>(impl_cls.attr("__name__"));
        while (!n.empty() && n[0] == '_') n.erase(0, 1);
        if (n.size() > 4 && n.compare(n.size() - 4, 4, "Impl") == 0) n.erase(n.size() - 4);
        name = nb::str(n.c_str());
    }
    // one class per operator, so that its documentation can be its own
    nb::dict ns;
    ns["__module__"] = impl_cls.attr("__module__");
    nb::object doc = contains(schemas, nb::str("description")) ? nb::object(schemas["description"]) : none();
    ns["__doc__"] = doc;
    nb::object cls = global("type")(name, nb::make_tuple(global("PlannedIndividualOp")), ns);
    // Created through __new__ and filled in by hand, as in make_op. None for _hyperparams and
    // _impl marks the planned stage.
    nb::object op = cls.attr("__new__")(cls);
    nb::setattr(op, "_name", name);
    nb::setattr(op, "_impl_class", impl_cls);
    nb::setattr(op, "_schemas", schemas);
    nb::setattr(op, "_hyperparams", none());
    nb::setattr(op, "_impl", none());
    return op;
}

}  // namespace

// Order matters: each class names its base through global, so Planned must be finished before
// Trainable, and Trainable before Trained. The subclasses add no methods and differ from their
// base in class alone.
VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.set("_Validator", none());
    m.def("_vado_type", vado_type, {"validator", "value", "instance", "schema"});

    Class(m, "PlannedIndividualOp", {},
          "An operator: an implementation class with schemas; call it with hyperparameters to get a\n"
          "trainable operator.")
        .def("__call__", op_call, {"self", varkw("hyperparams")},
             "A trainable operator with these hyperparameters (checked against the schema).")
        .def("name", op_name, {"self"}, "The operator's name.")
        .def("class_name", class_name, {"self"}, "Module and name of the operator.")
        .def("documentation_url", documentation_url, {"self"}, "Address of the operator's documentation.")
        .def("get_schema", get_schema, {"self", "schema_kind"},
             "One of the schemas: \"hyperparams\", \"input_fit\", \"input_predict\", \"output_predict\".")
        .def("hyperparam_schema", hyperparam_schema, {"self"}, "The hyperparameter schema.")
        .def("hyperparam_defaults", hyperparam_defaults, {"self"}, "Default of every hyperparameter.")
        .def("hyperparams", hyperparams, {"self"}, "The hyperparameters given (None before they are chosen).")
        .def("get_params", get_params, {"self", arg("deep") = true}, "The hyperparameters given.")
        .def("is_trained", is_trained, {"self"}, "Whether the operator has been trained.")
        .def("fit", op_fit, {"self", "X", arg("y") = none(), varkw("fit_params")},
             "Train a fresh implementation object on X (and y); returns the trained operator.")
        .def("predict", op_predict, {"self", arg("X") = none()}, "Predictions of a trained operator.")
        .def_property("impl_class", impl_class, "The implementation class.")
        .def_property("impl", impl, "The implementation object (None before hyperparameters are chosen).")
        .def("__repr__", op_repr, {"self"})
        .finish();
    Trainable = keep(Class(m, "TrainableIndividualOp", {global("PlannedIndividualOp")},
                           "An operator with chosen hyperparameters, ready to be trained.")
                         .finish());
    Trained = keep(Class(m, "TrainedIndividualOp", {global("TrainableIndividualOp")}, "A trained operator.").finish());
    m.def("make_operator", make_operator, {"impl", arg("schemas") = none(), arg("name") = none()},
          "The operator of an implementation class and its combined schema.");
}
