// What a restricted unpickler admits of the calls and states a stream asks for: the rules that
// keep the file's bytes from choosing pointers, sizes or lazy iterables (see unpickle.h).
#pragma once

#include "support/velora.h"

#include <string>

namespace velora {

/// Raises pickle.UnpicklingError "Refusing to load <what>".
[[noreturn]] void refuse_loading(const std::string& what);

/// `module.name` when that module is already imported (never imports it), else None.
nb::object imported_global(const char* module, const char* name);
/// Whether class `cls` derives from `module.name` (false when that module is not imported).
bool derives_from(nb::handle cls, const char* module, const char* name);

/// Refuses a call the stream asks for (REDUCE, NEWOBJ, NEWOBJ_EX, OBJ, INST) that would take a size
/// or a lazy iterable from the file; `kwargs` may be a null handle.
void check_call(nb::handle func, nb::handle args, nb::handle kwargs);
/// Refuses a BUILD state that numpy or pandas would take on trust (dtype flags, array data, codes).
void check_build_state(nb::handle inst, nb::handle state);

}  // namespace velora
