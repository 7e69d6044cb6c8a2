// Feature functions of a pair of aligned arrays: values `x` (magnitudes) and
// their time stamps `y`. The fast Lomb-Scargle periodogram, the harmonic fits
// and the structure functions run in C++ kernels.
#include "support/velora.h"
#include "support/keep.h"

#include "kernels/features/lomb_scargle.hpp"

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

using namespace velora;
namespace vf = velora::features;

namespace {

// ---------------------------------------------------------------- helpers

nb::handle g_spread;  // the module's own __spread__, to notice a replacement

/// raise ValueError(Messages.get_message(message_id=id))
[[noreturn]] void message_error(const char* id) {
    // The text is looked up by identifier at the time of the error, through the Messages name that
    // the module body binds.
    nb::object text = global("Messages").attr("get_message")(nb::arg("message_id") = id);
    raise(PyExc_ValueError, text);
}

/// A floating-point event handled as numpy would under its current error state
/// (np.geterr): "divide" or "invalid" ends in nothing, a RuntimeWarning or a FloatingPointError.
void numpy_fp_event(const char* kind, const char* where) {
    // The state is read on each event, so an np.errstate block around the call is respected.
    nb::object mode = global("np").attr("geterr")()[kind];
    const std::string m = nb::cast<std::string>(mode);
    if (m == "ignore") return;
    const std::string text =
        std::string(std::strcmp(kind, "divide") == 0 ? "divide by zero" : "invalid value") + " encountered in " + where;
    // Any mode other than "ignore" and "raise" falls through to the warning below.
    if (m == "raise") raise(PyExc_FloatingPointError, text);
    warn(text, PyExc_RuntimeWarning, 2);
}

// The checker's return value replaces the argument, so callers must go on with what this returns
// and not with the array they passed in.
nb::object checked(nb::object a) {
    return global("check_single_dimensional_array")(a);
}

// Gives a numpy scalar instead of a Python float, so results keep numpy's attributes and
// arithmetic.
nb::object np_float(double v) {
    return global("np").attr("float64")(v);
}

/// Bytes the periodogram grids may take: the memory the system reports as available.
std::size_t available_memory() {
    std::ifstream f("/proc/meminfo");
    std::string key;
    unsigned long long kb;
    std::string unit;
    // Each line holds a key, a number and usually a unit, and getline removes the unit before the
    // next key is read. The figure is in units of 1024 bytes: 2048 becomes 2097152. If the file
    // cannot be opened, the first read fails and the loop is skipped.
    while (f >> key >> kb) {
        std::getline(f, unit);
        if (key == "MemAvailable:") return static_cast<std::size_t>(kb) * 1024;
    }
    // Fallback when the key was not found: free physical pages times the page size. sysconf
    // returns -1 on failure, so unless both values are positive the limit becomes 2^32 bytes, or 4
    // GiB.
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page)
                                 : std::size_t(1) << 32;
}

/// Runs a periodogram-based kernel, turning kernel errors into Python ones.
template <class F> void run_kernel(F&& f) {
    try {
        // The interpreter lock is released while the kernel runs, so the callable must not touch
        // Python objects. Unwinding destroys this guard before a handler is entered, so the lock
        // is held again when the handlers raise Python errors.
        nb::gil_scoped_release release;
        f();
    } catch (const vf::GridTooLarge& e) {
        // The kernel's own exception types are listed before the standard ones, so a more general
        // handler cannot take them first. Exceptions not listed here leave the function unchanged.
        raise(PyExc_MemoryError, e.what());
    } catch (const vf::BadSpreadOrder&) {
        message_error("VELORATSLIBS0025E");
    } catch (const std::domain_error& e) {
        raise(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        raise(PyExc_TypeError, e.what());
    } catch (const std::bad_alloc&) {
        raise(PyExc_MemoryError, "not enough memory for the periodogram grid");
    }
}

void same_length(const F64View& a, const F64View& b) {
    // Compares element counts, not shapes, so a column of n rows matches a flat array of n values.
    if (a.rows * a.cols != b.rows * b.cols)
        raise(PyExc_ValueError, "operands could not be broadcast together with shapes (" +
                                    std::to_string(a.rows * a.cols) + ",) (" + std::to_string(b.rows * b.cols) + ",)");
}

// ---------------------------------------------------------------- Dispersion and trend

nb::object covariance(nb::object x, nb::object y) {
    x = checked(x);
    y = checked(y);
    // numpy returns a 2 x 2 matrix, and the element off the diagonal is the covariance of the
    // pair, with divisor n - 1. For x = 1, 2, 3 and y = 2, 4, 6 the products of deviations sum to
    // 4, and 4 / 2 gives 2.
    return global("cov")(x, y)[nb::int_(0)][nb::int_(1)];
}

nb::object correlation(nb::object x, nb::object y) {
    x = checked(x);
    y = checked(y);
    // The diagonal holds each array's correlation with itself, so the wanted value is off the
    // diagonal. A constant array has no spread and gives NaN.
    return global("corrcoef")(x, y)[nb::int_(0)][nb::int_(1)];
}

nb::object max_slope(nb::object x, nb::object y) {
    x = checked(x);
    y = checked(y);
    F64View xv = as_f64(x), yv = as_f64(y);
    same_length(xv, yv);
    // One sample leaves no difference to take a maximum over, so this is refused before the kernel
    // runs.
    if (xv.rows < 2) raise(PyExc_ValueError, "zero-size array to reduction operation maximum which has no identity");
    // The loop only collects flags, because numpy reports an event once per array operation and
    // not once per element.
    bool divide = false, invalid = false;
    // Equal neighbouring time stamps divide by zero: a changed value is a "divide" event, an
    // unchanged one is 0/0 and "invalid". Values 1, 3, 3 at times 5, 5, 5 give 2/0 and then 0/0,
    // so both flags are set.
    for (std::size_t i = 0; i + 1 < xv.rows; ++i)
        if (yv.data[i + 1] - yv.data[i] == 0.0) (xv.data[i + 1] - xv.data[i] == 0.0 ? invalid : divide) = true;
    // Both events are reported before the result is computed. If the error state is "raise", the
    // first one ends the call.
    if (divide) numpy_fp_event("divide", "divide");
    if (invalid) numpy_fp_event("invalid", "divide");
    return np_float(vf::max_slope(xv.data, yv.data, xv.rows));
}

nb::object linear_trend(nb::object x, nb::object y) {
    x = checked(x);
    y = checked(y);
    // The time array goes first because linregress takes the independent variable first. Element 0
    // is the slope: values 0, 2, 4 at times 0, 1, 2 give 2.
    return global("linregress")(y, x)[nb::int_(0)];
}

nb::object eta_e(nb::object x, nb::object y) {
    x = checked(x);
    y = checked(y);
    F64View xv = as_f64(x), yv = as_f64(y);
    // The empty case is tested before the lengths are compared, so an empty time array gives this
    // error whatever the length of x.
    if (yv.rows == 0) raise(PyExc_IndexError, "index -1 is out of bounds for axis 0 with size 0");
    // The kernel receives a single count for both buffers, so they must agree before it reads
    // them.
    same_length(xv, yv);
    for (std::size_t i = 0; i + 1 < yv.rows; ++i)
        if (yv.data[i + 1] - yv.data[i] == 0.0) {
            numpy_fp_event("divide", "divide");
            // One repeated time stamp is enough, since the event is reported once for the whole
            // array.
            break;
        }
    const double r = vf::eta_e(xv.data, yv.data, yv.rows);
    // The test looks only at the result, so a NaN caused by NaN input is reported in the same way.
    if (std::isnan(r)) numpy_fp_event("invalid", "scalar divide");
    return np_float(r);
}

// ---------------------------------------------------------------- Period features

/// (frequencies, powers, nout, jmax, prob) of the module's periodogram for times y, values x.
nb::tuple periodogram(nb::object x, nb::object y, nb::object ofac) {
    // The lookup goes through the module name, so a replaced __fasper__ is used, and it must
    // return a tuple in this layout. The times are passed first there, the reverse of the feature
    // functions. The grid-cell argument is left at its default of 4.
    return nb::cast<nb::tuple>(global("__fasper__")(y, x, ofac, nb::float_(100.0)));
}

double peak_period(const nb::tuple& r) {
    // Element 3 is the index of the chosen peak in the frequency array of element 0. A peak at
    // frequency 0.25 gives a period of 4.
    nb::object f = r[0][r[3]];
    return 1.0 / nb::cast<double>(f);
}

nb::object period_ls(nb::object x, nb::object y, nb::object ofac) {
    x = checked(x);
    y = checked(y);
    return np_float(peak_period(periodogram(x, y, ofac)));
}

nb::object period_prob(nb::object x, nb::object y, nb::object ofac) {
    x = checked(x);
    y = checked(y);
    // Element 4 is returned as it comes from the periodogram, without conversion to a numpy
    // scalar.
    return periodogram(x, y, ofac)[4];
}

void folded(nb::object x, nb::object y, nb::object ofac, double& cs, double& eta) {
    // This call has to come first: it supplies the folding period, and the module's own __fasper__
    // refuses arrays of unequal length, which the kernel below is not told about because it gets
    // only the count of x.
    const double T = peak_period(periodogram(x, y, ofac));
    F64View xv = as_f64(x), yv = as_f64(y);
    // The kernel yields both features in one pass. psi_cs and psi_eta each run the whole
    // calculation and keep one of them.
    vf::folded_features(xv.data, yv.data, xv.rows, T, cs, eta);
}

nb::object psi_cs(nb::object x, nb::object y, nb::object ofac) {
    x = checked(x);
    y = checked(y);
    double cs, eta;
    folded(x, y, ofac, cs, eta);
    if (std::isnan(cs)) numpy_fp_event("invalid", "divide");
    return np_float(cs);
}

nb::object psi_eta(nb::object x, nb::object y, nb::object ofac) {
    x = checked(x);
    y = checked(y);
    double cs, eta;
    folded(x, y, ofac, cs, eta);
    if (std::isnan(eta)) numpy_fp_event("invalid", "scalar multiply");
    return np_float(eta);
}

// ---------------------------------------------------------------- Harmonic fits

nb::object cal_freq_harmonics_amplitude(nb::object x, nb::object y) {
    // The arrays are not put through the dimension check here. The selectors do that before they
    // call, and a direct caller's arrays are judged by their element counts.
    F64View xv = as_f64(x), yv = as_f64(y);
    const std::size_t n = yv.rows * yv.cols;
    if (n == 0) raise(PyExc_ValueError, "zero-size array to reduction operation minimum which has no identity");
    if (xv.rows * xv.cols != n) message_error("VELORATSLIBS0024E");
    // One row for each of the three passes and one column for each of the four harmonics.
    double a1[3][4], ph[3][4], rel[3][4];
    // Read just before the kernel starts, so the limit on its grids reflects current memory.
    const std::size_t limit = available_memory();
    run_kernel([&] { vf::harmonic_decomposition(xv.data, yv.data, n, limit, a1, ph, rel); });
    nb::list amps, phases, scaled;
    for (int p = 0; p < 3; ++p) {
        nb::list a, f;
        double* out;
        // out points into the new array's own buffer, so the assignments in the inner loop fill
        // the array directly.
        nb::object arr = empty_f64(4, &out);
        for (int j = 0; j < 4; ++j) {
            a.append(np_float(a1[p][j]));
            f.append(np_float(ph[p][j]));
            out[j] = rel[p][j];
        }
        amps.append(a);
        phases.append(f);
        scaled.append(arr);
    }
    // The order is part of the contract: the selectors read the amplitudes at position 0 and the
    // relative phases at position 2.
    return nb::make_tuple(amps, phases, scaled);
}

/// The three elements of a result, as `a, b, c = result` unpacks them.
void unpack3(nb::handle res, nb::object items[3]) {
    std::size_t k = 0;
    // Iterates instead of indexing, so a replaced function may return any iterable of three
    // elements.
    for (nb::handle h : res) {
        // Tested before the store, because a fourth element would be written past the end of
        // items.
        if (k == 3) raise(PyExc_ValueError, "too many values to unpack (expected 3)");
        items[k++] = nb::borrow(h);
    }
    if (k != 3) raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(k) + ")");
}

template <int Pass, int Harmonic, bool Phase> nb::object harmonic_selector(nb::object x, nb::object y) {
    x = checked(x);
    y = checked(y);
    nb::object items[3];  // a1, ph, scaled_ph
    // Each selector reruns the full decomposition, so computing all 24 harmonic features does the
    // same work 24 times. The call goes through the module name, so a replacement affects all of
    // them.
    unpack3(global("__cal_freq_harmonics_amplitude__")(x, y), items);
    // With Pass = 1, Harmonic = 2 and Phase = true this reads items[2][1][2], the feature
    // registered as freq2_harmonics_rel_phase_2.
    return items[Phase ? 2 : 0][nb::int_(Pass)][nb::int_(Harmonic)];
}

// ---------------------------------------------------------------- Structure functions

nb::object structure_function(nb::object x, nb::object y) {
    F64View xv = as_f64(x), yv = as_f64(y);
    const std::size_t n = yv.rows * yv.cols;
    if (xv.rows * xv.cols != n)
        raise(PyExc_ValueError, "x and y arrays must be equal in length along interpolation axis.");
    // Reached only when the lengths agree, so testing n covers both arrays.
    if (n < 2) raise(PyExc_ValueError, "x and y arrays must have at least 2 entries");
    double m[3];
    try {
        // Called without run_kernel, so the interpreter lock stays held and only invalid_argument
        // is translated.
        vf::structure_function(xv.data, yv.data, n, m);
    } catch (const std::invalid_argument& e) {
        raise(PyExc_TypeError, e.what());
    }
    return nb::make_tuple(np_float(m[0]), np_float(m[1]), np_float(m[2]));
}

template <int I> nb::object structure_index(nb::object x, nb::object y) {
    x = checked(x);
    y = checked(y);
    nb::object items[3];  // m_21, m_31, m_32
    unpack3(global("__structure_function__")(x, y), items);
    // The position follows the order in which structure_function returns its values: 0, 1 and 2
    // stand for the indices 21, 31 and 32.
    return items[I];
}

// ---------------------------------------------------------------- Periodogram

/// An integer number of cells from 1 to 10, or the catalogue error.
int spread_order(nb::handle m) {
    // Reading a double lets 4 and 4.0 both pass. 4.5 ends in the TypeError, while 0 and 11 end in
    // the catalogue error. Infinity equals its own floor, so it is stopped by the range test,
    // before the cast to int.
    const double v = nb::cast<double>(m);
    if (std::isnan(v) || v != std::floor(v))
        raise(PyExc_TypeError, "the number of grid cells per sample must be an integer");
    if (v > 10.0 || v < 1.0) message_error("VELORATSLIBS0025E");
    return static_cast<int>(v);
}

// Here x holds the times and y the values.
nb::object fasper(nb::object x, nb::object y, nb::object ofac, nb::object hifac, nb::object macc) {
    F64View xv = as_f64(x), yv = as_f64(y);
    const std::size_t n = xv.rows * xv.cols;
    if (n != yv.rows * yv.cols) message_error("VELORATSLIBS0024E");
    if (n == 0) raise(PyExc_ValueError, "zero-size array to reduction operation minimum which has no identity");
    const double of = nb::cast<double>(ofac), hf = nb::cast<double>(hifac);
    // Written as negated comparisons so that NaN, which fails every comparison, is refused as
    // well.
    if (!(of > 0.0) || !(hf > 0.0) || !std::isfinite(of) || !std::isfinite(hf))
        raise(PyExc_ValueError, "ofac and hifac must be positive finite numbers");
    const int m = spread_order(macc);
    const std::size_t limit = available_memory();
    vf::FasperResult r;
    nb::object spread_fn = global("__spread__");
    // An identity test against the function registered at import. While it is unchanged, the whole
    // periodogram runs in the kernel without a Python call per sample.
    if (spread_fn.is(g_spread)) {
        run_kernel([&] { r = vf::fasper(xv.data, yv.data, n, of, hf, m, limit); });
    } else {
        // A replaced __spread__ fills two numpy grids sample by sample.
        vf::FasperSetup s;
        run_kernel([&] { s = vf::fasper_setup(xv.data, yv.data, n, of, hf, m, 4, limit); });
        nb::object np = global("np");
        // The grids must start at zero because spreading adds to the cells. The dtype "complex" is
        // complex128, the element type that Grid expects.
        nb::object wk1 = np.attr("zeros")(s.sz.ndim, nb::arg("dtype") = "complex");
        nb::object wk2 = np.attr("zeros")(s.sz.ndim, nb::arg("dtype") = "complex");
        nb::object ndim = nb::int_(s.sz.ndim), order = nb::int_(m);
        // Each sample is spread twice: its value minus the mean into the first grid, and a weight
        // of 1 into the second, each at its own position. These are Python calls, so the
        // interpreter lock is held throughout.
        for (std::size_t j = 0; j < n; ++j) {
            spread_fn(nb::float_(yv.data[j] - s.ave), wk1, ndim, nb::float_(s.ck[j]), order);
            spread_fn(nb::float_(1.0), wk2, ndim, nb::float_(s.ckk[j]), order);
        }
        using Grid = nb::ndarray<std::complex<double>, nb::ndim<1>, nb::device::cpu>;
        Grid g1 = nb::cast<Grid>(wk1), g2 = nb::cast<Grid>(wk2);
        // The strides are passed along because Grid does not promise contiguous storage. g1 and g2
        // keep the buffers alive while the lock is released.
        run_kernel([&] { r = vf::fasper_from_grids(s, g1.data(), g1.stride(0), g2.data(), g2.stride(0)); });
    }
    double *fp, *pp;
    // Both arrays are sized by nout, so the two result vectors must hold exactly that many
    // elements for the copies to fill them.
    nb::object freq = empty_f64(r.nout, &fp), power = empty_f64(r.nout, &pp);
    std::copy(r.freq.begin(), r.freq.end(), fp);
    std::copy(r.power.begin(), r.power.end(), pp);
    return nb::make_tuple(freq, power, nb::int_(r.nout), nb::int_(r.jmax), nb::float_(r.prob));
}

void spread(nb::object y, nb::object yy, nb::object n, nb::object x, nb::object m) {
    const int order = spread_order(m);
    const double pos = nb::cast<double>(x);
    // NaN and infinity are refused first, with the messages Python gives when converting such a
    // float to an integer.
    if (std::isnan(pos)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
    if (std::isinf(pos)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
    using Grid = nb::ndarray<std::complex<double>, nb::ndim<1>, nb::device::cpu>;
    Grid grid;
    // Conversion is switched off: a converted array would be a temporary copy, and the additions
    // made to it would never reach the caller.
    if (!nb::try_cast<Grid>(yy, grid, false))
        raise(PyExc_TypeError, "yy must be a writable one-dimensional numpy array of dtype complex128");
    const long cells = nb::cast<long>(n);
    // Bounds are tested against the real length of the array, not the length the caller states in
    // n, which may be larger.
    const long size = static_cast<long>(grid.shape(0));
    auto outside = [&] {
        raise(PyExc_IndexError, "spread position " + std::to_string(pos) + " reaches outside the grid of " +
                                    std::to_string(size) + " cells");
    };
    // a position beyond the grid is refused before it is cast to a cell index
    if (!(pos >= 0.0 && pos < static_cast<double>(size)) || cells < 0) outside();
    long lo, hi;
    vf::spread_window(static_cast<std::size_t>(cells), pos, order, lo, hi);
    // hi is the last cell written, so it may equal size - 1. With 64 cells, hi = 63 is accepted
    // and hi = 64 is refused. The test comes before any write, so a refused call leaves the grid
    // unchanged.
    if (lo < 0 || hi >= size) outside();
    const double amount = nb::cast<double>(y);
    // the cells are written in place; an unaligned grid is worked on in an aligned copy
    if (truthy(yy.attr("flags").attr("aligned"))) {
        vf::spread(amount, grid.data(), grid.stride(0), static_cast<std::size_t>(cells), pos, order);
        return;
    }
    nb::object work = as_contiguous(yy);
    Grid copy = nb::cast<Grid>(work);
    vf::spread(amount, copy.data(), copy.stride(0), static_cast<std::size_t>(cells), pos, order);
    // Assigning through the ellipsis copies the values back into the caller's own array.
    yy[nb::ellipsis()] = work;
}

// ---------------------------------------------------------------- registration

std::string doc(const char* summary, bool numbers = false, bool ofac = false) {
    // The two flags only change the wording of the parameter lines. The ofac line states the
    // default of 6.0 in text, so it must follow ofac_default in the module body.
    std::string d = std::string("\n    ") + summary + "\n    Parameters:\n";
    if (numbers) {
        d += "        x (numpy array, required): array of numbers.\n";
        d += "        y (numpy array, required): array of numbers.\n";
    } else {
        d += "        x (numpy array, required): magnitude array.\n";
        d += "        y (numpy array, required): time array.\n";
    }
    if (ofac) d += "        ofac(float): float. Default 6.0.\n";
    d += "    Return:\n        float.\n    ";
    return d;
}

/// A docstring's text, stored for the life of the module (the binding keeps only its pointer).
const char* lasting_text(std::string s) {
    // The strings are held through pointers because the vector moves its elements when it grows. A
    // short std::string keeps its characters inside itself, so storing it directly would leave
    // earlier pointers dangling.
    static std::vector<std::unique_ptr<std::string>> store;
    store.push_back(std::make_unique<std::string>(std::move(s)));
    return store.back()->c_str();
}

template <int P, int J, bool Phase> void def_selector(Module& m) {
    // Frequencies are numbered from 1 and harmonics from 0: P = 0, J = 3 without Phase gives
    // freq1_harmonics_amplitude_3. Each instantiation has its own static string, which keeps the
    // name valid after registration.
    static const std::string name = std::string("freq") + std::to_string(P + 1) +
                                    (Phase ? "_harmonics_rel_phase_" : "_harmonics_amplitude_") + std::to_string(J);
    m.def(name.c_str(), harmonic_selector<P, J, Phase>, {"x", "y"},
          lasting_text(doc(("Computes " + name + ".").c_str())));
}

template <bool Phase> void def_selectors(Module& m) {
    // The indices are template arguments and cannot come from a runtime loop, so the twelve
    // combinations are written out.
    def_selector<0, 0, Phase>(m), def_selector<0, 1, Phase>(m), def_selector<0, 2, Phase>(m),
        def_selector<0, 3, Phase>(m);
    def_selector<1, 0, Phase>(m), def_selector<1, 1, Phase>(m), def_selector<1, 2, Phase>(m),
        def_selector<1, 3, Phase>(m);
    def_selector<2, 0, Phase>(m), def_selector<2, 1, Phase>(m), def_selector<2, 2, Phase>(m),
        def_selector<2, 3, Phase>(m);
}

}  // namespace

VELORA_MODULE(m) {
    m.set("__doc__", nb::str(":synopsis: Functions for feature extraction.\n"));
    // The helpers fetch numpy under the name np on each call, so this binding has to keep that
    // name.
    m.import("numpy", "np");
    // linregress, like cov, corrcoef and Messages below, is looked up by name when a feature runs.
    // Replacing the module attribute therefore changes the feature.
    m.import_from("scipy.stats", {"linregress"});
    m.import_from("statsmodels.tsa", {"stattools"});
    m.import_from("scipy.stats", {"anderson"});
    m.import_from("scipy.optimize", {"curve_fit"});
    m.import_from("scipy.interpolate", {"interp1d"});
    try {
        m.import_from("statsmodels.tsa.ar_model", {"AR"});
    } catch (nb::python_error& e) {
        // releases without the old AR class: bind its replacement under the same name
        if (!e.matches(PyExc_ImportError)) throw;
        m.set("AR", import_name("statsmodels.tsa.ar_model", "AutoReg"));
    }
    m.import_from("statsmodels.tsa.stattools", {"acf", "adfuller", "pacf"});
    m.import_from("numpy.linalg", {"LinAlgError"});
    m.import_from("numpy", {"cov", "corrcoef"});
    m.import_from("velora_ts_libs.qarn.transformers.utils.feature_engineering_utils",
                  {"check_single_dimensional_array", "remove_nan_single_dimensional_array",
                   "remove_zero_single_dimensional_array"});
    m.import_from("velora_ts_libs.utils.messages.messages", {"Messages"});

    // One default object serves the four period features.
    const nb::object ofac_default = nb::float_(6.0);
    m.def("covariance", covariance, {"x", "y"}, lasting_text(doc("Computes covariance.", true)));
    m.def("correlation", correlation, {"x", "y"}, lasting_text(doc("Computes correlation.", true)));
    m.def("max_slope", max_slope, {"x", "y"}, lasting_text(doc("Computes max slope of x and y.")));
    m.def("linear_trend", linear_trend, {"x", "y"}, lasting_text(doc("Computes linear trend of x and y.")));
    m.def("eta_e", eta_e, {"x", "y"}, lasting_text(doc("Computes eta_e.")));
    m.def("period_ls", period_ls, {"x", "y", arg("ofac") = ofac_default},
          lasting_text(doc("Computes period ls.", false, true)));
    m.def("period_prob", period_prob, {"x", "y", arg("ofac") = ofac_default},
          lasting_text(doc("Computes period probablitiy.", false, true)));
    m.def("psi_cs", psi_cs, {"x", "y", arg("ofac") = ofac_default}, lasting_text(doc("Computes psi cs.", false, true)));
    m.def("psi_eta", psi_eta, {"x", "y", arg("ofac") = ofac_default},
          lasting_text(doc("Computes psi eta.", false, true)));
    // The registered name must match the one harmonic_selector looks up.
    m.def("__cal_freq_harmonics_amplitude__", cal_freq_harmonics_amplitude, {"x", "y"});
    def_selectors<false>(m);
    def_selectors<true>(m);
    m.def("__structure_function__", structure_function, {"x", "y"});
    m.def("structure_function_index_21", structure_index<0>, {"x", "y"},
          lasting_text(doc("Computes structure_function_index_21.")));
    m.def("structure_function_index_31", structure_index<1>, {"x", "y"},
          lasting_text(doc("Computes structure_function_index_31.")));
    m.def("structure_function_index_32", structure_index<2>, {"x", "y"},
          lasting_text(doc("Computes structure_function_index_32.")));
    // The default of 4 for macc is what the period features use, since periodogram does not pass
    // that argument.
    m.def("__fasper__", fasper, {"x", "y", "ofac", "hifac", arg("macc") = 4},
          "Fast Lomb-Scargle periodogram of values y at times x: (frequencies, powers, nout, jmax, prob).");
    m.def("__spread__", spread, {"y", "yy", "n", "x", "m"},
          "Add y into m cells of the complex array yy (length n) with Lagrange weights at position x.");
    // Must follow the registration of __spread__. Holding a reference also keeps the original
    // function's address from being reused after a replacement, which the identity test in fasper
    // relies on.
    g_spread = keep(nb::getattr(m.ptr(), "__spread__"));
}
