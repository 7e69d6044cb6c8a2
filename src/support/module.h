// Module start-up and the class builder: how a module, a function, a class and its
// methods are declared (see the worked example in velora.h), and the running module's
// globals, output and logging that function bodies reach at call time.
#pragma once

#include "support/py.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace velora {
/// Kind of a parameter, as inspect.Parameter names them.
enum class Kind { PositionalOrKeyword, KeywordOnly, VarPositional, VarKeyword };

/// One declared parameter: a name, a kind and an optional default object.
struct Param {
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    nb::object default_value;  // invalid handle: no default
    nb::object annotation;     // invalid handle: none

    Param(const char* n) : name(n) {}
    Param(const char* n, Kind k) : name(n), kind(k) {}

    /// Annotation shown by inspect.signature (e.g. typing.Optional[typing.List[int]]).
    Param& annotate(nb::handle a) {
        annotation = nb::borrow(a);
        return *this;
    }

    /// Default value; C++ values are converted once, when the module loads,
    /// and the object is shared by every call (as a Python def shares it).
    template <class T> Param& operator=(T&& value) {
        if constexpr (std::is_base_of_v<nb::handle, std::decay_t<T>>)
            default_value = nb::borrow(value);
        else
            default_value = nb::cast(std::forward<T>(value));
        return *this;
    }
};

inline Param arg(const char* name) {
    return Param(name);
}
/// A parameter that can only be passed by keyword.
inline Param kwonly(const char* name) {
    return Param(name, Kind::KeywordOnly);
}
/// *name
inline Param varargs(const char* name = "args") {
    return Param(name, Kind::VarPositional);
}
/// **name
inline Param varkw(const char* name = "kwargs") {
    return Param(name, Kind::VarKeyword);
}

class Module;
class InitArgs;
using Params = std::vector<Param>;
using Impl = std::function<nb::object(PyObject* const*)>;

namespace detail {

template <class T> T from_slot(PyObject* o) {
    if constexpr (std::is_base_of_v<nb::handle, T>)
        return nb::borrow<T>(o);
    else
        return nb::cast<T>(nb::handle(o));
}

template <class R, class... A, class F, std::size_t... I>
nb::object invoke(const F& f, PyObject* const* slots, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        f(from_slot<std::decay_t<A>>(slots[I])...);
        return nb::none();
    } else if constexpr (std::is_base_of_v<nb::handle, R>) {
        return nb::borrow(f(from_slot<std::decay_t<A>>(slots[I])...));
    } else {
        return nb::cast(f(from_slot<std::decay_t<A>>(slots[I])...));
    }
}

template <class R, class... A, class F> Impl make_body(F f, std::size_t n_params, const char* name) {
    if (sizeof...(A) != n_params)
        throw std::logic_error(std::string("function '") + name + "' declares " + std::to_string(n_params) +
                               " parameters but its C++ body takes " + std::to_string(sizeof...(A)));
    return [f](PyObject* const* slots) { return invoke<R, A...>(f, slots, std::index_sequence_for<A...>{}); };
}

template <class R, class... A> Impl make_impl(R (*f)(A...), std::size_t n_params, const char* name) {
    return make_body<R, A...>(f, n_params, name);
}
template <class F, class C, class R, class... A>
Impl make_impl_of(F f, R (C::*)(A...) const, std::size_t n_params, const char* name) {
    return make_body<R, A...>(std::move(f), n_params, name);
}
/// A callable object with one call operator (a lambda, also one that captures data).
template <class F> Impl make_impl(F f, std::size_t n_params, const char* name) {
    return make_impl_of(std::move(f), &F::operator(), n_params, name);
}

/// Builds the descriptor object from a body and its parameters.
nb::object make_function(const char* name, const std::string& qualname, Params params, Impl impl, const char* doc);
/// Sets the return annotation inspect.signature shows (a function, staticmethod or classmethod).
void set_return_annotation(nb::handle function, nb::handle annotation);

using Body = void (*)(Module&);
PyObject* module_init(const char* full_name, const char* short_name, Body body);

}  // namespace detail

/// The body f called with `data` before the declared parameters: one C++ function serves
/// several methods that differ by a value (an enum, a row of a table).
template <class D, class R, class... A> auto with_data(R (*f)(D, A...), D data) {
    return [f, data](A... args) -> R { return f(data, std::move(args)...); };
}

/// A function object usable as module function or method (see file comment).
template <class F>
nb::object function(const char* name, F f, Params params, const char* doc = nullptr, const std::string& qualname = {}) {
    auto impl = detail::make_impl(std::move(f), params.size(), name);
    return detail::make_function(name, qualname.empty() ? std::string(name) : qualname, std::move(params),
                                 std::move(impl), doc);
}

/// The module being executed. One module per shared library.
class Module {
  public:
    explicit Module(nb::handle m) : m_(m) {}
    nb::handle ptr() const { return m_; }
    nb::dict dict() const { return nb::borrow<nb::dict>(PyModule_GetDict(m_.ptr())); }
    const char* name() const;

    /// from <module> import <names...>; binds each name in this module.
    void import_from(const char* module, std::initializer_list<const char*> names);
    /// import <module> [as <as_name>]; binds the top package, or the module under as_name.
    nb::object import(const char* module, const char* as_name = nullptr);
    /// Runs import lines in order, one per line: "module: a, b as c" (from module import a,
    /// b as c) or "import module as alias". For modules built from a table of imports.
    void import_lines(const char* lines);
    /// Binds a module attribute (a constant, a class, a function).
    void set(const char* name, nb::handle value) { nb::setattr(m_, name, value); }

    template <class F> Module& def(const char* name, F f, Params params, const char* doc = nullptr) {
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
    Class(Module& m, const char* name, std::initializer_list<nb::handle> bases = {}, const char* doc = nullptr);
    /// A class whose bases are known only at run time (a tuple of classes, in order).
    static Class with_bases(Module& m, const char* name, nb::tuple bases, const char* doc = nullptr);

    template <class F> Class& def(const char* name, F f, Params params, const char* doc = nullptr) {
        ns_[name] = function(name, f, std::move(params), doc, qual(name));
        return *this;
    }
    template <class F> Class& def_classmethod(const char* name, F f, Params params, const char* doc = nullptr) {
        ns_[name] = wrap("classmethod", function(name, f, std::move(params), doc, qual(name)));
        return *this;
    }
    template <class F> Class& def_staticmethod(const char* name, F f, Params params, const char* doc = nullptr) {
        ns_[name] = wrap("staticmethod", function(name, f, std::move(params), doc, qual(name)));
        return *this;
    }
    /// __init__(self, <params>) storing every argument under its parameter's name, then running
    /// `then` if given (support/constructors.h).
    Class& def_init(Params params, const char* doc = nullptr);
    Class& def_init(Params params, std::function<void(const InitArgs&)> then, const char* doc = nullptr);
    /// A method whose body takes the call's arguments as one InitArgs (self first, then the declared
    /// parameters in order), so one body serves parameter lists read from the rows of a table
    /// (support/constructors.h). Nothing is stored: the body does all the work.
    Class& def_args(const char* name, std::function<nb::object(const InitArgs&)> body, Params params,
                    const char* doc = nullptr);
    /// property(getter[, setter]); the getter takes self, the setter self and value.
    template <class G> Class& def_property(const char* name, G getter, const char* doc = nullptr) {
        return property(name, function(name, getter, {"self"}, nullptr, qual(name)), nb::none(), doc);
    }
    template <class G, class S> Class& def_property(const char* name, G getter, S setter, const char* doc = nullptr) {
        return property(name, function(name, getter, {"self"}, nullptr, qual(name)),
                        function(name, setter, {"self", "value"}, nullptr, qual(name)), doc);
    }
    /// Return annotation of the method `name` (defined before), as `-> annotation` shows it.
    Class& returns(const char* name, nb::handle annotation) {
        detail::set_return_annotation(ns_[name], annotation);
        return *this;
    }
    /// A class attribute.
    Class& attr(const char* name, nb::handle value) {
        ns_[name] = value;
        return *this;
    }
    nb::object finish();

  private:
    std::string qual(const char* name) const { return name_ + "." + name; }
    nb::object wrap(const char* kind, nb::object f);
    Class& property(const char* name, nb::object getter, nb::object setter, const char* doc);

    Module& m_;
    std::string name_;
    nb::tuple bases_;
    nb::dict ns_;
};

// ---- the running module -------------------------------------------------------

/// The running module's global `name`, looked up when called (module dict, then
/// builtins); a name found in neither raises NameError, as Python does.
nb::object global(const char* name);
/// The running module object and its dotted name.
nb::handle this_module();
const char* module_name();

/// builtins.super(cls, self): attribute look-up continues after cls in self's MRO.
nb::object super_(nb::handle cls, nb::handle self);

/// print(*args, **kwargs) through the `print` found at call time (module global or
/// builtins.print), as Python code would. (nanobind's own nb::print bypasses that look-up.)
template <class... A> void py_print(A&&... args) {
    global("print")(std::forward<A>(args)...);
}
/// logging.getLogger(<this module's dotted name>)
nb::object logger();

/// The text of product message `id`: Messages.get_message(*values, message_id=id),
/// through the module's global `Messages` (looked up at call time).
template <class... V> nb::object product_message(const char* id, V&&... values) {
    return global("Messages").attr("get_message")(std::forward<V>(values)..., nb::arg("message_id") = id);
}

/// `from module import name` at call time (ImportError "cannot import name ..." when absent).
nb::object import_name(const char* module, const char* name);

/// `importlib.import_module(name)` for calls made often (numpy, the settings, a table row's
/// module): a module imported whole comes from sys.modules without a Python-level call; one that
/// is absent or still being imported is imported as usual.
nb::object imported_module(const char* name);

/// The module sys.modules holds under `name` (never imports it), else None.
nb::object loaded_module(const char* name);

}  // namespace velora

#define VELORA_PASTE2(a, b) a##b
#define VELORA_PASTE(a, b) VELORA_PASTE2(a, b)
#define VELORA_STR2(a) #a
#define VELORA_STR(a) VELORA_STR2(a)

/// Declares the module of this shared library. Its dotted name and last name come
/// from the build (velora_module in CMake); the body runs once, at import.
#define VELORA_MODULE(var)                                                                                             \
    static void velora_module_body(::velora::Module&);                                                                 \
    extern "C" NB_EXPORT PyObject* VELORA_PASTE(PyInit_, VELORA_MODULE_SHORT)(void);                                   \
    extern "C" PyObject* VELORA_PASTE(PyInit_, VELORA_MODULE_SHORT)(void) {                                            \
        return ::velora::detail::module_init(VELORA_MODULE_NAME, VELORA_STR(VELORA_MODULE_SHORT), velora_module_body); \
    }                                                                                                                  \
    static void velora_module_body(::velora::Module& var)
