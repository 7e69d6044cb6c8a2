// The input width of fitted estimators (see fitted.h).
#include "support/fitted.h"

#include <string>

namespace velora {

namespace {
/// The number of columns of a 2-D X (numpy.shape), or an invalid object otherwise.
nb::object width(nb::handle X) {
    nb::object shape = nb::module_::import_("numpy").attr("shape")(X);
    if (nb::len(shape) != 2) return nb::object();
    return shape[1];
}
}  // namespace

void set_n_features(nb::handle self, nb::handle X) {
    nb::object n = width(X);
    if (n.is_valid()) nb::setattr(self, "n_features_in_", n);
}

void check_n_features(nb::handle self, nb::handle X) {
    nb::object expected = nb::getattr(self, "n_features_in_", nb::none());
    if (expected.is_none()) return;
    nb::object n = width(X);
    if (!n.is_valid() || eq(n, expected)) return;
    raise(PyExc_ValueError, "X has " + nb::cast<std::string>(nb::str(n)) + " features, but " +
                                nb::cast<std::string>(nb::str(self.type().attr("__name__"))) + " is expecting " +
                                nb::cast<std::string>(nb::str(expected)) + " features as input.");
}

}  // namespace velora
