/*
 * Copies the target columns out of X, then lays p shifted row slices of that copy side by side
 * with hstack, one per forecast step.
 */
#include "support/forecast_windows.h"

namespace velora {

nb::object sliding_window_targets(nb::handle X, nb::handle target_columns, nb::handle pred_win) {
    nb::object all = nb::slice(nb::none(), nb::none(), nb::none());
    nb::object T = X[nb::make_tuple(all, target_columns)].attr("copy")();
    const Py_ssize_t n = nb::cast<Py_ssize_t>(T.attr("shape")[0]), p = nb::cast<Py_ssize_t>(pred_win);
    nb::list slices;
    // With n = 5 and p = 2 the slices are rows 0:4 and 1:5.
    for (Py_ssize_t i = 0; i < p; ++i) slices.append(T[nb::slice(nb::int_(i), nb::int_(i + n - p + 1), nb::none())]);
    return nb::module_::import_("numpy").attr("hstack")(slices);
}

}  // namespace velora
