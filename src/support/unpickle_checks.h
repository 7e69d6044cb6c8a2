// Words shared by the rule files of the restricted unpickler (unpickle_rules.cpp for Python,
// numpy and scikit-learn, unpickle_pandas.cpp for pandas and time zones); not for modules.
#pragma once

#include "support/admitted_globals.h"
#include "support/unpickle_rules.h"

#include <cstddef>
#include <string>

namespace velora::rules {

/// "module.qualname" of a class or function (each part at most 200 characters), else "a <type>".
std::string named(nb::handle obj);

/// The number of positional and keyword arguments of a call (`kwargs` may be null).
std::size_t arguments(nb::handle args, nb::handle kwargs);

/// Refuses "a call of <func>: <why>" / "<what> as the state of a <type>: <why>".
[[noreturn]] void refuse_call(nb::handle func, const std::string& why);
[[noreturn]] void refuse_state(nb::handle inst, const std::string& why);

/// A value whose text and size are bounded by the file: None, bool, an int, a float, a str or
/// bytes of at most `most` characters (exact types).
bool plain_scalar(nb::handle v, std::size_t most = 256);
/// An exact int, not a bool, in [least, most].
bool int_in(nb::handle v, long long least, long long most);
/// An exact str among `choices`.
bool one_of(nb::handle v, std::initializer_list<const char*> choices);
/// A dict (exact) whose keys are str, all among `keys` when given.
bool attribute_dict(nb::handle state, std::initializer_list<const char*> keys = {});
/// A numpy ndarray (or subclass).
bool is_ndarray(nb::handle v);
/// The ndarray's number of dimensions and elements, and its dtype's kind character.
long long ndim_of(nb::handle array);
long long size_of(nb::handle array);
char kind_of(nb::handle array);
/// An instance of the class `module`.`name`, judged without importing that module.
bool instance_of(nb::handle v, const char* module, const char* name);

/// The rules of pandas' globals and of time zones (unpickle_pandas.cpp).
void check_pandas_call(const AdmittedGlobal& row, nb::handle func, nb::handle args, nb::handle kwargs);
void check_pandas_state(const AdmittedGlobal& row, nb::handle inst, nb::handle state);
void check_zone_call(const AdmittedGlobal& row, nb::handle func, nb::handle args, nb::handle kwargs);

}  // namespace velora::rules
