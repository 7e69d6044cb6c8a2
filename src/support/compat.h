// The installed libraries' current spelling of documented calls whose names or
// behaviour changed across the releases we support, in one place.
#pragma once

#include "support/py.h"

namespace velora {

/// check_array(X, **kwargs) through the module's global `check_array`, with the
/// finiteness check switched off under the keyword the installed scikit-learn
/// knows (force_all_finite, renamed ensure_all_finite).
nb::object check_array_allow_nonfinite(nb::handle X, nb::dict kwargs = nb::dict());
/// The same values in the host's byte order: a numpy array of the other byte
/// order is byte-swapped and relabelled (numpy 2 dropped ndarray.newbyteorder);
/// anything else is returned as it is.
nb::object native_byte_order(nb::handle array);
/// Replaces, in place, the column at position `pos` of a pandas DataFrame by
/// `values`, whatever dtype either has (float seconds may replace a datetime
/// column, which item assignment refuses).
void replace_column(nb::handle frame, Py_ssize_t pos, nb::handle values);

}  // namespace velora
