// Which class's own function an attribute look-up reaches: for fast paths that
// stand in for a method only while no Python subclass (or instance) replaces it.
#pragma once

#include "support/velora.h"

namespace velora {

/// The `name` entry of the first class of type(obj).__mro__ after `after` (from the
/// start when `after` is null) whose own __dict__ holds it, unbound; an invalid
/// object when no class does.
nb::object mro_lookup(nb::handle obj, const char* name, nb::handle after = nb::handle());

/// True when obj.name -- or super(after, obj).name when `after` is given -- reaches
/// the function that the class `owner` defines itself: no class before it in the
/// method order and, for the plain look-up, no entry in the instance's __dict__
/// replaces it.
bool reaches_own(nb::handle obj, const char* name, nb::handle owner, nb::handle after = nb::handle());

}  // namespace velora
