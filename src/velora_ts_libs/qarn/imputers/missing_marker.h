// The missing-value marker and the product errors of the gap-filling modules
// (the imputer bases and the interpolator), included by their module files.
#pragma once

#include "support/velora.h"

#include <cmath>
#include <utility>

namespace velora::imputers {

/// raise <type>(Messages.get_message(*values, message_id=id))
template <class... V> [[noreturn]] void product_error(PyObject* type, const char* id, V&&... values) {
    nb::object text = global("Messages").attr("get_message")(std::forward<V>(values)..., nb::arg("message_id") = id);
    raise(nb::handle(type), text);
}

/// float(value): the marker of missing cells; None is NaN (NaN cells only). A value that is
/// not a number raises ValueError with the product message.
inline double marker_of(nb::handle value) {
    if (value.is_none()) return NAN;
    try {
        return to_double(value);
    } catch (nb::python_error&) {  // any error of float(value): the product's message instead
    }
    product_error(PyExc_ValueError, "VELORATSLIBS0144E", nb::repr(value));
}

}  // namespace velora::imputers
