#include "support/unpickle.h"

#include <cctype>
#include <utility>
#include <vector>

namespace velora {

GlobalFilter allow_globals(std::initializer_list<std::pair<const char*, const char*>> pairs) {
    std::vector<std::pair<std::string, std::string>> admitted(pairs.begin(), pairs.end());
    return [admitted](const std::string& module, const std::string& name) {
        for (const auto& p : admitted)
            if (p.first == module && p.second == name) return true;
        return false;
    };
}

GlobalFilter either(GlobalFilter a, GlobalFilter b) {
    return [a = std::move(a), b = std::move(b)](const std::string& module, const std::string& name) {
        return a(module, name) || b(module, name);
    };
}

const GlobalFilter& numpy_data_globals() {
    static const GlobalFilter numpy_data = allow_globals({{"numpy", "ndarray"},
                                                          {"numpy", "dtype"},
                                                          {"numpy._core.multiarray", "_reconstruct"},
                                                          {"numpy.core.multiarray", "_reconstruct"},
                                                          {"numpy._core.multiarray", "scalar"},
                                                          {"numpy.core.multiarray", "scalar"},
                                                          {"numpy._core.numeric", "_frombuffer"},
                                                          {"numpy.core.numeric", "_frombuffer"},
                                                          {"_codecs", "encode"}});
    return numpy_data;
}

namespace {

bool plain_identifier(const std::string& s) {
    if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
    return true;
}

std::string refusal_text(std::string refusal, const std::string& what) {
    auto at = refusal.find("%s");
    return at == std::string::npos ? refusal + " " + what : refusal.replace(at, 2, what);
}

/// An Unpickler subclass for `file` whose find_class consults `allowed`.
nb::object unpickler(nb::handle file, const GlobalFilter& allowed, const std::string& refusal) {
    nb::module_ pickle = nb::module_::import_("pickle");
    nb::object error = pickle.attr("UnpicklingError");
    auto find_class = [allowed, refusal, error](nb::str module_obj, nb::str name_obj) -> nb::object {
        std::string module = nb::cast<std::string>(module_obj), name = nb::cast<std::string>(name_obj);
        bool dotted_module_ok = !module.empty() && module.front() != '.' && module.back() != '.';
        if (!dotted_module_ok || !plain_identifier(name) || !allowed(module, name))
            raise(error, nb::str(refusal_text(refusal, module + "." + name).c_str()));
        return nb::module_::import_("importlib").attr("import_module")(module_obj).attr(name_obj);
    };
    auto persistent_load = [refusal, error](nb::handle) -> nb::object {
        raise(error, nb::str(refusal_text(refusal, "a persistent id").c_str()));
    };
    nb::object staticmethod = nb::module_::import_("builtins").attr("staticmethod");
    nb::dict ns;
    ns["find_class"] = staticmethod(nb::cpp_function(find_class));
    ns["persistent_load"] = staticmethod(nb::cpp_function(persistent_load));
    nb::object cls = nb::module_::import_("builtins")
                         .attr("type")("RestrictedUnpickler", nb::make_tuple(pickle.attr("Unpickler")), ns);
    return cls(file);
}

}  // namespace

nb::object restricted_load(nb::handle file, const GlobalFilter& allowed, const std::string& refusal) {
    return unpickler(file, allowed, refusal).attr("load")();
}

nb::object restricted_loads(nb::handle data, const GlobalFilter& allowed, const std::string& refusal) {
    return restricted_load(nb::module_::import_("io").attr("BytesIO")(data), allowed, refusal);
}

}  // namespace velora
