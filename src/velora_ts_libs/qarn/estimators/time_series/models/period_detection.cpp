// Dominant seasonal period of a series: trend removal by running-median and spline filters,
// candidate periods from Welch spectra, and a leave-one-out score of per-phase means.
#include <cmath>
#include <string>
#include <vector>

#include "kernels/engine/period.hpp"
#include "support/velora.h"

using namespace velora;
namespace eng = velora::engine;

namespace {

/// operator.index(v) as a C long, with the interpreter's OverflowError past it.
long as_index(nb::handle v) {
    long long r = 0;
    if (!fits_long_long(v, r)) raise(PyExc_OverflowError, "Python int too large to convert to C long");
    return static_cast<long>(r);
}
// The tolerance is absolute, so it does not scale with the data. NaN compares false and so never
// counts as zero, which periodogram_peaks relies on.
bool close_to_zero(double v) {
    return std::fabs(v) <= 1e-8;
}

// numpy array of longs
nb::object long_array(const std::vector<long>& v) {
    // The values pass through a float64 buffer before the cast to int64, which is exact for whole
    // numbers up to 2**53.
    double* p = nullptr;
    nb::object a = empty_f64(v.size(), &p);
    for (std::size_t i = 0; i < v.size(); ++i) p[i] = double(v[i]);
    return a.attr("astype")(global("np").attr("int64"));
}
// Copies the values into a new array, so the vector may go out of scope afterwards.
nb::object f64_array(const std::vector<double>& v) {
    double* p = nullptr;
    nb::object a = empty_f64(v.size(), &p);
    std::copy(v.begin(), v.end(), p);
    return a;
}

// ---- spectrum --------------------------------------------------------------

nb::object periodogram(nb::object data, nb::object min_period, nb::object max_period, nb::object max_fft_period,
                       nb::object min_fft_cycles) {
    nb::object n = nb::int_(nb::len(data));
    // Without an explicit limit, the longest period must fit min_fft_cycles times into the series
    // and stay within max_fft_period. With the defaults, 300 samples give 100, and 3000 samples
    // give 1000, which is cut to 512.
    if (max_period.is_none()) max_period = to_int(global("min")(n / min_fft_cycles, max_fft_period));
    // A segment covers two of the longest periods but at most half the series. For 300 samples and
    // a limit of 100 this is min(200, 150) = 150.
    nb::object nperseg = global("min")(nb::int_(2) * max_period, n.floor_div(nb::int_(2)));
    // A sampling rate of 1.0 puts the frequencies in cycles per sample, so a period in samples is
    // the inverse of a frequency.
    nb::object spec =
        global("signal").attr("welch")(data, 1.0, nb::arg("scaling") = "spectrum", nb::arg("nperseg") = nperseg);
    F64View freqs = as_f64(spec[0]), power = as_f64(spec[1]);
    std::vector<long> periods;
    std::vector<double> pw;
    eng::periods_from_spectrum(freqs.data, power.data, freqs.rows * freqs.cols, as_index(nperseg),
                               nb::cast<double>(global("float")(min_period)),
                               nb::cast<double>(global("float")(max_period)), periods, pw);
    return nb::make_tuple(long_array(periods), f64_array(pw));
}

nb::object periodogram_peaks(nb::object data, nb::object min_period, nb::object max_period, nb::object thresh) {
    nb::object spec = global("periodogram")(data, min_period, max_period);
    nb::object periods_obj = spec[0], power_obj = spec[1];
    F64View pw = as_f64(power_obj);
    F64View pr = as_f64(periods_obj);
    const std::size_t n = pw.rows * pw.cols;
    // `periodogram` is looked up at call time, so its result is checked like any input
    if (pr.rows * pr.cols != n)
        raise(PyExc_ValueError, "periodogram_peaks: the spectrum has " + std::to_string(pr.rows * pr.cols) +
                                    " periods for " + std::to_string(n) + " power values");
    // The negated comparison also catches NaN. The bound lies just under 2**63, which keeps the
    // later cast to a 64-bit integer defined.
    for (std::size_t i = 0; i < n; ++i)
        if (!(std::fabs(pr.data[i]) < 9.2e18))
            raise(PyExc_ValueError,
                  "periodogram_peaks: the periods of the spectrum must be finite and below 2**63, got " +
                      std::to_string(pr.data[i]));
    // An empty spectrum leaves this true and gives None, as does one with no power. A NaN clears
    // it, so missing values reach the error below instead of passing for a flat series.
    bool all_zero = true;
    for (std::size_t i = 0; i < n; ++i)
        if (!close_to_zero(pw.data[i])) all_zero = false;
    if (all_zero) return none();
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(pw.data[i]))
            raise(PyExc_ValueError, "periodogram_peaks: the spectrum holds NaN (the series has missing values)");
    std::vector<long> periods(n);
    std::vector<double> power(pw.data, pw.data + n);
    for (std::size_t i = 0; i < n; ++i) periods[i] = long(pr.data[i]);
    double th = nb::cast<double>(global("float")(thresh));
    if (std::isnan(th)) raise(PyExc_ValueError, "periodogram_peaks: thresh must be a number");
    auto peaks = eng::spectrum_peaks(periods, power, th);
    if (peaks.empty()) return none();
    nb::list out;
    // Each peak becomes [period, power, lower, upper]. guess_period depends on this order, both
    // for its index reads and for sorting by period.
    for (const auto& p : peaks) {
        nb::list e;
        e.append(nb::int_(p.period));
        e.append(nb::float_(p.power));
        e.append(nb::int_(p.lower));
        e.append(nb::int_(p.upper));
        out.append(e);
    }
    return out;
}

// ---- detrending ------------------------------------------------------------

nb::object median_filter(nb::object data, nb::object window) {
    long w = as_index(window);
    if (w < 1) raise(PyExc_ValueError, "median_filter: window must be at least 1, got " + std::to_string(w));
    // The copy protects the caller's data and supplies the values for positions where no full
    // window fits.
    nb::object filtered = global("np").attr("array")(data, nb::arg("copy") = true);
    F64View x = as_f64(data);
    const std::size_t n = x.rows * x.cols;
    // An even window acts like the next odd one: 6 and 7 both give h = 3 and need 7 samples. A
    // window of 1, or a series shorter than 2h + 1, returns the plain copy.
    const std::size_t h = std::size_t(w / 2);
    if (h == 0 || n < 2 * h + 1) return filtered;
    if (eq(filtered.attr("dtype"), global("np").attr("float64")) && nb::len(nb::object(filtered.attr("shape"))) == 1) {
        // a fresh float64 copy: the medians go straight into it
        auto arr = nb::cast<nb::ndarray<double, nb::c_contig, nb::device::cpu>>(filtered);
        double* dst = arr.data();
        // The interpreter lock is released for the numeric work, so no Python object may be
        // touched until the kernel call is done.
        nb::gil_scoped_release unlock;
        eng::running_median(x.data, n, h, dst);
        return filtered;
    }
    std::vector<double> out(n);
    {
        nb::gil_scoped_release unlock;
        eng::running_median(x.data, n, h, out.data());
    }
    // Only positions h to n - h - 1 are written back, so the first and last h samples keep their
    // original values. With n = 10 and h = 3 those are positions 3 to 6. The assignment converts
    // to the array's own dtype.
    std::vector<double> mid(out.begin() + h, out.end() - h);
    nb::object s = slice_of(nb::int_(h), nb::int_(n - h));
    filtered[s] = f64_array(mid);
    return filtered;
}

nb::object spline_filter(nb::object data, nb::object nsegs) {
    nb::object index = global("np").attr("arange")(nb::len(data));
    // At least two is enforced, so a small nsegs still leaves one interior knot after the slice
    // below.
    nb::object nknots = global("max")(nb::int_(2), nsegs + nb::int_(1));
    nb::object pts = global("np").attr("linspace")(index[nb::int_(0)], index[nb::int_(-1)], nknots + nb::int_(2));
    // Knots must lie strictly inside the data range, so the end points cannot stay. For 101
    // samples and nsegs = 4, seven points run from 0 to 100, and the slice keeps the four near
    // 16.7, 33.3, 50 and 66.7.
    nb::object knots = pts[slice_of(nb::int_(1), nb::int_(-2))];
    nb::object spline = global("LSQUnivariateSpline")(index, data, knots);
    return spline(index);
}

nb::object aglet(nb::object src, nb::object window, nb::object dst) {
    long w = as_index(window);
    const std::size_t n = nb::len(src);
    if (w < 1 || std::size_t(w) > n)
        raise(PyExc_ValueError, "aglet: window must be between 1 and the length of the series (" + std::to_string(n) +
                                    "), got " + std::to_string(w));
    // A given dst is changed in place and returned; without one, a copy of src is used and src
    // stays as it was.
    if (dst.is_none()) dst = global("np").attr("array")(src, nb::arg("copy") = true);
    const std::size_t half = std::size_t(w / 2);
    if (half == 0) return dst;
    F64View x = as_f64(src);
    if (x.rows * x.cols != n)
        raise(PyExc_ValueError, "aglet: src must be a one-dimensional series, got " + std::to_string(x.rows * x.cols) +
                                    " values in " + std::to_string(n) + " rows");
    std::vector<double> out(x.data, x.data + n);
    eng::aglet(x.data, n, std::size_t(w), out.data());
    // Only w / 2 values at each end are taken from the kernel's output, and the middle of dst is
    // left alone. Because w is at most n, the two ends never overlap: n = 5 and w = 5 replace
    // positions 0, 1 and 3, 4.
    std::vector<double> left(out.begin(), out.begin() + half), right(out.end() - half, out.end());
    nb::object ls = slice_of(none(), nb::int_(half));
    nb::object rs = slice_of(nb::int_(n - half), none());
    dst[ls] = f64_array(left);
    dst[rs] = f64_array(right);
    return dst;
}

nb::object fit_median_trend(nb::object data, nb::object period) {
    // twice the period truncated, halved, doubled, minus one: an odd window
    nb::object window = to_int(period * nb::int_(2)).floor_div(nb::int_(2)) * nb::int_(2) - nb::int_(1);
    // Both steps must share the window. A period of 12 gives 23, so the median leaves 11 raw
    // samples at each end, and these are exactly the ones the end lines replace.
    return global("aglet")(global("median_filter")(data, window), window);
}

// ---- period guess ----------------------------------------------------------

nb::object generalized_cross_validation_error(nb::object data, nb::object period) {
    long p = as_index(period);
    if (p < 1) raise(PyExc_ValueError, "generalized_cross_validation_error: period must be at least 1");
    F64View x = as_f64(data);
    std::vector<double> seasons;
    // The kernel also fills the per-phase means, which are returned beside the error; guess_period
    // takes their number as the period.
    double cv = eng::phase_mean_cv_error(x.data, x.rows * x.cols, std::size_t(p), seasons);
    return nb::make_tuple(nb::float_(cv), f64_array(seasons));
}

nb::object guess_period(nb::object data, nb::object periodogram_thresh, nb::object max_period) {
    data = global("np").attr("asarray")(data);
    const std::size_t n = nb::len(data);
    // With fewer samples n / 3 would be 0, and the median window derived from it would be -1.
    if (n < 3) raise(PyExc_ValueError, "guess_period needs at least three samples, got " + std::to_string(n));
    // Integer division limits the search to periods that fit three times into the series: 100
    // samples allow at most 33.
    nb::object adj_max_period = global("min")(nb::int_(n / 3), max_period);
    nb::object trend_s = global("fit_median_trend")(data, nb::arg("period") = adj_max_period);
    // This first pass uses the default threshold and only has to yield a rough period, from which
    // the window for the second detrending is derived.
    nb::object peaks = global("periodogram_peaks")(data - trend_s);
    if (peaks.is_none()) return nb::int_(0);
    nb::list periods, scores;
    for (nb::handle e : peaks) {
        periods.append(e[nb::int_(0)]);
        scores.append(e[nb::int_(1)]);
    }
    nb::object np = global("np");
    // Peaks are averaged with their power as weight: period 12 with power 3 and period 24 with
    // power 1 give (36 + 24) / 4 = 15.
    nb::object period = to_int(np.attr("round")(np.attr("average")(periods, nb::arg("weights") = scores)));
    nb::object window = to_int(nb::int_(2) * period).floor_div(nb::int_(2)) * nb::int_(2) - nb::int_(1);
    // The number of spline segments falls as the window grows, so the trend does not follow the
    // season itself. For 300 samples and a rough period of 15, the window is 29 and there are 300
    // // 58 + 1 = 6 segments.
    nb::object nsegs = nb::int_(n).floor_div(nb::int_(2) * window) + nb::int_(1);
    nb::object trend = global("aglet")(global("spline_filter")(data, nsegs), window);
    // The first trend is dropped; the spline trend is subtracted from the original series.
    data = data - trend;
    // The variance is the error of a constant forecast, the yardstick for the final test. When it
    // is near zero there is nothing seasonal to find, and returning early also keeps it out of the
    // division below.
    double var = nb::cast<double>(global("float")(global("np").attr("var")(data)));
    if (close_to_zero(var)) return nb::int_(0);
    peaks = global("periodogram_peaks")(data, nb::arg("thresh") = periodogram_thresh);
    if (peaks.is_none()) return nb::int_(0);
    // Ascending order by period is required because p below only moves forward.
    nb::object ordered = global("sorted")(peaks);
    double cv_mse = std::numeric_limits<double>::infinity();
    long cv_period = 0, p = 0;
    nb::object gcv = global("generalized_cross_validation_error");
    for (nb::handle interval : ordered) {
        // Starting from the larger of p and the lower bound avoids scoring a period twice when
        // brackets overlap: after 10 to 14, a bracket of 12 to 18 resumes at 15.
        p = std::max(p, as_index(interval[nb::int_(2)]));
        const long upper = as_index(interval[nb::int_(3)]);
        for (; p <= upper; ++p) {
            nb::object r = gcv(data, nb::int_(p));
            double mse = nb::cast<double>(global("float")(r[0]));
            // The strict comparison keeps the shortest period on a tie, so a multiple that fits
            // equally well does not replace it. A NaN error never wins.
            if (mse < cv_mse) {
                cv_mse = mse;
                cv_period = long(nb::len(nb::object(r[1])));
            }
        }
    }
    // The best period must cut the error by at least 5 percent of the variance: with variance 4,
    // an error of 3 passes (0.25) and 3.9 does not (0.025). A nearly perfect fit is accepted
    // outright, and if no candidate was scored the infinite error leads to 0.
    if (0.05 <= 1.0 - cv_mse / var || close_to_zero(cv_mse)) return nb::int_(cv_period);
    return nb::int_(0);
}

}  // namespace

VELORA_MODULE(m) {
    m.import("numpy", "np");
    m.import_from("scipy", {"signal"});
    m.import_from("scipy.interpolate", {"LSQUnivariateSpline"});
    // max_fft_period and min_fft_cycles matter only while max_period is None.
    m.def("periodogram", periodogram,
          {"data", arg("min_period") = 4, arg("max_period") = none(), arg("max_fft_period") = 512,
           arg("min_fft_cycles") = 3.0},
          "Power spectrum of a series by whole periods (Welch's method), cut to a period range.");
    m.def("periodogram_peaks", periodogram_peaks,
          {"data", arg("min_period") = 4, arg("max_period") = none(), arg("thresh") = 0.9},
          "Strongest periods of the spectrum with their brackets, or None.");
    m.def("median_filter", median_filter, {"data", "window"}, "Running median over `window` samples.");
    m.def("spline_filter", spline_filter, {"data", "nsegs"}, "Least-squares cubic spline over evenly spaced knots.");
    m.def("aglet", aglet, {"src", "window", arg("dst") = none()},
          "Replace both ends of a filtered signal by Theil-Sen lines.");
    m.def("fit_median_trend", fit_median_trend, {"data", "period"},
          "Median signal: running median for a period with Theil-Sen end lines.");
    m.def("generalized_cross_validation_error", generalized_cross_validation_error, {"data", "period"},
          "Rate how well a candidate period fits: leave-one-out error of per-phase means, and the means.");
    m.def("guess_period", guess_period, {"data", arg("periodogram_thresh") = 0.5, arg("max_period") = 512},
          "Seasonal period of a series in samples, or 0 when none is found.");
}
