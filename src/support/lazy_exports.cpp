// Packages whose classes are imported the first time they are asked for (see lazy_exports.h).
#include "support/lazy_exports.h"

#include <memory>
#include <string>

namespace velora {

void def_lazy_exports(Module& m, std::vector<LazyExport> exports, const char* getattr_doc, const char* dir_doc) {
    // Both closures below outlive this call and share the table through this pointer. The texts
    // its entries point to are not copied and must live as long.
    auto table = std::make_shared<const std::vector<LazyExport>>(std::move(exports));
    const std::string package = m.name();
    nb::list all;
    for (const LazyExport& e : *table) all.append(nb::str(e.name));
    m.set("__all__", all);

    Impl get = [table, package](PyObject* const* args) -> nb::object {
        nb::handle name(args[0]);
        for (const LazyExport& e : *table)
            if (eq(name, nb::str(e.name))) {
                // In package "a.b", ".sub" becomes "a.b.sub"; a path without the leading dot is
                // taken as absolute.
                std::string module = e.module[0] == '.' ? package + e.module : std::string(e.module);
                nb::object value = import_name(module.c_str(), e.name);
                // this_module() rather than `m`: the look-up runs long after the Module wrapper of
                // the start-up body is gone.
                nb::setattr(this_module(), e.name, value);
                return value;
            }
        // The type matters: hasattr and `from package import name` treat only AttributeError as
        // "not there".
        raise(PyExc_AttributeError,
              "module '" + package + "' has no attribute '" + nb::cast<std::string>(nb::str(name)) + "'");
    };
    m.set("__getattr__", detail::make_function("__getattr__", "__getattr__", {"name"}, std::move(get), getattr_doc));

    Impl dir = [table](PyObject* const*) -> nb::object {
        // keys() gives a new list, so appending leaves the module alone. Exports already bound by
        // __getattr__ are in it, hence the check against duplicates.
        nb::list names = nb::borrow<nb::dict>(PyModule_GetDict(this_module().ptr())).keys();
        for (const LazyExport& e : *table)
            if (!contains(names, nb::str(e.name))) names.append(nb::str(e.name));
        names.sort();
        return names;
    };
    m.set("__dir__", detail::make_function("__dir__", "__dir__", {}, std::move(dir), dir_doc));
}

}  // namespace velora
