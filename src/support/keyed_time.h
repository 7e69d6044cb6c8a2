// Tables keyed by (group, time stamp), as the failure-prediction kernels read them:
// group values become integer codes and time stamps nanoseconds since the epoch.
#pragma once

#include "support/velora.h"

#include <cstdint>
#include <utility>

namespace velora {

/// Integer codes of the values of two columns, equal values (in either column) getting
/// equal codes: pandas.factorize over both, one after the other. Returns the int64 code
/// arrays of `a` and of `b`; a missing value gets -1.
std::pair<nb::object, nb::object> joint_codes(nb::handle a, nb::handle b);

/// The time stamps of a column (anything pandas.to_datetime reads as it is: date-time
/// values or texts) as an int64 array of nanoseconds since the epoch; NaT gives the
/// smallest int64.
nb::object epoch_nanoseconds(nb::handle column);

/// The length of a duration (a text such as "4D" or "6h", or a Timedelta) in nanoseconds.
std::int64_t duration_nanoseconds(nb::handle duration);

}  // namespace velora
