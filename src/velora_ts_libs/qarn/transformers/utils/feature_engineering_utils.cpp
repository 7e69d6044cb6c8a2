// Checks and clean-ups of one-dimensional numeric arrays used by the feature functions.
#include "support/velora.h"

using namespace velora;

/// The input as a one-dimensional float64 numpy array (a column or row vector is
/// flattened); anything else is rejected.
static nb::object check_single_dimensional_array(nb::object array) {
    // The order of the tests matters: None and strings are turned away before numpy sees them,
    // complex values before any cast, and the shape is judged last, on an array already known to
    // hold numbers.
    nb::object np = global("np");
    if (array.is_none()) raise(PyExc_TypeError, "expected a one-dimensional array of numbers, got None");
    if (nb::isinstance<nb::str>(array) || nb::isinstance<nb::bytes>(array))
        raise(PyExc_TypeError, "expected a one-dimensional array of numbers, got a string");
    nb::object values = array;
    if (nb::hasattr(array, "to_numpy"))  // pandas Series or single-column DataFrame
        values = array.attr("to_numpy")();
    nb::object arr = np.attr("asarray")(values);
    nb::object kind = arr.attr("dtype").attr("kind");
    // A cast from complex to float64 would drop the imaginary part with just a warning, so this
    // test has to come before the astype below.
    if (nb::cast<std::string>(kind) == "c")
        raise(PyExc_TypeError, "expected a one-dimensional array of real numbers, got complex values");
    // Booleans, integers and floats pass as they are. Other kinds, such as an object array of
    // Python numbers, get one attempt at a cast, and its failure is reported as a TypeError naming
    // the dtype.
    if (!nb::cast<bool>(nb::str("biuf").attr("__contains__")(kind))) {
        try {
            arr = arr.attr("astype")(np.attr("float64"));
        } catch (nb::python_error& e) {
            if (!is_exception(e)) throw;
            raise(PyExc_TypeError, "expected a one-dimensional array of numbers, got values of dtype " +
                                       nb::cast<std::string>(nb::str(arr.attr("dtype"))));
        }
    }
    const long ndim = nb::cast<long>(arr.attr("ndim"));
    if (ndim == 0) raise(PyExc_ValueError, "expected a one-dimensional array of numbers, got a scalar");
    if (ndim > 1) {
        nb::object shape = arr.attr("shape");
        // Counts the axes whose length is not 1. Shape (1, 5, 1) counts one and is flattened to 5
        // values; (2, 3) counts two and is rejected. A zero length counts too, so (0, 1) becomes
        // an empty array but (0, 3) is refused.
        long big = 0;
        for (nb::handle s : shape)
            if (nb::cast<long>(s) != 1) ++big;
        if (big > 1)
            raise(PyExc_ValueError, "expected a one-dimensional array of numbers, got an array of shape " +
                                        nb::cast<std::string>(nb::str(shape)));
        arr = arr.attr("reshape")(-1);
    }
    // An array that is already float64 is not copied here, so the result can share memory with the
    // caller's input.
    return np.attr("asarray")(arr, nb::arg("dtype") = np.attr("float64"));
}

/// The checked array without its NaN values.
static nb::object remove_nan_single_dimensional_array(nb::object array) {
    nb::object arr = global("check_single_dimensional_array")(array);
    // Infinities are not NaN and stay in the result.
    nb::object keep = global("np").attr("isnan")(arr).attr("__invert__")();
    return arr[keep];
}

/// The checked array without its zero values.
static nb::object remove_zero_single_dimensional_array(nb::object array) {
    nb::object arr = global("check_single_dimensional_array")(array);
    // NaN compares unequal to 0 and is kept, while -0.0 equals 0 and is dropped.
    return arr[not_equal(arr, nb::int_(0))];
}

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.def("check_single_dimensional_array", check_single_dimensional_array, {"array"},
          "Return the array as a one-dimensional float64 numpy array; raise TypeError or ValueError\n"
          "when it is not a one-dimensional array of numbers.");
    m.def("remove_nan_single_dimensional_array", remove_nan_single_dimensional_array, {"array"},
          "Return the checked one-dimensional array without its NaN values.");
    m.def("remove_zero_single_dimensional_array", remove_zero_single_dimensional_array, {"array"},
          "Return the checked one-dimensional array without its zero values.");
}
