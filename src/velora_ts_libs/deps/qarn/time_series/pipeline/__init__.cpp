// Time-series pipelines. Each class lives in a module of its own and is imported
// from there the first time it is asked for.
#include "support/velora.h"

#include <string>

using namespace velora;

namespace {

struct Export {
    const char *name;
    const char *module;
};

// Class name, module that defines it.
const Export kExports[] = {
    {"Forecaster", "velora_ts_libs.deps.qarn.time_series.pipeline._forecaster"},
    {"WindowAD", "velora_ts_libs.deps.qarn.time_series.pipeline._window_ad"},
    {"PredAD", "velora_ts_libs.deps.qarn.time_series.pipeline._pred_ad"},
    {"DeepAD", "velora_ts_libs.deps.qarn.time_series.pipeline._pred_ad"},
    {"Classifier", "velora_ts_libs.deps.qarn.time_series.pipeline._classifier"},
};

nb::object module_getattr(nb::object name) {
    for (const Export &e : kExports)
        if (eq(name, nb::str(e.name))) {
            nb::object value = import_name(e.module, e.name);
            nb::setattr(this_module(), e.name, value);  // later look-ups find it directly
            return value;
        }
    raise(PyExc_AttributeError, "module '" + std::string(module_name()) + "' has no attribute '" +
                                    nb::cast<std::string>(nb::str(name)) + "'");
}

nb::object module_dir() {
    nb::list names = nb::list(global("globals")().attr("keys")());
    for (const Export &e : kExports)
        if (!contains(names, nb::str(e.name)))
            names.append(nb::str(e.name));
    names.sort();
    return names;
}

}  // namespace

VELORA_MODULE(m) {
    nb::list all;
    for (const Export &e : kExports)
        all.append(nb::str(e.name));
    m.set("__all__", all);
    m.def("__getattr__", module_getattr, {"name"}, "Import a pipeline class when it is first asked for.");
    m.def("__dir__", module_dir, {}, "Names of the module, the pipeline classes included.");
}
