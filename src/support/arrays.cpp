// numpy forms the modules share: tables for kernels, column and row selection.
#include "support/velora.h"

#include <string>

namespace velora {

// Checks table rank, does overflow-checked size arithmetic, reads integer attributes and selects
// rows or columns through Python indexing. The rank check refuses only more than two dimensions,
// so callers must still handle fewer.
F64View as_f64_table(nb::handle X) {
    F64View v = as_f64(X);
    if (v.ndim > 2)
        raise(PyExc_ValueError, "Expected a 2-D table (rows x columns), got an array of " +
                                    std::to_string(v.ndim) + " dimensions.");
    return v;
}

namespace {
[[noreturn]] void too_big() {
    raise(PyExc_ValueError, "array is too big; `arr.size * arr.dtype.itemsize` is larger than the maximum possible size.");
}
}  // namespace

std::size_t size_mul(std::size_t a, std::size_t b) {
    std::size_t r;
    // The builtin returns true when the product wraps; with a 64-bit size_t, 2^33 * 2^31 would
    // otherwise come out as 0.
    if (__builtin_mul_overflow(a, b, &r))
        too_big();
    return r;
}

std::size_t size_add(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r))
        too_big();
    return r;
}

std::size_t count_attr(nb::handle obj, const char *name, long least) {
    nb::object v = obj.attr(name);
    // bool subclasses int, so True would otherwise count as 1. Keep `least` non-negative, as the
    // result is cast to an unsigned type.
    if (!PyLong_Check(v.ptr()) || PyBool_Check(v.ptr()) || nb::cast<long>(v) < least)
        raise(PyExc_ValueError, std::string(name) + " must be an int of at least " + std::to_string(least) +
                                    ", got " + nb::cast<std::string>(nb::repr(v)) + ".");
    return (std::size_t) nb::cast<long>(v);
}

nb::object columns(nb::handle X, nb::handle idx) {
    return X[nb::make_tuple(nb::steal(PySlice_New(nullptr, nullptr, nullptr)), idx)];
}

nb::object row_slice(nb::handle X, nb::handle start, nb::handle stop) {
    // A None bound leaves that end of the slice open.
    return X[nb::steal(PySlice_New(start.ptr(), stop.ptr(), nullptr))];
}

}  // namespace velora
