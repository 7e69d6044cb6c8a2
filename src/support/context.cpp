// The `with` statement from C++: enter a context manager, run a body, and leave it the
// way the interpreter does (exit gets the exception triple, a true result swallows it).
#include "support/velora.h"

namespace velora {

nb::object with_context(nb::handle manager, const std::function<nb::object(nb::handle)>& body) {
    // Special methods are looked up on the type, as the interpreter does.
    nb::handle type((PyObject*)Py_TYPE(manager.ptr()));
    if (!nb::hasattr(type, "__enter__") || !nb::hasattr(type, "__exit__"))
        raise(PyExc_TypeError, std::string("'") + Py_TYPE(manager.ptr())->tp_name +
                                   "' object does not support the context manager protocol");
    nb::object exit = type.attr("__exit__");
    nb::object entered = type.attr("__enter__")(manager);
    nb::object result;
    try {
        try {
            result = body(entered);
        } catch (nb::python_error&) {
            throw;
        } catch (const std::exception& ex) {
            // A C++ error of the body reaches __exit__ as the Python error it would become.
            PyErr_SetString(PyExc_RuntimeError, ex.what());
            throw nb::python_error();
        }
    } catch (nb::python_error& e) {
        // While __exit__ runs, the body's error is the one being handled, so an error
        // raised by __exit__ chains to it (its __context__), as in an except block.
        PyObject* previous = PyErr_GetHandledException();
        PyErr_SetHandledException(e.value().ptr());
        nb::object swallow;
        try {
            // An error raised from C++ has no traceback yet: __exit__ then gets None.
            nb::handle tb = e.traceback();
            swallow = exit(manager, e.type(), e.value(), tb.is_valid() ? tb : nb::handle(Py_None));
        } catch (...) {
            PyErr_SetHandledException(previous);
            Py_XDECREF(previous);
            throw;
        }
        PyErr_SetHandledException(previous);
        Py_XDECREF(previous);
        if (truthy(swallow)) return nb::none();
        throw;
    }
    exit(manager, nb::none(), nb::none(), nb::none());
    return result.is_valid() ? result : nb::none();
}

}  // namespace velora
