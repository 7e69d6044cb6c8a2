// The time-series engine package. Importing it is cheap: with QIVO_LAZY_JVM set to "true"
// (what its callers do) the engine's submodules load on first attribute access; otherwise the
// forecasting models load with the package.
#include "support/velora.h"

using namespace velora;

static nb::object package_getattr(nb::object name) {
    nb::object importlib = nb::module_::import_("importlib");
    nb::object util = nb::module_::import_("importlib.util");
    std::string full = std::string(module_name()) + "." + nb::cast<std::string>(nb::str(name));
    bool dunder = nb::cast<std::string>(nb::str(name)).rfind("__", 0) == 0;
    if (!dunder && !util.attr("find_spec")(full).is_none()) return importlib.attr("import_module")(full);
    raise(PyExc_AttributeError, std::string("module '") + module_name() + "' has no attribute '" +
                                    nb::cast<std::string>(nb::str(name)) + "'");
}

VELORA_MODULE(m) {
    m.def("__getattr__", package_getattr, {"name"});
    nb::object environ = nb::module_::import_("os").attr("environ");
    nb::object lazy = environ.attr("get")("QIVO_LAZY_JVM", "");
    if (nb::cast<std::string>(nb::str(lazy.attr("lower")())) != "true")
        nb::module_::import_("importlib").attr("import_module")(std::string(m.name()) + ".forecasters");
}
