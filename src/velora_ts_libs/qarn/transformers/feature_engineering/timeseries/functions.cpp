// Feature functions of one window of a univariate series. Each takes the
// window (a pandas Series, a numpy array or a list of numbers) and returns a
// float or, for vector features, a float64 array whose width depends only on
// the window length. A window holding NaN or infinity gives NaN (a NaN array
// of the usual width), except for count_nan and identity.
#include "support/velora.h"
#include "support/keep.h"

#include "kernels/features/window_features.hpp"

#include <utility>

using namespace velora;
namespace vf = velora::features;

namespace {

nb::handle g_float64;  // numpy.float64
nb::handle g_empty;    // numpy.empty
nb::handle g_ndarray;  // numpy.ndarray

/// The window as a contiguous float64 buffer; `keep` owns any converted copy.
struct Window {
    nb::object keep;
    const double* data = nullptr;
    std::size_t n = 0;
};

Window window_of(nb::handle x) {
    nb::object values = nb::borrow(x);
    if (!nb::isinstance(x, g_ndarray) && nb::hasattr(x, "to_numpy") && !nb::isinstance<nb::list>(x)) {
        // pandas: numpy-backed values are used directly (no copy for float64);
        // extension arrays (nullable integers and floats) give NaN for missing values
        values = x.attr("values");
        if (!nb::isinstance(values, g_ndarray))
            values = x.attr("to_numpy")(nb::arg("dtype") = g_float64, nb::arg("na_value") = nb::float_(NAN));
    }
    // float64 arrays are used in place when aligned; everything else is converted
    F64View v = as_f64(values);
    if (v.ndim > 1 && v.cols != 1)
        raise(PyExc_ValueError, "a window must be one-dimensional, got an array of shape (" + std::to_string(v.rows) +
                                    ", " + std::to_string(v.cols) + ")");
    Window w;
    w.keep = v.owner;
    w.data = v.data;
    w.n = v.rows * v.cols;
    return w;
}

template <std::size_t I> nb::object feature(nb::object x) {
    const vf::WindowFeature& f = vf::window_features()[I];
    Window w = window_of(x);
    if (!f.vector) {
        double out;
        vf::evaluate(f, w.data, w.n, &out);
        return nb::float_(out);
    }
    const std::size_t width = vf::result_width(f, w.n);
    nb::object out = g_empty(width, nb::arg("dtype") = g_float64);
    auto arr = nb::cast<nb::ndarray<double, nb::c_contig, nb::device::cpu>>(out);
    vf::evaluate(f, w.data, w.n, arr.data());
    return out;
}

template <std::size_t... I> void define_all(Module& m, std::index_sequence<I...>) {
    (m.def(vf::window_features()[I].name, feature<I>, {"x"}, vf::window_features()[I].doc), ...);
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__",
          nb::str("Feature functions of one window of a univariate series.\n\n"
                  "Each function takes the window (a pandas Series, a numpy array or a list of numbers) and returns a\n"
                  "float, or a float64 array whose width depends only on the window length. A window holding NaN or\n"
                  "infinity gives NaN (an all-NaN array of the usual width), except for count_nan and identity.\n"
                  "Statistics that divide by the spread of the window (correlations, standardised moments, ratios of\n"
                  "quantile ranges, entropies of a flat spectrum, unit-root tests, Box-Cox) are NaN for a constant\n"
                  "window; statistics that need more points than the window has are NaN as their line says.\n"));
    nb::object np = m.import("numpy", "np");
    g_float64 = keep(nb::object(np.attr("float64")));
    g_empty = keep(nb::object(np.attr("empty")));
    g_ndarray = keep(nb::object(np.attr("ndarray")));
    if (vf::window_features().size() != 128) raise(PyExc_ImportError, "window feature table is incomplete");
    define_all(m, std::make_index_sequence<128>{});
}
