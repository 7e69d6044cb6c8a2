// The current spelling of library calls whose names or behaviour changed across
// the releases we support, in one place.
#include "support/compat.h"
#include "support/module.h"

#include <string>

namespace velora {

namespace {

/// The keyword that switches off check_array's finiteness check.
const char* finite_keyword() {
    static std::string name;
    if (name.empty()) {
        nb::object params = nb::module_::import_("inspect")
                                .attr("signature")(import_name("sklearn.utils.validation", "check_array"))
                                .attr("parameters");
        name = contains(params, nb::str("ensure_all_finite")) ? "ensure_all_finite" : "force_all_finite";
    }
    return name.c_str();
}

}  // namespace

nb::object check_array_allow_nonfinite(nb::handle X, nb::dict kwargs) {
    nb::dict kw;
    for (auto [k, v] : kwargs) kw[k] = v;
    kw[finite_keyword()] = false;
    PyObject* r = PyObject_Call(global("check_array").ptr(), nb::make_tuple(X).ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object native_byte_order(nb::handle array) {
    nb::module_ np = nb::module_::import_("numpy");
    if (!is_instance(array, np.attr("ndarray"))) return nb::borrow(array);
    nb::object dtype = array.attr("dtype");
    if (!truthy(dtype.attr("isnative"))) return array.attr("byteswap")().attr("view")(dtype.attr("newbyteorder")());
    return nb::borrow(array);
}

void replace_column(nb::handle frame, Py_ssize_t pos, nb::handle values) {
    frame.attr("isetitem")(pos, values);
}

}  // namespace velora
