// Conversion of Python sequences into engine lists (numpy arrays owned by the engine).
#include "support/velora.h"

using namespace velora;

namespace {

/// convert_to_java_list(list) or convert_to_java_list(context, list).
nb::object convert_to_java_list(nb::tuple args) {
    std::size_t n = nb::len(args);
    if (n != 1 && n != 2)
        raise(PyExc_TypeError, "convert_to_java_list() takes a list, or a context and a list (" + std::to_string(n) +
                                   " arguments given)");
    return nb::module_::import_("numpy").attr("array")(args[n - 1]);
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("Conversion of Python lists into lists of the time-series engine."));
    m.def("convert_to_java_list", convert_to_java_list, {varargs("args")},
          "An engine list holding the items of a Python sequence; called with the sequence "
          "alone or with the engine context first.");
}
