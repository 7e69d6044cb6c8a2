// Base class of the causal-discovery estimators.
#include "support/velora.h"

using namespace velora;

namespace {

// Accepts any arguments and ignores them, so subclasses may forward theirs through super without
// matching a signature.
void ce_init(nb::object, nb::tuple, nb::dict) {}

// Being marked as not returning lets the value-returning bodies below end in this call without a
// return statement.
[[noreturn]] void not_implemented() {
    raise_error(nb::handle(PyExc_NotImplementedError)());
}

// Reached when a subclass has not overridden the method or calls it through super; the arguments
// do not matter, it raises NotImplementedError.
nb::object ce_fit(nb::object, nb::tuple, nb::dict) {
    not_implemented();
}
nb::object ce_get_weighted_causes(nb::object, nb::tuple, nb::dict) {
    not_implemented();
}

/// abc.abstractmethod(f): marks f with __isabstractmethod__ = True.
nb::object abstract(const char* name, nb::object (*body)(nb::object, nb::tuple, nb::dict)) {
    // The last argument builds the qualified name, such as CausalityEstimator.fit, because the
    // function is made outside the class and would not otherwise carry the class name.
    return global("abc").attr("abstractmethod")(function(name, body, {"self", varargs("argv"), varkw("kwargs")},
                                                         nullptr, std::string("CausalityEstimator.") + name));
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("\nCausalityEstimator class: to be inherited by causal algorithm implementations\n"));
    m.import("abc");
    m.import("sys");
    m.import_from("sklearn.base", {"BaseEstimator"});
    m.set("ABC", global("abc").attr("ABC"));
    Class(m, "CausalityEstimator", {global("BaseEstimator")})
        .def("__init__", ce_init, {"self", varargs("argv"), varkw("kwargs")})
        .attr("fit", abstract("fit", ce_fit))
        .attr("get_weighted_causes", abstract("get_weighted_causes", ce_get_weighted_causes))
        .finish();
}
