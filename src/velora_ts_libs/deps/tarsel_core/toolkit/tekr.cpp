// Channel loggers. A channel is the standard `logging.Logger` of that name (it propagates
// to the root logger like any other) with one extra level method, `debug2`, one step below
// DEBUG. `logged_function` traces the calls of a function at a chosen level, without ever
// writing the argument values.
#include "support/velora.h"

using namespace velora;

static const int DEBUG2 = 5;

/// The logger of channel `name`, with its `debug2` method.
static nb::object use_channel(nb::object name) {
    nb::object log = global("logging").attr("getLogger")(name);
    if (!nb::hasattr(log, "debug2"))
        nb::setattr(log, "debug2", global("functools").attr("partial")(log.attr("log"), DEBUG2));
    return log;
}

// ---- traced functions --------------------------------------------------------

static void traced_init(nb::object self, nb::object func, nb::object level) {
    global("functools").attr("update_wrapper")(self, func);
    nb::setattr(self, "_level", level);
}

static nb::object traced_call(nb::object self, nb::tuple args, nb::dict kwargs) {
    nb::object level = self.attr("_level");
    nb::object name = nb::getattr(self, "__qualname__", nb::str("function"));
    level("%s called", name);
    nb::object result = self.attr("__wrapped__")(*args, **kwargs);
    level("%s returned", name);
    return result;
}

// A traced function used as a method binds like a Python function.
static nb::object traced_get(nb::object self, nb::object obj, nb::object) {
    if (obj.is_none()) return self;
    return global("types").attr("MethodType")(self, obj);
}

static nb::object trace_with(nb::object level, nb::object func) {
    return global("_Traced")(func, level);
}

/// Decorator factory: `@logged_function(log.debug2)`.
static nb::object logged_function(nb::object level_method) {
    return global("functools").attr("partial")(global("_trace_with"), level_method);
}

VELORA_MODULE(m) {
    m.import("logging");
    m.import("functools");
    m.import("types");
    m.set("DEBUG2", nb::int_(DEBUG2));
    global("logging").attr("addLevelName")(DEBUG2, "DEBUG2");
    m.def("use_channel", use_channel, {"name"},
          "The channel logger of `name`: a standard logging.Logger with a `debug2` method.");
    Class(m, "_Traced", {}, "A function whose calls are traced at one level of a channel logger.")
        .def("__init__", traced_init, {"self", "func", "level"})
        .def("__call__", traced_call, {"self", varargs("args"), varkw("kwargs")})
        .def("__get__", traced_get, {"self", "obj", arg("objtype") = none()})
        .finish();
    m.def("_trace_with", trace_with, {"level", "func"});
    m.def("logged_function", logged_function, {"level_method"},
          "Decorator factory: calls of the decorated function are traced with `level_method`\n"
          "(for example `log.debug2`); arguments and result pass unchanged and argument values\n"
          "are never written.");
}
