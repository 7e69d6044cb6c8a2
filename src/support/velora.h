// The support layer every module of velora_ts_libs is built on.
//
// A module file reads like the Python module it implements:
//
//   #include "support/velora.h"
//   using namespace velora;
//
//   static nb::object get_max_lookback(nb::object lookback_win) { ... }
//
//   VELORA_MODULE(m) {
//       m.import_from("sklearn.base", {"BaseEstimator"});
//       m.def("get_max_lookback", get_max_lookback, {"lookback_win"},
//             "function to return max window");
//       Class(m, "Thing", {global("BaseEstimator")}, "docstring")
//           .def("__init__", thing_init, {"self", arg("alpha") = 1.0})
//           .def("fit", thing_fit, {"self", "X", arg("y") = none()})
//           .finish();
//   }
//
// Functions and methods are C++ functions taking nb::object (or nb::tuple for
// *args, nb::dict for **kwargs, or a plain C++ type nanobind can cast to) in
// the order of their declared parameters. They are wrapped in a descriptor
// that binds like a Python function and carries __signature__, __name__,
// __qualname__, __doc__ and __module__, so inspect, scikit-learn, pickle and
// Python subclasses treat them as ordinary Python functions.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velora {

namespace nb = nanobind;
using nb::none;

/// Kind of a parameter, as inspect.Parameter names them.
enum class Kind { PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };

/// One declared parameter: a name, a kind and an optional default object.
struct Param {
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    nb::object default_value;  // invalid handle: no default
    nb::object annotation;     // invalid handle: none

    Param(const char *n) : name(n) {}
    Param(const char *n, Kind k) : name(n), kind(k) {}

    /// Annotation shown by inspect.signature (e.g. typing.Optional[typing.List[int]]).
    Param &annotate(nb::handle a) {
        annotation = nb::borrow(a);
        return *this;
    }

    /// Default value; C++ values are converted once, when the module loads,
    /// and the object is shared by every call (as a Python def shares it).
    template <class T> Param &operator=(T &&value) {
        if constexpr (std::is_base_of_v<nb::handle, std::decay_t<T>>)
            default_value = nb::borrow(value);
        else
            default_value = nb::cast(std::forward<T>(value));
        return *this;
    }
};

inline Param arg(const char *name) { return Param(name); }
/// A parameter that can only be passed by keyword.
inline Param kwonly(const char *name) { return Param(name, Kind::KeywordOnly); }
/// *name
inline Param varargs(const char *name = "args") { return Param(name, Kind::VarPositional); }
/// **name
inline Param varkw(const char *name = "kwargs") { return Param(name, Kind::VarKeyword); }

class Module;
class InitArgs;
using Params = std::vector<Param>;
using Impl = std::function<nb::object(PyObject *const *)>;

namespace detail {

template <class T> T from_slot(PyObject *o) {
    if constexpr (std::is_base_of_v<nb::handle, T>)
        return nb::borrow<T>(o);
    else
        return nb::cast<T>(nb::handle(o));
}

template <class R, class... A, class F, std::size_t... I>
nb::object invoke(const F &f, PyObject *const *slots, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        f(from_slot<std::decay_t<A>>(slots[I])...);
        return nb::none();
    } else if constexpr (std::is_base_of_v<nb::handle, R>) {
        return nb::borrow(f(from_slot<std::decay_t<A>>(slots[I])...));
    } else {
        return nb::cast(f(from_slot<std::decay_t<A>>(slots[I])...));
    }
}

template <class R, class... A, class F> Impl make_body(F f, std::size_t n_params, const char *name) {
    if (sizeof...(A) != n_params)
        throw std::logic_error(std::string("function '") + name + "' declares " +
                               std::to_string(n_params) + " parameters but its C++ body takes " +
                               std::to_string(sizeof...(A)));
    return [f](PyObject *const *slots) {
        return invoke<R, A...>(f, slots, std::index_sequence_for<A...>{});
    };
}

template <class R, class... A> Impl make_impl(R (*f)(A...), std::size_t n_params, const char *name) {
    return make_body<R, A...>(f, n_params, name);
}
template <class F, class C, class R, class... A>
Impl make_impl_of(F f, R (C::*)(A...) const, std::size_t n_params, const char *name) {
    return make_body<R, A...>(std::move(f), n_params, name);
}
/// A callable object with one call operator (a lambda, also one that captures data).
template <class F> Impl make_impl(F f, std::size_t n_params, const char *name) {
    return make_impl_of(std::move(f), &F::operator(), n_params, name);
}

/// Builds the descriptor object from a body and its parameters.
nb::object make_function(const char *name, const std::string &qualname, Params params, Impl impl,
                         const char *doc);
/// Sets the return annotation inspect.signature shows (a function, staticmethod or classmethod).
void set_return_annotation(nb::handle function, nb::handle annotation);

using Body = void (*)(Module &);
PyObject *module_init(const char *full_name, const char *short_name, Body body);

}  // namespace detail

/// The body f called with `data` before the declared parameters: one C++ function serves
/// several methods that differ by a value (an enum, a row of a table).
template <class D, class R, class... A> auto with_data(R (*f)(D, A...), D data) {
    return [f, data](A... args) -> R { return f(data, std::move(args)...); };
}

/// A function object usable as module function or method (see file comment).
template <class F>
nb::object function(const char *name, F f, Params params, const char *doc = nullptr,
                    const std::string &qualname = {}) {
    auto impl = detail::make_impl(std::move(f), params.size(), name);
    return detail::make_function(name, qualname.empty() ? std::string(name) : qualname,
                                 std::move(params), std::move(impl), doc);
}

/// The module being executed. One module per shared library.
class Module {
  public:
    explicit Module(nb::handle m) : m_(m) {}
    nb::handle ptr() const { return m_; }
    nb::dict dict() const { return nb::borrow<nb::dict>(PyModule_GetDict(m_.ptr())); }
    const char *name() const;

    /// from <module> import <names...>; binds each name in this module.
    void import_from(const char *module, std::initializer_list<const char *> names);
    /// import <module> [as <as_name>]; binds the top package, or the module under as_name.
    nb::object import(const char *module, const char *as_name = nullptr);
    /// Runs import lines in order, one per line: "module: a, b as c" (from module import a,
    /// b as c) or "import module as alias". For modules built from a table of imports.
    void import_lines(const char *lines);
    /// Binds a module attribute (a constant, a class, a function).
    void set(const char *name, nb::handle value) { nb::setattr(m_, name, value); }

    template <class F>
    Module &def(const char *name, F f, Params params, const char *doc = nullptr) {
        set(name, function(name, f, std::move(params), doc));
        return *this;
    }

  private:
    nb::handle m_;
};

/// A Python class built from C++ methods on any Python bases. finish() makes the
/// class through the most derived metaclass (types.new_class semantics) and binds
/// it in the module.
class Class {
  public:
    Class(Module &m, const char *name, std::initializer_list<nb::handle> bases = {},
          const char *doc = nullptr);
    /// A class whose bases are known only at run time (a tuple of classes, in order).
    static Class with_bases(Module &m, const char *name, nb::tuple bases, const char *doc = nullptr);

    template <class F>
    Class &def(const char *name, F f, Params params, const char *doc = nullptr) {
        ns_[name] = function(name, f, std::move(params), doc, qual(name));
        return *this;
    }
    template <class F>
    Class &def_classmethod(const char *name, F f, Params params, const char *doc = nullptr) {
        ns_[name] = wrap("classmethod", function(name, f, std::move(params), doc, qual(name)));
        return *this;
    }
    template <class F>
    Class &def_staticmethod(const char *name, F f, Params params, const char *doc = nullptr) {
        ns_[name] = wrap("staticmethod", function(name, f, std::move(params), doc, qual(name)));
        return *this;
    }
    /// __init__(self, <params>) storing every argument under its parameter's name, then running
    /// `then` if given (support/constructors.h).
    Class &def_init(Params params, const char *doc = nullptr);
    Class &def_init(Params params, std::function<void(const InitArgs &)> then, const char *doc = nullptr);
    /// property(getter[, setter]); the getter takes self, the setter self and value.
    template <class G>
    Class &def_property(const char *name, G getter, const char *doc = nullptr) {
        return property(name, function(name, getter, {"self"}, nullptr, qual(name)), nb::none(), doc);
    }
    template <class G, class S>
    Class &def_property(const char *name, G getter, S setter, const char *doc = nullptr) {
        return property(name, function(name, getter, {"self"}, nullptr, qual(name)),
                        function(name, setter, {"self", "value"}, nullptr, qual(name)), doc);
    }
    /// Return annotation of the method `name` (defined before), as `-> annotation` shows it.
    Class &returns(const char *name, nb::handle annotation) {
        detail::set_return_annotation(ns_[name], annotation);
        return *this;
    }
    /// A class attribute.
    Class &attr(const char *name, nb::handle value) {
        ns_[name] = value;
        return *this;
    }
    nb::object finish();

  private:
    std::string qual(const char *name) const { return name_ + "." + name; }
    nb::object wrap(const char *kind, nb::object f);
    Class &property(const char *name, nb::object getter, nb::object setter, const char *doc);

    Module &m_;
    std::string name_;
    nb::tuple bases_;
    nb::dict ns_;
};

// ---- helpers for function bodies ------------------------------------------

/// The running module's global `name`, looked up when called (module dict, then
/// builtins); a name found in neither raises NameError, as Python does.
nb::object global(const char *name);
/// The running module object and its dotted name.
nb::handle this_module();
const char *module_name();

/// builtins.super(cls, self): attribute look-up continues after cls in self's MRO.
nb::object super_(nb::handle cls, nb::handle self);

/// print(*args, **kwargs) through the `print` found at call time (module global or
/// builtins.print), as Python code would. (nanobind's own nb::print bypasses that look-up.)
template <class... A> void py_print(A &&...args) { global("print")(std::forward<A>(args)...); }
/// logging.getLogger(<this module's dotted name>)
nb::object logger();
/// warnings.warn(message, category, stacklevel)
void warn(const std::string &message, PyObject *category = PyExc_UserWarning, int stacklevel = 2);

/// True when a caught Python error is an Exception (not KeyboardInterrupt,
/// SystemExit or GeneratorExit): only those are handled by `except Exception`.
bool is_exception(const nb::python_error &e);

/// assert cond, message: skipped under python -O, as a Python assert is.
void check_assert(bool cond, const char *message = nullptr);

/// raise <type>(message) from C++ (message already formatted).
[[noreturn]] void raise(PyObject *type, const std::string &message);
[[noreturn]] void raise(nb::handle type, nb::handle message);

/// The text of product message `id`: Messages.get_message(*values, message_id=id),
/// through the module's global `Messages` (looked up at call time).
template <class... V> nb::object product_message(const char *id, V &&...values) {
    return global("Messages").attr("get_message")(std::forward<V>(values)..., nb::arg("message_id") = id);
}

/// `from module import name` at call time (ImportError "cannot import name ..." when absent).
nb::object import_name(const char *module, const char *name);

/// Python comparisons (a < b, a == b, ...) with the interpreter's semantics and errors.
bool lt(nb::handle a, nb::handle b);
bool le(nb::handle a, nb::handle b);
bool eq(nb::handle a, nb::handle b);

/// bool(obj) and `item in container`, with the interpreter's semantics and errors.
bool truthy(nb::handle obj);
bool contains(nb::handle container, nb::handle item);

/// Python arithmetic (a + b, a - b, a * b, a / b, a // b) on any objects.
nb::object add(nb::handle a, nb::handle b);
nb::object sub(nb::handle a, nb::handle b);
nb::object mul(nb::handle a, nb::handle b);
nb::object truediv(nb::handle a, nb::handle b);
nb::object floordiv(nb::handle a, nb::handle b);

/// A lazy Python iterator: each __next__ calls `next`, which returns the item or an
/// invalid object (nb::object()) at the end. Nothing runs before the first item is
/// asked for; after the end or an error the iterator stays exhausted, as a generator does.
nb::object make_iterator(std::function<nb::object()> next);

/// a, b, ... = value: the n items of an iterable, with the interpreter's ValueError texts
/// ("not enough values to unpack (expected n, got k)", "too many values to unpack (expected n)").
std::vector<nb::object> unpack(nb::handle value, std::size_t n);

/// with manager as entered: body(entered). __enter__ and __exit__ are looked up on the type;
/// an error of the body goes to __exit__ as (type, value, traceback) and is swallowed when
/// __exit__ returns a true value (the result is then None); otherwise __exit__ gets three Nones.
nb::object with_context(nb::handle manager, const std::function<nb::object(nb::handle)> &body);

/// An int attribute `name` of obj (not a bool) of at least `least`, as a count;
/// ValueError "<name> must be an int of at least <least>, got <repr>." otherwise.
std::size_t count_attr(nb::handle obj, const char *name, long least);

/// The fields of `s` between separators `sep`, blanks trimmed, empty fields left out.
std::vector<std::string> split_fields(const std::string &s, char sep);

/// isinstance(obj, cls) for any class object.
bool is_instance(nb::handle obj, nb::handle cls);
/// The built-in list test used by many Parts: list or a subclass of it.
inline bool is_list(nb::handle obj) { return PyList_Check(obj.ptr()); }
/// set(iterable), with the interpreter's errors (TypeError for a value that is not
/// iterable or holds unhashable items).
inline nb::object py_set(nb::handle iterable) {
    PyObject *s = PySet_New(iterable.ptr());
    if (!s)
        throw nb::python_error();
    return nb::steal(s);
}

/// True when a key or token may be sent to `url`: https with a host, or plain http
/// to the loopback interface only (localhost, 127.0.0.0/8, ::1). Anything else,
/// including a value that is not a str, is false.
bool is_secure_url(nb::handle url);

// ---- the installed libraries' current spelling of documented calls ---------

/// check_array(X, **kwargs) through the module's global `check_array`, with the
/// finiteness check switched off under the keyword the installed scikit-learn
/// knows (force_all_finite, renamed ensure_all_finite).
nb::object check_array_allow_nonfinite(nb::handle X, nb::dict kwargs = nb::dict());
/// The same values in the host's byte order: a numpy array of the other byte
/// order is byte-swapped and relabelled (numpy 2 dropped ndarray.newbyteorder);
/// anything else is returned as it is.
nb::object native_byte_order(nb::handle array);
/// Replaces, in place, the column at position `pos` of a pandas DataFrame by
/// `values`, whatever dtype either has (float seconds may replace a datetime
/// column, which item assignment refuses).
void replace_column(nb::handle frame, Py_ssize_t pos, nb::handle values);


// ---- numpy buffers for kernels --------------------------------------------

/// A contiguous, aligned float64 view of any array-like (numpy.ascontiguousarray(x, float64),
/// copied when numpy leaves it unaligned). `owner` keeps the converted array alive while the
/// view is used; a float64 numpy array that needs no conversion is used in place.
struct F64View {
    nb::object owner;
    const double *data = nullptr;
    std::size_t rows = 0, cols = 0;  // 1-D arrays have cols == 1
    int ndim = 0;
};
F64View as_f64(nb::handle array_like);
/// numpy.ascontiguousarray(x[, dtype]) whose data is also aligned for its element type (an
/// unaligned array is copied): the form any array must have before a kernel reads it as T*.
nb::object as_contiguous(nb::handle array_like, nb::handle dtype = nb::handle());
/// A writable view of the very memory of a numpy array that is float64, C-contiguous, aligned
/// and writeable (no copy: kernels update it in place); TypeError for any other object.
struct F64Buffer {
    nb::object owner;
    double *data = nullptr;
    std::size_t size = 0;
};
F64Buffer as_f64_inplace(nb::handle array);
/// numpy.empty(shape, float64) and a pointer to its data, for kernel outputs.
nb::object empty_f64(std::size_t rows, std::size_t cols, double **data);
nb::object empty_f64(std::size_t n, double **data);

// ---- numpy tables and indexing ----------------------------------------------

/// as_f64 of a table: one row per time step; a 1-D array is one column (cols 1),
/// more than two dimensions are refused with ValueError.
F64View as_f64_table(nb::handle X);
/// a * b and a + b for array sizes computed from arguments (a window length times a column
/// count, ...): ValueError, with numpy's words, when the result does not fit size_t, before a
/// buffer is sized or a loop bounded by a wrapped value.
std::size_t size_mul(std::size_t a, std::size_t b);
std::size_t size_add(std::size_t a, std::size_t b);
/// X[:, idx]
nb::object columns(nb::handle X, nb::handle idx);
/// X[start:stop] (None for an open end)
nb::object row_slice(nb::handle X, nb::handle start, nb::handle stop);

/// A contiguous int64 view of any array-like (numpy.ascontiguousarray(x, int64)).
struct I64View {
    nb::object owner;
    const std::int64_t *data = nullptr;
    std::size_t rows = 0, cols = 0;  // 1-D arrays have cols == 1
    int ndim = 0;
};
I64View as_i64(nb::handle array_like);
/// numpy.empty(shape, int64) and a pointer to its data, for kernel outputs.
nb::object empty_i64(std::size_t n, std::int64_t **data);
nb::object empty_i64(std::size_t rows, std::size_t cols, std::int64_t **data);

/// The rows of an array of any fixed-size element type (numpy.ascontiguousarray(x),
/// element type kept): `rows` along the first axis, `row_bytes` bytes each, for kernels
/// that move whole rows. Arrays holding Python objects raise TypeError.
struct RowsView {
    nb::object owner;
    const char *data = nullptr;
    std::size_t rows = 0, row_bytes = 0;
};
RowsView as_rows(nb::handle array);
/// The data pointer of a C-contiguous numpy array made by the caller (an output).
char *array_data(nb::handle array);

}  // namespace velora

#include "support/constructors.h"

#define VELORA_PASTE2(a, b) a##b
#define VELORA_PASTE(a, b) VELORA_PASTE2(a, b)
#define VELORA_STR2(a) #a
#define VELORA_STR(a) VELORA_STR2(a)

/// Declares the module of this shared library. Its dotted name and last name come
/// from the build (velora_module in CMake); the body runs once, at import.
#define VELORA_MODULE(var)                                                              \
    static void velora_module_body(::velora::Module &);                                 \
    extern "C" NB_EXPORT PyObject *VELORA_PASTE(PyInit_, VELORA_MODULE_SHORT)(void);    \
    extern "C" PyObject *VELORA_PASTE(PyInit_, VELORA_MODULE_SHORT)(void) {             \
        return ::velora::detail::module_init(VELORA_MODULE_NAME,                        \
                                             VELORA_STR(VELORA_MODULE_SHORT),         \
                                             velora_module_body);                       \
    }                                                                                   \
    static void velora_module_body(::velora::Module &var)
