// vado: operators with JSON-schema-checked hyperparameters, for composing
// estimators into pipelines. `vado.operators.make_operator` turns an
// implementation class and its schemas into an operator; `vado.docstrings`
// writes an operator's documentation from its schemas.
#include "support/velora.h"

#include <string>

using namespace velora;

static nb::object package_getattr(nb::object name) {
    const std::string n = nb::cast<std::string>(nb::str(name));
    if (n == "operators" || n == "docstrings")
        return nb::module_::import_("importlib").attr("import_module")(std::string(module_name()) + "." + n);
    raise(PyExc_AttributeError, std::string("module '") + module_name() + "' has no attribute '" + n + "'");
}

VELORA_MODULE(m) {
    m.set("__version__", nb::str("0.1.0"));
    nb::list all;
    all.append("operators");
    all.append("docstrings");
    m.set("__all__", all);
    m.def("__getattr__", package_getattr, {"name"}, "Load the submodules operators and docstrings on first use.");
}
