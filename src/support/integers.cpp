// Python integers as C++ integers, with the caller's parameter name in every error.
#include "support/integers.h"

#include <climits>
#include <string>

namespace velora {

namespace {
/// operator.index(obj) as a long long; `overflow` is -1/+1 (and the result meaningless)
/// when the integer does not fit.
long long index_value(nb::handle obj, const char* name, int& overflow) {
    // int, bool, numpy integers and anything else with __index__; a float, a str, None or a
    // sequence is refused rather than truncated or read as something it is not.
    PyObject* i = PyNumber_Index(obj.ptr());
    if (!i) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_TypeError,
              std::string(name) + " must be an integer, got " + nb::cast<std::string>(nb::type_name(obj.type())));
    }
    nb::object index = nb::steal(i);
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

std::string text(nb::handle obj) {
    return nb::cast<std::string>(nb::repr(obj));
}
}  // namespace

long long to_index(nb::handle obj, const char* name) {
    int overflow = 0;
    const long long v = index_value(obj, name, overflow);
    if (overflow) raise(PyExc_OverflowError, std::string(name) + " is out of range: " + text(obj));
    return v;
}

long long to_index(nb::handle obj, const char* name, long long least, long long most) {
    int overflow = 0;
    const long long v = index_value(obj, name, overflow);
    if (overflow || v < least || v > most)
        raise(PyExc_ValueError,
              std::string(name) + " must be " +
                  (most == LLONG_MAX ? "at least " + std::to_string(least)
                                     : "between " + std::to_string(least) + " and " + std::to_string(most)) +
                  ", got " + text(obj));
    return v;
}

}  // namespace velora
