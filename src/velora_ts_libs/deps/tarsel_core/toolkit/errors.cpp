// Error objects of the channel loggers. `error_handler.get(log)` gives an object that
// checks arguments and raises failures under an error ID ("<", three capitals, eight
// digits, "E", ">"): every message it logs or raises starts with the ID, and a failed
// check never shows the value it checked (it may be a credential).
#include "support/velora.h"

using namespace velora;

/// Type name(s) for a message: "str", or "int or float" for a tuple of types.
static std::string type_names(nb::handle types) {
    if (is_tuple(types)) {
        std::string out;
        for (nb::handle t : nb::borrow<nb::tuple>(types)) {
            if (!out.empty()) out += " or ";
            out += type_names(t);
        }
        return out;
    }
    return nb::cast<std::string>(nb::str(nb::getattr(types, "__name__", nb::str(types))));
}

/// Logs `text` on the channel at error level and raises `exc` (its message already holds the ID).
[[noreturn]] static void log_and_raise(nb::handle self, const std::string& text, nb::handle exc,
                                       nb::handle cause = nb::handle()) {
    self.attr("log").attr("error")("%s", text);
    if (cause.is_valid() && !cause.is_none()) set_cause(exc, cause);
    raise_error(exc);
}

/// type_check(error_id, types, name=value): returns when value is an instance of types.
static void error_type_check(nb::object self, nb::str error_id, nb::object types, nb::dict kwargs) {
    for (auto [name, value] : kwargs) {
        if (is_instance(value, types)) continue;
        std::string text = nb::cast<std::string>(error_id) + " Parameter '" + nb::cast<std::string>(nb::str(name)) +
                           "' must be of type " + type_names(types) + ", got " + type_name(value) + ".";
        nb::object exc = nb::handle(PyExc_TypeError)(text);
        log_and_raise(self, text, exc);
    }
}

/// value_check(error_id, condition, message, *args): returns when condition holds.
static void error_value_check(nb::object self, nb::str error_id, nb::object condition, nb::object message,
                              nb::tuple args) {
    if (truthy(condition)) return;
    nb::object formatted = nb::str(message).attr("format")(*args);
    std::string text = nb::cast<std::string>(error_id) + " " + nb::cast<std::string>(formatted);
    log_and_raise(self, text, nb::handle(PyExc_ValueError)(text));
}

/// error(error_id, exception, cause=None): logs and raises `exception` (from `cause`).
static void error_call(nb::object self, nb::str error_id, nb::object exception, nb::object cause) {
    if (is_type(exception)) exception = exception();
    std::string id = nb::cast<std::string>(error_id);
    std::string message = nb::cast<std::string>(nb::str(exception));
    std::string text = message.empty() ? id : id + " " + message;
    // The raised message starts with the ID too, where the exception's text is its one argument.
    nb::tuple exc_args = nb::borrow<nb::tuple>(exception.attr("args"));
    if (nb::len(exc_args) <= 1 && message.rfind(id, 0) != 0 &&
        (nb::len(exc_args) == 0 || nb::isinstance<nb::str>(exc_args[0])))
        nb::setattr(exception, "args", nb::make_tuple(nb::str(text.c_str())));
    log_and_raise(self, text, exception, cause);
}

static nb::object handler_get(nb::object, nb::object log) {
    return global("ErrorObject")(log);
}

VELORA_MODULE(m) {
    Class(m, "ErrorObject", {}, "Checks arguments and reports failures on one channel logger under error IDs.")
        .def_init({"self", "log"})
        .def("type_check", error_type_check, {"self", "error_id", "types", varkw("kwargs")},
             "Return when the value given by keyword is an instance of `types`; else log and raise\n"
             "TypeError naming the parameter and the expected type (never the value).")
        .def("value_check", error_value_check, {"self", "error_id", "condition", "message", varargs("args")},
             "Return when `condition` holds; else log and raise ValueError with\n"
             "`message.format(*args)`.")
        .def("__call__", error_call, {"self", "error_id", "exception", arg("cause") = none()},
             "Log `exception` under `error_id` and raise it (from `cause` when given).")
        .finish();
    Class(m, "ErrorHandler", {}, "Hands out error objects bound to channel loggers.")
        .def("get", handler_get, {"self", "log"}, "The error object of channel logger `log`.")
        .finish();
    m.set("error_handler", global("ErrorHandler")());
}
