// Python integers as C++ integers, with the caller's parameter name in every error.
#pragma once

#include "support/velora.h"

#include <climits>

namespace velora {

/// A parameter that must be a Python integer (operator.index: an int, a bool, a numpy
/// integer), as a C++ integer. TypeError "<name> must be an integer, got <type name>" for
/// anything else (a float, a str, None, a list); OverflowError "<name> is out of range:
/// <repr>" when it does not fit a long long.
long long to_index(nb::handle obj, const char* name);
/// to_index bounded to [least, most]: ValueError "<name> must be at least <least>, got
/// <repr>" (or "between <least> and <most>") for an integer outside, however large.
long long to_index(nb::handle obj, const char* name, long long least, long long most = LLONG_MAX);

}  // namespace velora
