// Python semantics for function bodies: errors, comparisons, arithmetic, conversions,
// iteration and the small forms a Python module writes inline (len, str, slices,
// dict literals, f-strings). Module files use these, never the raw C API.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace velora {

namespace nb = nanobind;
using nb::none;

// ---- raising ----------------------------------------------------------------

/// raise <type>(message) from C++ (message already formatted).
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise(nb::handle type, nb::handle message);
/// raise <type>(message) from cause: the new error's __cause__ (and __context__) is the
/// caught one, as `raise X(...) from e` inside `except ... as e` sets them.
[[noreturn]] void raise_from(PyObject* type, const std::string& message, nb::python_error& cause);
[[noreturn]] void raise_from(nb::handle type, nb::handle message, nb::python_error& cause);
/// raise <type>(message) from None: no cause or context shown.
[[noreturn]] void raise_from_none(PyObject* type, const std::string& message);
/// raise <type>(message) inside `except` without `from`: the caught error becomes the new
/// one's __context__ only ("During handling of the above exception, another exception occurred").
[[noreturn]] void raise_during(nb::handle type, nb::handle message, nb::python_error& handled);
/// raise exc, an exception instance (its type is the raised type).
[[noreturn]] void raise_error(nb::handle exc);
/// Raises the pending Python error when `result` is null, else owns it: for the few
/// calls nanobind does not wrap.
nb::object checked(PyObject* result);

/// True when a caught Python error is an Exception (not KeyboardInterrupt,
/// SystemExit or GeneratorExit): only those are handled by `except Exception`.
bool is_exception(const nb::python_error& e);

/// assert cond, message: skipped under python -O, as a Python assert is.
void check_assert(bool cond, const char* message = nullptr);

/// warnings.warn(message, category, stacklevel)
void warn(const std::string& message, PyObject* category = PyExc_UserWarning, int stacklevel = 2);

// ---- tests, comparisons and arithmetic ----------------------------------------

/// Python comparisons (a < b, a == b, ...) with the interpreter's semantics and errors.
bool lt(nb::handle a, nb::handle b);
bool le(nb::handle a, nb::handle b);
bool eq(nb::handle a, nb::handle b);

/// a == b, a != b, a < b, ... as objects: element-wise for arrays and frames (a boolean
/// array or Series), a bool for plain values; numpy's names.
nb::object equal(nb::handle a, nb::handle b);
nb::object not_equal(nb::handle a, nb::handle b);
nb::object less(nb::handle a, nb::handle b);
nb::object less_equal(nb::handle a, nb::handle b);
nb::object greater(nb::handle a, nb::handle b);
nb::object greater_equal(nb::handle a, nb::handle b);

/// bool(obj) and `item in container`, with the interpreter's semantics and errors.
bool truthy(nb::handle obj);
bool contains(nb::handle container, nb::handle item);

/// Python arithmetic (a + b, a - b, a * b, a / b, a // b) on any objects. On nb::object
/// values write nanobind's operators instead (`a + b`, `-x`, `~mask`).
nb::object add(nb::handle a, nb::handle b);
nb::object sub(nb::handle a, nb::handle b);
nb::object mul(nb::handle a, nb::handle b);
nb::object truediv(nb::handle a, nb::handle b);
nb::object floordiv(nb::handle a, nb::handle b);
/// a ** b
nb::object power(nb::handle a, nb::handle b);

/// isinstance(obj, cls) and issubclass(cls, base) for any class objects.
bool is_instance(nb::handle obj, nb::handle cls);
bool is_subclass(nb::handle cls, nb::handle base);
/// The built-in type tests: an instance of the type or of a subclass (bool is an int).
inline bool is_list(nb::handle obj) {
    return PyList_Check(obj.ptr());
}
inline bool is_tuple(nb::handle obj) {
    return PyTuple_Check(obj.ptr());
}
inline bool is_dict(nb::handle obj) {
    return PyDict_Check(obj.ptr());
}
inline bool is_str(nb::handle obj) {
    return PyUnicode_Check(obj.ptr());
}
inline bool is_bytes(nb::handle obj) {
    return PyBytes_Check(obj.ptr());
}
inline bool is_int(nb::handle obj) {
    return PyLong_Check(obj.ptr());
}
inline bool is_bool(nb::handle obj) {
    return PyBool_Check(obj.ptr());
}
inline bool is_float(nb::handle obj) {
    return PyFloat_Check(obj.ptr());
}
inline bool is_set(nb::handle obj) {
    return PyAnySet_Check(obj.ptr());
}  // set or frozenset
inline bool is_type(nb::handle obj) {
    return PyType_Check(obj.ptr());
}
inline bool is_callable(nb::handle obj) {
    return PyCallable_Check(obj.ptr());
}

// ---- conversions and small forms ------------------------------------------------

// len(obj) is nanobind's nb::len (the interpreter's TypeError for an object without a length).
/// obj[key]; obj[i] with Python indexing (a negative position counts from the end).
nb::object item(nb::handle obj, nb::handle key);
template <class I, std::enable_if_t<std::is_integral_v<I>, int> = 0> nb::object item(nb::handle obj, I i) {
    return item(obj, nb::int_(i));
}
/// int(obj) and float(obj), with the interpreter's errors.
nb::object to_int(nb::handle obj);
nb::object to_float(nb::handle obj);
/// float(obj) as a C++ double: a float, or an object with __float__ or __index__; the
/// interpreter's TypeError ("must be real number, not str") otherwise.
double to_double(nb::handle obj);
/// str(obj), and the same as a C++ string (UTF-8).
nb::str to_str(nb::handle obj);
std::string to_string(nb::handle obj);
/// repr(obj) as a C++ string.
std::string repr_string(nb::handle obj);
/// pattern.format(*args): the f-string of a message, e.g. format("{}:Invalid index", n).
template <class... A> nb::str format(const char* pattern, A&&... args) {
    return nb::str(pattern).format(std::forward<A>(args)...);
}
/// The slice `:` (all rows, all columns): X[all_rows()], X[nb::make_tuple(all_rows(), j)].
nb::slice all_rows();
/// start:stop (None for an open end), e.g. X[slice_of(nb::int_(1), none())] for X[1:].
nb::slice slice_of(nb::handle start, nb::handle stop);
/// A dict literal: dict_of({{"a", x}, {"b", nb::int_(1)}}) is {"a": x, "b": 1}.
nb::dict dict_of(std::initializer_list<std::pair<const char*, nb::handle>> items);
/// A Python literal (numbers, strings, tuples, lists, dicts, sets, True/False/None) parsed
/// with ast.literal_eval: write a module's constant tables as their Python text,
/// literal(R"({"a": [1, 2], "b": None})"), once, in the module body.
nb::object literal(const char* text);
/// set(iterable), with the interpreter's errors (TypeError for a value that is not
/// iterable or holds unhashable items).
nb::object py_set(nb::handle iterable);
/// list(iterable), with the interpreter's errors.
nb::list to_list(nb::handle iterable);

/// iter(obj), and next(it) as the item or an invalid object (nb::object()) at the end, for
/// loops that take one item at a time (a `for` over the whole iterable is `for (nb::handle x : obj)`).
nb::object py_iter(nb::handle obj);
nb::object py_next(nb::handle it);

/// a, b, ... = value: the n items of an iterable, with the interpreter's ValueError texts
/// ("not enough values to unpack (expected n, got k)", "too many values to unpack (expected n)").
std::vector<nb::object> unpack(nb::handle value, std::size_t n);

/// A lazy Python iterator: each __next__ calls `next`, which returns the item or an
/// invalid object (nb::object()) at the end. Nothing runs before the first item is
/// asked for; after the end or an error the iterator stays exhausted, as a generator does.
nb::object make_iterator(std::function<nb::object()> next);

/// with manager as entered: body(entered). __enter__ and __exit__ are looked up on the type;
/// an error of the body goes to __exit__ as (type, value, traceback) and is swallowed when
/// __exit__ returns a true value (the result is then None); otherwise __exit__ gets three Nones.
nb::object with_context(nb::handle manager, const std::function<nb::object(nb::handle)>& body);

/// An int attribute `name` of obj (not a bool) of at least `least`, as a count;
/// ValueError "<name> must be an int of at least <least>, got <repr>." otherwise.
std::size_t count_attr(nb::handle obj, const char* name, long least);

/// `s` without leading and trailing blanks (spaces and tabs).
std::string trimmed(const std::string& s);
/// The fields of `s` between separators `sep`, blanks trimmed, empty fields left out.
std::vector<std::string> split_fields(const std::string& s, char sep);

// ---- exact types, C integers, UTF-8 text, handled errors, instance dicts, numbers ----
// Words for module code that reads values the way the interpreter's own fast paths do.

/// type(obj) is list (tuple, dict, str, int, float, bytes): subclasses answer false.
inline bool is_exact_list(nb::handle obj) {
    return PyList_CheckExact(obj.ptr());
}
inline bool is_exact_tuple(nb::handle obj) {
    return PyTuple_CheckExact(obj.ptr());
}
inline bool is_exact_dict(nb::handle obj) {
    return PyDict_CheckExact(obj.ptr());
}
inline bool is_exact_str(nb::handle obj) {
    return PyUnicode_CheckExact(obj.ptr());
}
inline bool is_exact_int(nb::handle obj) {
    return PyLong_CheckExact(obj.ptr());
}
inline bool is_exact_float(nb::handle obj) {
    return PyFloat_CheckExact(obj.ptr());
}
inline bool is_exact_bytes(nb::handle obj) {
    return PyBytes_CheckExact(obj.ptr());
}

/// An int (or an object with __index__) as a long long in `out`: false, `out` untouched,
/// when it does not fit; the interpreter's TypeError for a value that is no integer.
bool fits_long_long(nb::handle integer, long long& out);

/// operator.index(obj) as a Py_ssize_t; OverflowError "cannot fit '<type>' into an
/// index-sized integer" when it does not fit, the interpreter's TypeError for a non-integer.
Py_ssize_t to_ssize(nb::handle obj);

/// The UTF-8 bytes of a str. A str holding lone surrogates is encoded with the
/// "surrogatepass" handler instead: `keep` then holds the bytes and `surrogates` is set.
/// The view lives as long as `text` (or `keep`).
std::string_view utf8_of(nb::handle text, nb::object& keep, bool& surrogates);
/// A str from UTF-8 bytes; with `surrogatepass`, lone surrogates written by utf8_of come back.
nb::str str_from_utf8(std::string_view bytes, bool surrogatepass = false);

/// Runs body() with `e` as the error being handled (sys.exc_info(), the __context__ of an
/// error raised inside), as the body of `except ... as e:` runs; the former one comes back after.
void while_handling(nb::python_error& e, const std::function<void()>& body);

/// exc.__cause__ = cause (and __suppress_context__ = True), taking any object as the cause.
void set_cause(nb::handle exc, nb::handle cause);

/// obj.__dict__ as object.__dict__ reads it (created when missing), whatever the class defines.
nb::dict instance_dict(nb::handle obj);

/// True when instances of type(obj) take weak references.
inline bool supports_weakrefs(nb::handle obj) {
    return PyType_SUPPORTS_WEAKREFS(Py_TYPE(obj.ptr()));
}

/// True when obj is a number to the interpreter (its type has __int__, __float__ or
/// __index__: ints, floats, complex, numpy scalars; not str, not None).
bool is_number(nb::handle obj);
/// True when obj is an integer to operator.index (its type has __index__).
bool is_index(nb::handle obj);
/// a @ b, with the interpreter's errors.
nb::object matmul(nb::handle a, nb::handle b);
/// True when some character of the str `text` is a digit (any(c.isdigit() for c in text)).
bool has_digit(nb::handle text);
/// The pointer a capsule holds under `name` (ValueError when the name differs).
void* capsule_pointer(nb::handle capsule, const char* name);

/// type_name(obj): the name of type(obj) as the interpreter's own messages write it ("int",
/// "numpy.ndarray": a built-in or extension type's name carries its module where the type
/// declares one, unlike type(obj).__name__). The type object itself is nanobind's obj.type().
/// A function object, so that argument-dependent lookup never picks nanobind's
/// nb::type_name (which names a type object, not an instance's type).
struct TypeName {
    std::string operator()(nb::handle obj) const;
};
inline constexpr TypeName type_name{};

/// "<type>: <message>" of a caught error, as a traceback's last line names it (type(e).__name__,
/// then str(e)).
std::string error_text(const nb::python_error& e);

}  // namespace velora
