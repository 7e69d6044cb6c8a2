// Objects a module's file-statics hold (its classes for super(), their own functions, shared
// defaults), owned by the support layer until the interpreter exits.
#pragma once

#include "support/velora.h"

namespace velora {

/// `obj`, kept for a file-static handle of the module (`Cls = keep(Class(...)...finish());`).
/// The support layer owns the reference and drops it at interpreter exit, before the modules are
/// cleared; the handle stays valid while the module's globals (or an instance of the class) are.
/// A bare `.release()` instead would make the object, and all it reaches, outlive the interpreter.
nb::handle keep(nb::object obj);

}  // namespace velora
