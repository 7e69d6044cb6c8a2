// Cross-validators of the block library: a splitter class named in `_WRAPPED_CLASS`,
// built from the constructor's arguments, does the splitting.
#include "support/velora.h"

using namespace velora;

// Hands cross-validation over to a splitter object held in `_wrapped_model`. The constructor
// stores a prebuilt splitter given as `model`, or else builds one by calling the type's
// `_WRAPPED_CLASS` with its arguments. Splitting and fold counting pass straight through, and
// public names that normal lookup does not find are taken from the splitter. That one attribute is
// all the state set here, so the constructor must have run before any of this works.
static void cv_init(nb::object self, nb::tuple args, nb::dict kwargs) {
    nb::object model = kwargs.contains("model") ? nb::object(kwargs["model"]) : nb::none();
    // Taken out so that a splitter built below does not receive `model` as a keyword. An explicit
    // model=None counts as not given.
    if (kwargs.contains("model")) nb::del(kwargs["model"]);
    if (model.is_none()) model = self.type().attr("_WRAPPED_CLASS")(*args, **kwargs);
    nb::setattr(self, "_wrapped_model", model);
}

static nb::object cv_split(nb::object self, nb::object X, nb::object y, nb::object groups) {
    return self.attr("_wrapped_model").attr("split")(X, y, groups);
}

static nb::object cv_get_n_splits(nb::object self, nb::object X, nb::object y, nb::object groups) {
    return self.attr("_wrapped_model").attr("get_n_splits")(X, y, groups);
}

/// The splitter's other public members (fold generators' `generate`, `inject`, ...).
static nb::object cv_getattr(nb::object self, nb::str name) {
    std::string n = nb::cast<std::string>(name);
    // Read from the instance dictionary because asking for a missing `_wrapped_model` as an
    // attribute would call this method again, without end.
    nb::object d = nb::borrow(self.attr("__dict__"));
    // Python probes underscore names such as `__setstate__` on objects whose constructor has not
    // run, as when copying or unpickling; they get a plain AttributeError here.
    if (n.rfind("_", 0) == 0 || !contains(d, nb::str("_wrapped_model")))
        raise(PyExc_AttributeError,
              "'" + type_name(self) + "' object has no attribute '" + n + "'");
    return nb::getattr(d["_wrapped_model"], name);
}

static nb::object cv_repr(nb::object self) {
    return nb::str("{}({!r})")
        .attr("format")(self.type().attr("__name__"), self.attr("_wrapped_model"));
}

VELORA_MODULE(m) {
    m.import_from("velora_ts_libs.deps.tarsel_core", {"ModuleBase"});
    Class(m, "CrossValidator", {global("ModuleBase")},
          "Cross-validator whose folds come from the splitter named in `_WRAPPED_CLASS`\n"
          "(built from the constructor's arguments, or given prebuilt as `model`); the\n"
          "splitter's other public members (a fold generator's `generate`, ...) are reached\n"
          "through the cross-validator.")
        .def("__init__", cv_init, {"self", varargs("args"), varkw("kwargs")})
        .def("split", cv_split, {"self", "X", arg("y") = none(), arg("groups") = none()},
             "(train indices, test indices) of every fold.")
        .def("get_n_splits", cv_get_n_splits, {"self", arg("X") = none(), arg("y") = none(), arg("groups") = none()},
             "Number of folds.")
        .def("__getattr__", cv_getattr, {"self", "name"}, "The splitter's other public members.")
        .def("__repr__", cv_repr, {"self"})
        .finish();
}
