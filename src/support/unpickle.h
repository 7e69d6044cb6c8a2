// Unpickling of bytes that come from outside the process (saved models, data files): only
// the globals a caller names are resolved, so a pickle cannot reach code that runs on load.
#pragma once

#include "support/velora.h"

#include <functional>
#include <string>

namespace velora {

/// Whether the global `module`.`name` may be resolved while unpickling.
using GlobalFilter = std::function<bool(const std::string& module, const std::string& name)>;

/// A filter admitting exactly the given (module, name) pairs.
GlobalFilter allow_globals(std::initializer_list<std::pair<const char*, const char*>> pairs);
/// A filter admitting what either filter admits.
GlobalFilter either(GlobalFilter a, GlobalFilter b);
/// numpy arrays, dtypes and scalars as pickle refers to them (numpy 1 and 2 module names), and
/// the bytes decoder of old pickle protocols.
const GlobalFilter& numpy_data_globals();

/// pickle.loads(data) through an Unpickler whose find_class resolves a global only when
/// `allowed` admits it (and its name is one plain identifier); any other global raises
/// pickle.UnpicklingError(refusal with its "%s" replaced by "<module>.<name>") before its
/// module is imported. Persistent ids are refused as well.
nb::object restricted_loads(nb::handle data, const GlobalFilter& allowed, const std::string& refusal);
/// The same for the next pickle of an open binary file.
nb::object restricted_load(nb::handle file, const GlobalFilter& allowed, const std::string& refusal);

}  // namespace velora
