// Declared constructors: an __init__ given by its parameter list alone.
//
//   Class(m, "Thing", {global("BaseEstimator")})
//       .def_init({"self", arg("alpha") = 1.0, arg("random_state") = none()})
//       ...
//
// is the scikit-learn constructor
//
//   def __init__(self, alpha=1.0, random_state=None):
//       self.alpha = alpha
//       self.random_state = random_state
//
// with the same signature, defaults, get_params, clone and pickles. A constructor that does
// more after storing its arguments gives that work as a body taking the call's InitArgs:
//
//   .def_init(params, [](const InitArgs &a) { super_(Cls, a.self()).attr("__init__")(); })
//
// A method whose parameter list comes from a table row takes its arguments the same way,
// without storing them:
//
//   .def_args("__init__", [row](const InitArgs &a) { ...; return nb::none(); }, params_of(row))
//
// The body is kept for the life of the class: it may capture plain data (a row of a table,
// an enum), but no Python object, which the garbage collector could not see there.
#pragma once

#include "support/velora.h"

namespace velora {

/// The arguments of one call of a declared constructor (or of a `def_args` method), in declared
/// order (self first).
class InitArgs {
  public:
    InitArgs(const std::vector<std::string>& names, PyObject* const* slots) : names_(names), slots_(slots) {}

    nb::handle self() const { return slots_[0]; }
    /// The parameters after self.
    std::size_t size() const { return names_.size() - 1; }
    /// Name and value of the i-th parameter after self.
    const char* name(std::size_t i) const { return names_[i + 1].c_str(); }
    nb::handle value(std::size_t i) const { return slots_[i + 1]; }
    /// The value of the parameter `name` (std::logic_error when it is not declared).
    nb::handle operator[](const char* name) const;

  private:
    const std::vector<std::string>& names_;
    PyObject* const* slots_;
};

}  // namespace velora
