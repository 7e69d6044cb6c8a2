#pragma once
// Fast Lomb-Scargle periodogram (Press & Rybicki extirpolation) and the
// light-curve features built on it: harmonic fits and structure functions.
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace velora::features {

/// Raised when a periodogram grid would not fit in the memory allowed.
struct GridTooLarge : std::runtime_error {
    GridTooLarge(const std::string& what, std::size_t bytes_) : std::runtime_error(what), bytes(bytes_) {}
    std::size_t bytes;
};

/// Raised for a spread order outside 1..10.
struct BadSpreadOrder : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

/// Adds y into m consecutive cells of yy[0..n) with the Lagrange weights of
/// the fractional position x (exact integer positions go to one cell). The
/// window is clamped to cells 1 .. n-1. yy has element stride `stride`.
void spread(double y, std::complex<double>* yy, std::ptrdiff_t stride, std::size_t n, double x, int m);

/// Cells [lo, hi] that spread() touches for position x (hi < lo: none).
void spread_window(std::size_t n, double x, int m, long& lo, long& hi);

/// Grid sizes of the periodogram.
struct FasperSizes {
    std::size_t nout, nfreqt, nfreq, ndim;
};
FasperSizes fasper_sizes(std::size_t n, double ofac, double hifac, int macc);

/// Bytes the periodogram allocates for n samples.
std::size_t fasper_bytes(std::size_t n, double ofac, double hifac, int macc);

struct FasperResult {
    std::vector<double> freq;   // (k + 1) df, k = 0 .. nout-1
    std::vector<double> power;  // normalised Lomb power
    std::size_t nout = 0;
    std::size_t jmax = 0;  // first index of the largest power (NaN counts as largest)
    double prob = 0.0;     // false-alarm probability of that peak
};

/// Periodogram of values y at times x (both of length n). Throws
/// GridTooLarge when the grid needs more than max_bytes, std::domain_error
/// when a grid position is not finite (all times equal, non-finite input).
FasperResult fasper(const double* x, const double* y, std::size_t n, double ofac, double hifac, int macc,
                    std::size_t max_bytes);

/// Sizes, centred statistics and grid positions of one periodogram; checks the
/// memory for `grids` complex grids and the positions (see fasper).
struct FasperSetup {
    FasperSizes sz{};
    std::size_t n = 0;
    double ofac = 0.0, ave = 0.0, var = 0.0, xdif = 0.0;
    std::vector<double> ck, ckk;  // grid positions of t and of 2t
};
FasperSetup fasper_setup(const double* x, const double* y, std::size_t n, double ofac, double hifac, int macc,
                         int grids, std::size_t max_bytes);

/// Periodogram from two grids that the caller has already filled by spreading
/// (values into wk1, ones into wk2); the grids are read, not changed.
FasperResult fasper_from_grids(const FasperSetup& s, std::complex<double>* wk1, std::ptrdiff_t stride1,
                               std::complex<double>* wk2, std::ptrdiff_t stride2);

/// Harmonic decomposition: three passes of (peak frequency, four harmonic
/// least-squares fits, subtraction). a1/ph/rel are [pass][harmonic].
/// values: magnitudes; times: time stamps. Throws std::invalid_argument when
/// there are fewer than three points.
void harmonic_decomposition(const double* values, const double* times, std::size_t n, std::size_t max_bytes,
                            double a1[3][4], double ph[3][4], double rel[3][4]);

/// Slopes (m21, m31, m32) of the log-log structure functions of orders 1-3 of
/// values over times, resampled to 100 even points. Throws std::invalid_argument
/// ("empty") when all structure functions are 0.
void structure_function(const double* values, const double* times, std::size_t n, double out[3]);

/// Largest |x[i+1] - x[i]| / (t[i+1] - t[i]); NaN when any quotient is NaN. n >= 2.
double max_slope(const double* x, const double* t, std::size_t n);

/// Time-weighted ratio of successive squared differences to the variance.
double eta_e(const double* x, const double* t, std::size_t n);

/// Range of the normalised cumulative sum and the successive-difference ratio
/// of values folded at period 2T (phase = mod(t, 2T) / 2T).
void folded_features(const double* x, const double* t, std::size_t n, double period, double& psi_cs, double& psi_eta);

}  // namespace velora::features
