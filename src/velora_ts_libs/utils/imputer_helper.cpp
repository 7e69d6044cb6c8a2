// Small helpers around missing values of a data table.
#include "support/velora.h"

#include <cmath>

using namespace velora;

/// Number of NaN cells of an array-like.
static long count_missing(nb::object X) {
    F64View v = as_f64(X);
    long n = 0;
    for (std::size_t i = 0; i < v.rows * v.cols; ++i) n += std::isnan(v.data[i]) ? 1 : 0;
    return n;
}

static bool has_missing(nb::object X) {
    return count_missing(X) > 0;
}

VELORA_MODULE(m) {
    m.def("count_missing", count_missing, {"X"}, "Number of missing (NaN) cells of X.");
    m.def("has_missing", has_missing, {"X"}, "True when X holds at least one missing (NaN) cell.");
}
