// Python semantics for function bodies: errors, tests, arithmetic, conversions, iteration.
#include "support/py.h"

#include <string>

namespace velora {

namespace {
/// The answer of a C-API test (1 true, 0 false), raising its error (-1).
bool answer(int r) {
    // A negative result means the C API has left an error pending; nb::python_error takes that
    // pending error over, so it must only be constructed when one is set.
    if (r < 0) throw nb::python_error();
    return r == 1;
}

bool compare(nb::handle a, nb::handle b, int op) {
    // PyObject_RichCompareBool tests identity first: with Py_EQ an object equals itself without
    // its __eq__ being called, so eq(x, x) is true even for a NaN. rich() below has no such
    // shortcut and hands back whatever object the comparison returns.
    return answer(PyObject_RichCompareBool(a.ptr(), b.ptr(), op));
}
nb::object rich(nb::handle a, nb::handle b, int op) {
    return checked(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
}  // namespace

bool truthy(nb::handle obj) {
    return answer(PyObject_IsTrue(obj.ptr()));
}
bool contains(nb::handle container, nb::handle item) {
    return answer(PySequence_Contains(container.ptr(), item.ptr()));
}

// Pass a new reference only: steal takes it over without adding a count, so a borrowed pointer
// would be released once too often.
nb::object checked(PyObject* result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

nb::object add(nb::handle a, nb::handle b) {
    return checked(PyNumber_Add(a.ptr(), b.ptr()));
}
nb::object sub(nb::handle a, nb::handle b) {
    return checked(PyNumber_Subtract(a.ptr(), b.ptr()));
}
nb::object mul(nb::handle a, nb::handle b) {
    return checked(PyNumber_Multiply(a.ptr(), b.ptr()));
}
nb::object truediv(nb::handle a, nb::handle b) {
    return checked(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
nb::object floordiv(nb::handle a, nb::handle b) {
    return checked(PyNumber_FloorDivide(a.ptr(), b.ptr()));
}
nb::object power(nb::handle a, nb::handle b) {
    // Py_None is the modulus of the three-argument pow, meaning none.
    return checked(PyNumber_Power(a.ptr(), b.ptr(), Py_None));
}

bool lt(nb::handle a, nb::handle b) {
    return compare(a, b, Py_LT);
}
bool le(nb::handle a, nb::handle b) {
    return compare(a, b, Py_LE);
}
bool eq(nb::handle a, nb::handle b) {
    return compare(a, b, Py_EQ);
}

nb::object equal(nb::handle a, nb::handle b) {
    return rich(a, b, Py_EQ);
}
nb::object not_equal(nb::handle a, nb::handle b) {
    return rich(a, b, Py_NE);
}
nb::object less(nb::handle a, nb::handle b) {
    return rich(a, b, Py_LT);
}
nb::object less_equal(nb::handle a, nb::handle b) {
    return rich(a, b, Py_LE);
}
nb::object greater(nb::handle a, nb::handle b) {
    return rich(a, b, Py_GT);
}
nb::object greater_equal(nb::handle a, nb::handle b) {
    return rich(a, b, Py_GE);
}

// For "  a b\t" a is 2 and b is 4, so substr(2, 3) gives "a b" and inner blanks stay. When nothing
// but blanks is found a is npos, which substr would reject with an exception, hence the test.
std::string trimmed(const std::string& s) {
    std::size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::vector<std::string> split_fields(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t end = s.find(sep, start);
        // The last field has no separator after it. Clamping to the size also ends the loop: npos
        // + 1 would wrap to 0 and start over, while size + 1 fails the loop's test.
        if (end == std::string::npos) end = s.size();
        std::string item = trimmed(s.substr(start, end - start));
        // With sep ',' the text "a, ,b" yields "a" and "b": the middle field is empty once
        // trimmed, so positions in the result need not match positions in the text.
        if (!item.empty()) out.push_back(item);
        start = end + 1;
    }
    return out;
}

void warn(const std::string& message, PyObject* category, int stacklevel) {
    // The call returns -1 when the active warning filter turns the warning into an exception,
    // which then propagates to the caller.
    if (PyErr_WarnEx(category, message.c_str(), stacklevel) < 0) throw nb::python_error();
}

bool is_exception(const nb::python_error& e) {
    return e.matches(PyExc_Exception);
}

void check_assert(bool cond, const char* message) {
    // Only the raise is skipped under -O: cond is a plain argument, so the caller has evaluated it
    // by now in either mode.
    if (cond || Py_OptimizeFlag) return;
    if (message)
        PyErr_SetString(PyExc_AssertionError, message);
    else
        PyErr_SetNone(PyExc_AssertionError);
    throw nb::python_error();
}

void raise(PyObject* type, const std::string& message) {
    // The error must be set before the throw, because python_error picks up the pending one. The
    // text is read as a C string, so it ends at the first NUL.
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void raise(nb::handle type, nb::handle message) {
    PyErr_SetObject(type.ptr(), message.ptr());
    throw nb::python_error();
}

void raise_from(PyObject* type, const std::string& message, nb::python_error& cause) {
    // The message goes through "%s" so that a percent sign in it is not read as a format
    // directive.
    nb::raise_from(cause, type, "%s", message.c_str());
}

namespace {
/// type(message), an exception instance.
nb::object new_error(nb::handle type, nb::handle message) {
    return checked(PyObject_CallOneArg(type.ptr(), message.ptr()));
}
}  // namespace

void raise_from(nb::handle type, nb::handle message, nb::python_error& cause) {
    nb::object exc = new_error(type, message);
    // Both setters steal a reference, so each needs its own inc_ref; with only one, the cause
    // would be released too often. The context is set by hand because catching an error in C++
    // does not make it the interpreter's handled exception.
    PyException_SetCause(exc.ptr(), cause.value().inc_ref().ptr());
    PyException_SetContext(exc.ptr(), cause.value().inc_ref().ptr());
    raise_error(exc);
}

void raise_from_none(PyObject* type, const std::string& message) {
    // Passing the size keeps any NUL inside the message, which a bare C string would cut off.
    nb::object exc = new_error(type, nb::str(message.c_str(), message.size()));
    PyException_SetCause(exc.ptr(), nullptr);  // also sets __suppress_context__
    raise_error(exc);
}

void raise_during(nb::handle type, nb::handle message, nb::python_error& handled) {
    nb::object exc = new_error(type, message);
    // The cause is left alone, so __suppress_context__ stays false and a traceback prints the
    // handled error too.
    PyException_SetContext(exc.ptr(), handled.value().inc_ref().ptr());
    raise_error(exc);
}

void raise_error(nb::handle exc) {
    // With an instance of the given type as its value, PyErr_SetObject raises that very object, so
    // a cause or context set on it earlier survives.
    PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

bool is_instance(nb::handle obj, nb::handle cls) {
    return answer(PyObject_IsInstance(obj.ptr(), cls.ptr()));
}
bool is_subclass(nb::handle cls, nb::handle base) {
    return answer(PyObject_IsSubclass(cls.ptr(), base.ptr()));
}

// ---- conversions and small forms ------------------------------------------------

nb::object item(nb::handle obj, nb::handle key) {
    return checked(PyObject_GetItem(obj.ptr(), key.ptr()));
}

nb::object to_int(nb::handle obj) {
    return checked(PyNumber_Long(obj.ptr()));
}
nb::object to_float(nb::handle obj) {
    return checked(PyNumber_Float(obj.ptr()));
}

double to_double(nb::handle obj) {
    double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is both a legal value and the error marker, so only a pending error tells them apart: a
    // float -1.0 is returned normally. This relies on no error being pending on entry.
    if (v == -1.0 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

nb::str to_str(nb::handle obj) {
    return nb::str(obj);
}
std::string to_string(nb::handle obj) {
    return nb::cast<std::string>(nb::str(obj));
}
std::string repr_string(nb::handle obj) {
    return nb::cast<std::string>(nb::repr(obj));
}

nb::slice all_rows() {
    return nb::slice(nb::none(), nb::none(), nb::none());
}
nb::slice slice_of(nb::handle start, nb::handle stop) {
    return nb::slice(start, stop, nb::none());
}

nb::dict dict_of(std::initializer_list<std::pair<const char*, nb::handle>> items) {
    nb::dict d;
    for (const auto& [key, value] : items) d[key] = value;
    return d;
}

nb::object literal(const char* text) {
    // The text is parsed again on each call, so repeated use costs time, but a list or dict
    // obtained from one call is not shared with the next.
    return nb::module_::import_("ast").attr("literal_eval")(nb::str(text));
}

nb::object py_iter(nb::handle obj) {
    return checked(PyObject_GetIter(obj.ptr()));
}

nb::object py_next(nb::handle it) {
    PyObject* item = PyIter_Next(it.ptr());
    // PyIter_Next returns null both at the end and on failure; without this check an error in the
    // iterator would look like a normal end.
    if (!item && PyErr_Occurred()) throw nb::python_error();
    return nb::steal(item);
}

nb::object py_set(nb::handle iterable) {
    return checked(PySet_New(iterable.ptr()));
}
nb::list to_list(nb::handle iterable) {
    // release() gives up the checked object's reference and steal adopts it as a list, leaving the
    // count balanced.
    return nb::steal<nb::list>(checked(PySequence_List(iterable.ptr())).release());
}

std::vector<nb::object> unpack(nb::handle value, std::size_t n) {
    std::vector<nb::object> out;
    // This uses steal rather than checked(), since a failure has to be inspected and perhaps
    // reworded before it is thrown.
    nb::object it = nb::steal(PyObject_GetIter(value.ptr()));
    if (!it.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();  // the interpreter's own text for `a, b = 5`
        raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    while (true) {
        nb::object next = nb::steal(PyIter_Next(it.ptr()));
        if (!next.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        // One item beyond n is requested to detect a surplus: with n = 2 and [1, 2, 3] the third
        // item arrives when out holds 2 and raises. An endless iterator is therefore left after n
        // + 1 items.
        if (out.size() == n) raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
        out.push_back(next);
    }
    if (out.size() < n)
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                    std::to_string(out.size()) + ")");
    return out;
}

std::size_t count_attr(nb::handle obj, const char* name, long least) {
    nb::object v = obj.attr(name);
    // bool is a subclass of int, so True would pass the first test and count as 1 without the
    // second. The cast comes last, once the value is known to be an int. Keep least at zero or
    // more, as the result is converted to an unsigned type.
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()) || nb::cast<long>(v) < least)
        raise(PyExc_ValueError, std::string(name) + " must be an int of at least " + std::to_string(least) + ", got " +
                                    nb::cast<std::string>(nb::repr(v)) + ".");
    return (std::size_t)nb::cast<long>(v);
}

// ---- exact types, C integers, UTF-8 text, handled errors, instance dicts ----------

bool fits_long_long(nb::handle integer, long long& out) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(integer.ptr(), &overflow);
    // An int of -1 gives v == -1 with overflow 0 and no error, and is stored. For 2**63 overflow
    // is 1 and no Python error is set, so false is returned with nothing to clear.
    if (v == -1 && !overflow && PyErr_Occurred()) throw nb::python_error();
    if (overflow) return false;
    out = v;
    return true;
}

Py_ssize_t to_ssize(nb::handle obj) {
    // Naming an exception type matters: with a null one, PyNumber_AsSsize_t would silently clamp
    // large values instead of raising.
    const Py_ssize_t v = PyNumber_AsSsize_t(obj.ptr(), PyExc_OverflowError);
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

std::string_view utf8_of(nb::handle text, nb::object& keep, bool& surrogates) {
    Py_ssize_t n;
    // The usual path returns the UTF-8 buffer cached inside the str, without a copy, and touches
    // neither keep nor surrogates; the caller must initialise surrogates to false.
    if (const char* p = PyUnicode_AsUTF8AndSize(text.ptr(), &n)) return std::string_view(p, std::size_t(n));
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
    PyErr_Clear();
    // The retry encodes a lone surrogate such as U+D800 as the three bytes ED A0 80. The view
    // points into this new bytes object, so keep must outlive it.
    keep = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    surrogates = true;
    return std::string_view(PyBytes_AS_STRING(keep.ptr()), std::size_t(PyBytes_GET_SIZE(keep.ptr())));
}

nb::str str_from_utf8(std::string_view bytes, bool surrogatepass) {
    // A null error handler means strict decoding: malformed bytes raise UnicodeDecodeError.
    return nb::steal<nb::str>(
        checked(PyUnicode_DecodeUTF8(bytes.data(), Py_ssize_t(bytes.size()), surrogatepass ? "surrogatepass" : nullptr))
            .release());
}

void while_handling(nb::python_error& e, const std::function<void()>& body) {
    // The destructor also puts the former exception back when body() throws.
    // PyErr_GetHandledException returns a new reference or null and the setter does not steal it,
    // hence the Py_XDECREF after restoring.
    struct Restore {
        PyObject* previous = PyErr_GetHandledException();
        ~Restore() {
            PyErr_SetHandledException(previous);
            Py_XDECREF(previous);
        }
    } restore;
    PyErr_SetHandledException(e.value().ptr());
    body();
}

void set_cause(nb::handle exc, nb::handle cause) {
    // The setter steals a reference, so the inc_ref leaves the caller's own one intact.
    PyException_SetCause(exc.ptr(), cause.inc_ref().ptr());
}

nb::dict instance_dict(nb::handle obj) {
    return nb::steal<nb::dict>(checked(PyObject_GenericGetDict(obj.ptr(), nullptr)).release());
}

}  // namespace velora

// ---- more tests and conversions: numbers, indexes, @, digits, capsules --

namespace velora {

bool is_number(nb::handle obj) {
    return PyNumber_Check(obj.ptr());
}
bool is_index(nb::handle obj) {
    return PyIndex_Check(obj.ptr());
}

nb::object matmul(nb::handle a, nb::handle b) {
    return checked(PyNumber_MatrixMultiply(a.ptr(), b.ptr()));
}

std::string TypeName::operator()(nb::handle obj) const {
    return Py_TYPE(obj.ptr())->tp_name;
}

std::string error_text(const nb::python_error& e) {
    return nb::cast<std::string>(nb::str(e.type().attr("__name__"))) + ": " + nb::cast<std::string>(nb::str(e.value()));
}

bool has_digit(nb::handle text) {
    PyObject* t = text.ptr();
    // This test must come first, as the PyUnicode macros below read the object's memory without
    // verifying its type.
    if (!PyUnicode_Check(t)) raise(PyExc_TypeError, "expected str, got " + type_name(text));
    const Py_ssize_t n = PyUnicode_GET_LENGTH(t);
    // A str stores its characters in 1, 2 or 4 bytes each; PyUnicode_READ needs this kind to step
    // through the data correctly.
    const int kind = PyUnicode_KIND(t);
    const void* data = PyUnicode_DATA(t);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (Py_UNICODE_ISDIGIT(PyUnicode_READ(kind, data, i))) return true;
    return false;
}

void* capsule_pointer(nb::handle capsule, const char* name) {
    void* p = PyCapsule_GetPointer(capsule.ptr(), name);
    // A valid capsule cannot hold a null pointer, so null here means an error is pending.
    if (!p) throw nb::python_error();
    return p;
}

}  // namespace velora
