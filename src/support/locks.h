// An object's own lock. Calls that change state the object keeps between calls (a pipeline refitted
// by every score, model copies fed by every prediction) take turns on it, so threads that share the
// object get the results one thread gets. The lock lives in the object's __dict__, is made on first
// use and is never pickled or copied.
#pragma once

#include "support/velora.h"

#include <functional>

namespace velora {

/// The attribute that holds an object's own lock.
inline constexpr const char* kOwnLock = "_own_lock";

/// The re-entrant lock (threading.RLock) in `self.__dict__[name]`, made on first use. Threads that
/// race to make it get the same one (dict.setdefault runs under the interpreter lock).
nb::object own_lock(nb::handle self, const char* name = kOwnLock);

/// body() holding self's own lock (a `with self._own_lock:` block).
nb::object holding_own_lock(nb::handle self, const std::function<nb::object()>& body, const char* name = kOwnLock);

/// A new dictionary with the entries of `state` but the lock: the state a class with its own lock
/// pickles and copies (its __getstate__ returns it), so each copy makes a lock of its own.
nb::dict without_own_lock(nb::handle state, const char* name = kOwnLock);

}  // namespace velora
