// Declared constructors (support/constructors.h).
#include "support/velora.h"

#include <stdexcept>

namespace velora {

// Searches linearly from names_[1] on, so "self" is not found and throws like an undeclared name.
nb::handle InitArgs::operator[](const char* name) const {
    for (std::size_t i = 0; i < size(); ++i)
        if (names_[i + 1] == name) return value(i);
    throw std::logic_error(std::string("constructor has no parameter '") + name + "'");
}

Class& Class::def_init(Params params, const char* doc) {
    return def_init(std::move(params), nullptr, doc);
}

Class& Class::def_init(Params params, std::function<void(const InitArgs&)> then, const char* doc) {
    // The body takes slots[0] for the instance and skips the first name, which is right only when
    // self comes first.
    if (params.empty() || params.front().name != "self")
        throw std::logic_error("the constructor of '" + name_ + "' must declare self first");
    // The names are interned once; the body stores each argument under its parameter's name.
    std::vector<nb::object> keys;
    std::vector<std::string> names;
    for (const Param& p : params) {
        keys.push_back(nb::steal(PyUnicode_InternFromString(p.name.c_str())));
        names.push_back(p.name);
    }
    // The lambda keeps its own copies of the keys and names because params is moved away below.
    // The InitArgs it builds only refers to the names and slots, so it must not outlive the call.
    Impl impl = [keys, names, then](PyObject* const* slots) -> nb::object {
        for (std::size_t i = 1; i < keys.size(); ++i)
            if (PyObject_SetAttr(slots[0], keys[i].ptr(), slots[i]) < 0) throw nb::python_error();
        // Runs after every argument is stored, so the body can already read them as attributes of
        // self.
        if (then) then(InitArgs(names, slots));
        return nb::none();
    };
    ns_["__init__"] = detail::make_function("__init__", qual("__init__"), std::move(params), std::move(impl), doc);
    return *this;
}

Class& Class::def_args(const char* name, std::function<nb::object(const InitArgs&)> body, Params params,
                       const char* doc) {
    std::vector<std::string> names;
    for (const Param& p : params) names.push_back(p.name);
    // The body's result is returned as the method's, so a body serving as __init__ has to return
    // None.
    Impl impl = [names, body](PyObject* const* slots) { return body(InitArgs(names, slots)); };
    ns_[name] = detail::make_function(name, qual(name), std::move(params), std::move(impl), doc);
    return *this;
}

}  // namespace velora
