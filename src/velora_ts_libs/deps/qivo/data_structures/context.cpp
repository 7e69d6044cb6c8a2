// The engine context: one per process, reached through get_or_create(). It carries the
// entry points of the engine's packages and the bridge that turns Python lists into
// engine lists.
#include "support/velora.h"

using namespace velora;

namespace {

nb::object ns(nb::handle types, const char* name, nb::handle value) {
    nb::dict kw;
    kw[name] = value;
    return types.attr("SimpleNamespace")(**kw);
}

void context_init(nb::object self) {
    nb::object importlib = nb::module_::import_("importlib");
    nb::object types = nb::module_::import_("types");
    nb::object matrix_profile = importlib.attr("import_module")("velora_ts_libs.deps.qivo.matrix_profile");
    nb::setattr(self, "packages",
                ns(types, "time_series", ns(types, "ml", ns(types, "matrix_profile", matrix_profile))));
    nb::setattr(self, "java_bridge",
                importlib.attr("import_module")("velora_ts_libs.deps.qivo.data_structures.java_bridge"));
}

nb::object context_repr(nb::object) {
    return nb::str("TSContext()");
}

/// The process-wide context, made at the first call.
nb::object get_or_create() {
    nb::object current = global("_context");
    if (current.is_none()) {
        current = global("TSContext")();
        nb::setattr(this_module(), "_context", current);
    }
    return current;
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str("The context of the time-series engine."));
    m.set("_context", none());
    Class(m, "TSContext", {},
          "Context of the time-series engine: `packages` holds the engine's entry points "
          "(packages.time_series.ml.matrix_profile.MatrixProfiles and .PythonConnector), "
          "`java_bridge` converts Python lists into engine lists.")
        .def("__init__", context_init, {"self"})
        .def("__repr__", context_repr, {"self"})
        .finish();
    m.def("get_or_create", get_or_create, {}, "The engine context of this process (made at the first call).");
}
