/*
 * Stores a re-entrant lock in an object's __dict__, runs bodies while holding it, and leaves it
 * out of copied state.
 */
#include "support/locks.h"

namespace velora {

nb::object own_lock(nb::handle self, const char* name) {
    nb::object d = nb::borrow(self.attr("__dict__"));
    nb::object lock = d.attr("get")(name);
    // A racing thread may build a spare lock, so the result must come from setdefault.
    if (lock.is_none()) lock = d.attr("setdefault")(name, import_name("threading", "RLock")());
    return lock;
}

nb::object holding_own_lock(nb::handle self, const std::function<nb::object()>& body, const char* name) {
    return with_context(own_lock(self, name), [&](nb::handle) { return body(); });
}

nb::dict without_own_lock(nb::handle state, const char* name) {
    nb::dict copy;
    copy.update(state);
    if (copy.contains(name)) nb::del(copy[name]);
    return copy;
}

}  // namespace velora
