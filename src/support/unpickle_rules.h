// What a restricted unpickler admits of the calls and states a stream asks for: each global's
// row in the table of admitted globals (admitted_globals.h) names a rule, and these functions
// apply it, so the file's bytes choose no pointer, size, lazy iterable, path or code.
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

/// A short text of a value built from a file, in bounded time and length whatever it holds:
/// numbers, texts and bytes (cut), built-in containers two levels deep and four items wide,
/// anything else by its type name.
std::string bounded_repr(nb::handle value);

/// Refuses a call the stream asks for (REDUCE, NEWOBJ, NEWOBJ_EX, OBJ, INST) unless the callable's
/// row in the table admits it with these arguments; `kwargs` may be a null handle.
void check_call(nb::handle func, nb::handle args, nb::handle kwargs);
/// Refuses a BUILD state unless the row of the instance's class admits it (numpy's and pandas'
/// state taken on trust is checked here, before the object is built).
void check_build_state(nb::handle inst, nb::handle state);

/// Resets state of a restored object that would make it open paths later (a scikit-learn
/// estimator's `memory`, a text vectorizer's `input` of file names or files); returns a warning
/// text saying what was reset, empty when nothing was.
std::string reset_path_state(nb::handle obj);

}  // namespace velora
