// Attribute look-up along the method order (see mro.h).
#include "support/mro.h"

namespace velora {

namespace {
/// cls.__dict__[name], or an invalid object when the class does not define it.
nb::object own_entry(nb::handle cls, const char* name) {
    nb::object d = nb::getattr(cls, "__dict__");
    nb::str key(name);
    if (!contains(d, key)) return nb::object();
    return d[key];
}
}  // namespace

nb::object mro_lookup(nb::handle obj, const char* name, nb::handle after) {
    bool active = !after.is_valid();
    for (nb::handle cls : obj.type().attr("__mro__")) {
        if (!active) {
            active = cls.is(after);
            continue;
        }
        nb::object entry = own_entry(cls, name);
        if (entry.is_valid()) return entry;
    }
    return nb::object();
}

bool reaches_own(nb::handle obj, const char* name, nb::handle owner, nb::handle after) {
    if (!after.is_valid()) {
        nb::object d = nb::getattr(obj, "__dict__", nb::none());
        if (!d.is_none() && contains(d, nb::str(name))) return false;
    }
    nb::object own = own_entry(owner, name);
    return own.is_valid() && mro_lookup(obj, name, after).is(own);
}

}  // namespace velora
