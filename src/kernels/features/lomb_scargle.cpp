/*
 * Computes Lomb-Scargle periodograms of unevenly sampled series, and several variability features.
 * fasper_setup sizes the grid, checks it against the memory limit and turns times into cell
 * positions; the samples are then spread over the grid and transformed, and lomb_powers turns the
 * two sums into powers, a peak and its false-alarm probability. fasper packs both sums into one
 * transform, while fasper_from_grids takes two grids that are already filled.
 * harmonic_decomposition repeats fasper on successive residuals; the structure function, slope and
 * folding features work directly on the samples.
 */
#include "kernels/features/lomb_scargle.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <limits>
#include <numeric>
#include <string>

#include "kernels/features/fft.hpp"

namespace velora::features {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

// (m - 1)! for m = 1 .. 10; entry 0 is unused.
constexpr double kFactorial[11] = {0, 1, 1, 2, 6, 24, 120, 720, 5040, 40320, 362880};

// Adds y into the real cells cells[c * stride] (c = 0 .. n-1); see spread().
void spread_real(double y, double* cells, std::ptrdiff_t stride, std::size_t n, double x, int m) {
    if (m > 10 || m < 1) throw BadSpreadOrder("spread order outside 1..10");
    // Has to precede the cast, since converting NaN or infinity to long is undefined.
    if (!std::isfinite(x)) throw std::domain_error("cannot convert float NaN to integer");
    const long ix = static_cast<long>(x);
    // A whole position puts the full amount into one cell. The general formula would give 0 / 0
    // there, because fac and x - j both vanish.
    if (x == static_cast<double>(ix)) {
        cells[ix * stride] += y;
        return;
    }
    // Picks m neighbouring cells around x and shifts them to stay within 1 .. n-1: m = 4 and x =
    // 5.3 give ilo = 4, so cells 4 to 7. spread_window repeats this arithmetic, so the two must
    // change together.
    long ilo = static_cast<long>(x - 0.5 * m + 1.0);
    ilo = std::max(ilo, 1L);
    ilo = std::min(ilo, static_cast<long>(n) - m);
    const long ihi = ilo + m - 1;
    // fac is the product of the distances x - j over the chosen cells, and nden steps through the
    // Lagrange denominators from the last cell back; for m = 4 they are 6, -2, 2, -6. The shares
    // sum to y up to rounding, though single shares can be negative.
    double fac = x - static_cast<double>(ilo);
    for (long j = ilo + 1; j <= ihi; ++j) fac *= x - static_cast<double>(j);
    double nden = kFactorial[m];
    cells[ihi * stride] += y * fac / (nden * (x - static_cast<double>(ihi)));
    for (long j = ihi - 1; j >= ilo; --j) {
        nden = (nden / static_cast<double>(j + 1 - ilo)) * static_cast<double>(j - ihi);
        cells[j * stride] += y * fac / (nden * (x - static_cast<double>(j)));
    }
}

double np_sign(double v) {
    // NaN compares false both ways and would otherwise come out as 0.
    return std::isnan(v) ? kNaN : (v > 0.0) - (v < 0.0);
}

// numpy.polyfit(x, y, 1)[0]: least squares on column-scaled [x, 1], minimum norm.
double polyfit_slope(const std::vector<double>& xs, const std::vector<double>& ys) {
    const Eigen::Index m = static_cast<Eigen::Index>(xs.size());
    Eigen::MatrixXd A(m, 2);
    Eigen::VectorXd b(m);
    for (Eigen::Index i = 0; i < m; ++i) A(i, 0) = xs[i], A(i, 1) = 1.0, b(i) = ys[i];
    // Columns of unit length keep the solve well conditioned when the x values are far from 1. A
    // zero column keeps scale 1 to avoid a division by zero, and the returned slope is divided by
    // its scale again.
    Eigen::Vector2d scale = A.colwise().norm();
    for (int j = 0; j < 2; ++j)
        if (scale(j) == 0.0) scale(j) = 1.0;
    A.col(0) /= scale(0);
    A.col(1) /= scale(1);
    if (!A.allFinite() || !b.allFinite()) return kNaN;
    // Minimum norm gives an answer even where no unique line exists: the single point (2, 6)
    // yields 6 / (2 * 2) = 1.5.
    Eigen::VectorXd c = A.completeOrthogonalDecomposition().solve(b);
    return c(0) / scale(0);
}
}  // namespace

// Reports the inclusive cell range that spread touches for the same n, x and m. Neither m nor the
// finiteness of x is checked here, so the caller has to ensure both.
void spread_window(std::size_t n, double x, int m, long& lo, long& hi) {
    const long ix = static_cast<long>(x);
    if (x == static_cast<double>(ix)) {
        lo = hi = ix;
        return;
    }
    long ilo = static_cast<long>(x - 0.5 * m + 1.0);
    ilo = std::max(ilo, 1L);
    ilo = std::min(ilo, static_cast<long>(n) - m);
    lo = ilo;
    hi = ilo + m - 1;
}

void spread(double y, std::complex<double>* yy, std::ptrdiff_t stride, std::size_t n, double x, int m) {
    // complex cells are (re, im) pairs: only the real parts receive the amount
    spread_real(y, reinterpret_cast<double*>(yy), 2 * stride, n, x, m);
}

FasperSizes fasper_sizes(std::size_t n, double ofac, double hifac, int macc) {
    // Example: n = 100, ofac = 6, hifac = 100, macc = 4 give nout = 30000 and nfreqt = 240000, so
    // nfreq = 262144 and ndim = 524288. A NaN or negative product fails the > 0 tests and counts
    // as 0.
    FasperSizes s{};
    const double N = static_cast<double>(n);
    const double nout = 0.5 * ofac * hifac * N;
    const double nfreqt = ofac * hifac * N * macc;
    constexpr double kCap = 4.0e18;  // beyond any machine: keeps the casts defined
    s.nout = nout > 0.0 ? static_cast<std::size_t>(std::min(nout, kCap)) : 0;
    s.nfreqt = nfreqt > 0.0 ? static_cast<std::size_t>(std::min(nfreqt, kCap)) : 0;
    s.nfreq = 64;
    while (s.nfreq < s.nfreqt && s.nfreq < (std::size_t(1) << 61)) s.nfreq <<= 1;
    s.ndim = 2 * s.nfreq;
    return s;
}

std::size_t fasper_bytes(std::size_t n, double ofac, double hifac, int macc) {
    // The 48 bytes per output are two gathered complex sums (32) plus frequency and power (16).
    // 100 samples with ofac 6, hifac 100 and macc 4 come to 8388608 + 1440000 + 2097152 = 11925760
    // bytes.
    const FasperSizes s = fasper_sizes(n, ofac, hifac, macc);
    // one packed complex grid (both sums share it), the gathered sums, the two outputs, twiddles
    const double b = 16.0 * static_cast<double>(s.ndim) + 48.0 * static_cast<double>(s.nout) + 65536.0 * 32.0;
    // Saturates a little below 2^64, because casting a larger double to size_t is undefined.
    return b > 1.8e19 ? std::numeric_limits<std::size_t>::max() : static_cast<std::size_t>(b);
}

FasperSetup fasper_setup(const double* x, const double* y, std::size_t n, double ofac, double hifac, int macc,
                         int grids, std::size_t max_bytes) {
    FasperSetup s;
    s.sz = fasper_sizes(n, ofac, hifac, macc);
    // Each grid after the first adds ndim cells of 16 bytes. The limit is tested before anything
    // of that size is allocated.
    const std::size_t bytes = fasper_bytes(n, ofac, hifac, macc) + (grids - 1) * 16 * s.sz.ndim;
    if (bytes > max_bytes) {
        throw GridTooLarge("periodogram of " + std::to_string(n) + " samples needs a grid of " +
                               std::to_string(s.sz.ndim) + " cells (" + std::to_string(bytes >> 20) +
                               " MiB), more than the " + std::to_string(max_bytes >> 20) + " MiB available",
                           bytes);
    }
    if (macc > 10 || macc < 1) throw BadSpreadOrder("spread order outside 1..10");
    s.n = n;
    s.ofac = ofac;
    s.ave = 0.0;
    for (std::size_t i = 0; i < n; ++i) s.ave += y[i];
    s.ave /= static_cast<double>(n);
    s.var = 0.0;
    for (std::size_t i = 0; i < n; ++i) s.var += (y[i] - s.ave) * (y[i] - s.ave);
    s.var /= static_cast<double>(n) - 1.0;
    // Needs n >= 1, as the results are dereferenced. If all times are equal, xdif is 0, the
    // positions below become NaN and the call throws.
    const double xmin = *std::min_element(x, x + n), xmax = *std::max_element(x, x + n);
    s.xdif = xmax - xmin;
    // The time span covers ndim / ofac cells, which makes transform index k the frequency k /
    // (xdif * ofac) that lomb_powers reports.
    const double fac = static_cast<double>(s.sz.ndim) / (s.xdif * ofac);
    const double fndim = static_cast<double>(s.sz.ndim);
    // Remainder with the sign of the divisor, where fmod takes that of the dividend; positions
    // therefore wrap into the grid from either side.
    auto floor_mod = [](double a, double b) {
        double r = std::fmod(a, b);
        if (r != 0.0 && ((r < 0.0) != (b < 0.0))) r += b;
        return r;
    };
    // Check every position before the grid exists: no work for input that fails.
    s.ck.resize(n);
    s.ckk.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        s.ck[j] = floor_mod((x[j] - xmin) * fac, fndim);
        // The second sum runs at twice the frequency, which equals a sample at twice its position
        // on the periodic grid: with 128 cells, 100 becomes 200 and wraps to 72.
        s.ckk[j] = floor_mod(2.0 * s.ck[j], fndim);
        if (!std::isfinite(s.ck[j]) || !std::isfinite(s.ckk[j]))
            throw std::domain_error("cannot convert float NaN to integer");
    }
    return s;
}

namespace {
// Lomb powers from the two trigonometric sums; w(k) gives (W1[k], W2[k]).
template <class Sums> FasperResult lomb_powers(const FasperSetup& s, Sums w) {
    FasperResult r;
    const std::size_t nout = s.sz.nout;
    r.nout = nout;
    r.freq.resize(nout);
    r.power.resize(nout);
    const double df = 1.0 / (s.xdif * s.ofac);
    const double N = static_cast<double>(s.n);
    for (std::size_t k = 1; k <= nout; ++k) {
        const auto [w1, w2] = w(k);
        const double rwk1 = w1.real(), iwk1 = w1.imag(), rwk2 = w2.real(), iwk2 = w2.imag();
        // The phase of w2 is twice the angle of the time shift that decouples sine and cosine.
        // hc2wt and hs2wt are half the cosine and sine of that double angle, and the half-angle
        // formulas turn them into cwt and swt. A w2 of exactly zero gives 0 / 0 and so a NaN
        // power.
        const double hypo2 = 2.0 * std::abs(w2);
        const double hc2wt = rwk2 / hypo2, hs2wt = iwk2 / hypo2;
        const double cwt = std::sqrt(0.5 + hc2wt);
        const double swt = np_sign(hs2wt) * std::sqrt(0.5 - hc2wt);
        // den equals N / 2 + |w2| / 2, the sum of the squared shifted cosines, and N - den is that
        // of the sines: N = 10 and |w2| = 4 give 7 and 3.
        const double den = 0.5 * N + hc2wt * rwk2 + hs2wt * iwk2;
        const double ct = cwt * rwk1 + swt * iwk1, st = cwt * iwk1 - swt * rwk1;
        const double cterm = ct * ct / den, sterm = st * st / (N - den);
        r.freq[k - 1] = df * (static_cast<double>(k - 1) + 1.0);
        r.power[k - 1] = (cterm + sterm) / (2.0 * s.var);
    }
    double pmax = kNaN;
    r.jmax = 0;
    for (std::size_t k = 0; k < nout; ++k) {
        const double p = r.power[k];
        // The first NaN ends the search and becomes the peak, as in numpy's argmax, and prob turns
        // NaN with it.
        if (std::isnan(p)) {
            pmax = kNaN;
            r.jmax = k;
            break;
        }
        if (k == 0 || p > pmax) pmax = p, r.jmax = k;
    }
    const double expy = std::exp(-pmax);
    const double effm = 2.0 * static_cast<double>(nout) / s.ofac;
    r.prob = effm * expy;
    // The product is the small-value approximation of this formula. It is kept up to 0.01, where 1
    // - pow(...) would lose digits by cancellation; with effm = 10000, a peak of 20 stays at about
    // 2e-5.
    if (r.prob > 0.01) r.prob = 1.0 - std::pow(1.0 - expy, effm);
    return r;
}
}  // namespace

FasperResult fasper_from_grids(const FasperSetup& s, cplx* wk1, std::ptrdiff_t stride1, cplx* wk2,
                               std::ptrdiff_t stride2) {
    const std::size_t ndim = s.sz.ndim;
    std::vector<cplx> a(ndim), b(ndim);
    // Works on contiguous copies, so the strides disappear and the caller's grids stay unchanged.
    // The sign +1 below matches the positive exponent that fasper uses.
    for (std::size_t c = 0; c < ndim; ++c) a[c] = wk1[c * stride1], b[c] = wk2[c * stride2];
    fft_pow2_inplace(a.data(), ndim, +1);
    fft_pow2_inplace(b.data(), ndim, +1);
    return lomb_powers(s, [&](std::size_t k) { return std::pair<cplx, cplx>(a[k], b[k]); });
}

FasperResult fasper(const double* x, const double* y, std::size_t n, double ofac, double hifac, int macc,
                    std::size_t max_bytes) {
    const FasperSetup s = fasper_setup(x, y, n, ofac, hifac, macc, 1, max_bytes);
    const std::size_t ndim = s.sz.ndim;
    // Both trigonometric sums from one complex transform: z = w1 + i w2.
    // calloc: the system hands out zero pages lazily instead of a 16-byte-per-cell memset
    struct Free {
        void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<cplx, Free> grid(static_cast<cplx*>(std::calloc(ndim, sizeof(cplx))));
    if (!grid) throw std::bad_alloc();
    cplx* z = grid.get();
    double* cells = reinterpret_cast<double*>(z);
    // Centred values that are all zero leave the first sum exactly zero; the
    // packed transform would otherwise leak rounding of the second sum into it.
    bool w1_zero = true;
    for (std::size_t j = 0; j < n; ++j) w1_zero = w1_zero && (y[j] - s.ave) == 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        // Real cells collect the centred values at ck, imaginary cells collect ones at ckk, hence
        // the offset of one double and the stride of two.
        spread_real(y[j] - s.ave, cells, 2, ndim, s.ck[j], macc);
        spread_real(1.0, cells + 1, 2, ndim, s.ckk[j], macc);
    }
    fft_pow2_bitrev(z, ndim, +1);
    // Gather Z[k] and conj(Z[ndim - k]) for k = 1 .. nout in one sequential sweep of
    // the bit-reversed transform (j runs through bit_reverse(p) incrementally).
    const std::size_t nout = s.sz.nout;
    std::vector<cplx> lo(nout), hi(nout);
    for (std::size_t p = 0, j = 0; p < ndim; ++p) {
        // z[p] holds Z[j]. Index j = k goes to lo[k - 1] and j = ndim - k to hi[k - 1]: with ndim
        // = 128, j = 126 fills hi[1]. Index 0 is not needed.
        if (j >= 1 && j <= nout) lo[j - 1] = z[p];
        if (j >= ndim - nout) hi[ndim - j - 1] = std::conj(z[p]);
        std::size_t bit = ndim >> 1;  // next bit-reversed index
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
    }
    // Frees the grid before lomb_powers allocates its outputs, which lowers the peak memory.
    grid.reset();
    return lomb_powers(s, [&](std::size_t k) {
        // Both packed grids are real, so a = W1 + i W2 and b = W1 - i W2. Half the sum gives W1,
        // and the difference times -i/2 gives W2.
        const cplx a = lo[k - 1], b = hi[k - 1];
        const cplx w1 = w1_zero ? cplx(0.0) : 0.5 * (a + b);
        return std::pair<cplx, cplx>(w1, (a - b) * cplx(0.0, -0.5));
    });
}

// Runs three rounds: find the strongest frequency f of the residual, fit f, 2f, 3f and 4f,
// subtract the fits, repeat. Row p of the outputs belongs to round p, column j to harmonic j + 1.
// The periodogram comes before the checks on n and on finite values, so its exceptions take
// precedence over theirs.
void harmonic_decomposition(const double* values, const double* times, std::size_t n, std::size_t max_bytes,
                            double a1[3][4], double ph[3][4], double rel[3][4]) {
    std::vector<double> t(n), v(values, values + n);
    const double tmin = *std::min_element(times, times + n);
    for (std::size_t i = 0; i < n; ++i) t[i] = times[i] - tmin;
    for (int p = 0; p < 3; ++p) {
        const FasperResult fr = fasper(t.data(), v.data(), n, 6.0, 100.0, 4, max_bytes);
        if (n < 3)
            throw std::length_error("The number of func parameters=3 must not exceed the number of data points=" +
                                    std::to_string(n));
        for (std::size_t i = 0; i < n; ++i)
            if (!std::isfinite(t[i]) || !std::isfinite(v[i]))
                throw std::domain_error("array must not contain infs or NaNs");
        // A residual that is exactly constant has NaN powers throughout, so jmax is 0 and f is the
        // lowest frequency.
        const double f = fr.freq.empty() ? kNaN : fr.freq[fr.jmax];
        double coef[4][3];
        const Eigen::Index N = static_cast<Eigen::Index>(n);
        Eigen::Map<const Eigen::VectorXd> vv(v.data(), N);
        for (int j = 0; j < 4; ++j) {
            const double freq = (j + 1) * f;
            Eigen::MatrixXd A(N, 3);
            for (Eigen::Index i = 0; i < N; ++i) {
                const double ang = (2.0 * kPi * freq) * t[i];
                A(i, 0) = std::sin(ang), A(i, 1) = std::cos(ang), A(i, 2) = 1.0;
            }
            Eigen::Vector3d c = Eigen::Vector3d::Constant(kNaN);
            // Each harmonic is fitted on its own, with its own offset, against the same residual;
            // v changes after all four fits are done.
            if (A.allFinite()) c = A.completeOrthogonalDecomposition().solve(vv);
            coef[j][0] = c(0), coef[j][1] = c(1), coef[j][2] = c(2);
            a1[p][j] = std::sqrt(c(0) * c(0) + c(1) * c(1));
            // atan of the ratio stays within -pi/2 .. pi/2 and does not tell opposite quadrants
            // apart: coefficients (3, 4) and (-3, -4) both give 0.927, with amplitude 5.
            ph[p][j] = std::atan(c(1) / c(0));
        }
        for (int j = 0; j < 4; ++j) {
            const double freq = (j + 1) * f;
            for (std::size_t i = 0; i < n; ++i) {
                const double ang = (2.0 * kPi * freq) * t[i];
                v[i] -= coef[j][0] * std::sin(ang) + coef[j][1] * std::cos(ang) + coef[j][2];
            }
        }
        for (int j = 0; j < 4; ++j) rel[p][j] = ph[p][j] - ph[p][0];
    }
}

// Resamples the series on 100 even times, averages |d|, d^2 and d^3 of the differences at each
// lag, and returns the log-log slopes between these three curves. Needs n >= 2, because the clamp
// below requires n - 1 >= 1.
void structure_function(const double* values, const double* times, std::size_t n, double out[3]) {
    constexpr std::size_t NSF = 100, NP = 100;
    // linear interpolant over the times in increasing order
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // NaN times sort last (a consistent order even for input that is not clean)
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (std::isnan(times[a])) return false;
        return std::isnan(times[b]) || times[a] < times[b];
    });
    std::vector<double> ts(n), vs(n);
    for (std::size_t i = 0; i < n; ++i) ts[i] = times[order[i]], vs[i] = values[order[i]];
    const double lo = ts.front(), hi = ts.back();
    const double step = (hi - lo) / static_cast<double>(NP - 1);
    std::vector<double> mag(NP);
    for (std::size_t g = 0; g < NP; ++g) {
        // The last point takes hi itself, so rounding in lo + g * step cannot push it past the
        // data.
        const double tg = g + 1 == NP ? hi : lo + static_cast<double>(g) * step;
        // Finds the segment ending at the first time not below tg: for times 0, 2, 5 and tg = 3,
        // idx is 2. The clamp moves the first grid point, which finds index 0, into the first
        // segment.
        std::size_t idx = static_cast<std::size_t>(std::lower_bound(ts.begin(), ts.end(), tg) - ts.begin());
        idx = std::clamp<std::size_t>(idx, 1, n - 1);
        const double slope = (vs[idx] - vs[idx - 1]) / (ts[idx] - ts[idx - 1]);
        mag[g] = slope * (tg - ts[idx - 1]) + vs[idx - 1];
    }
    std::vector<double> sf[3] = {std::vector<double>(NSF, 0.0), std::vector<double>(NSF, 0.0),
                                 std::vector<double>(NSF, 0.0)};
    for (std::size_t tau = 1; tau < NSF; ++tau) {
        double s1 = 0.0, s2 = 0.0, s3 = 0.0;
        for (std::size_t i = 0; i + tau < NP; ++i) {
            const double d = std::abs(mag[i] - mag[i + tau]);
            s1 += d, s2 += d * d, s3 += d * d * d;
        }
        const double cnt = static_cast<double>(NP - tau);
        // Lag tau is stored at tau - 1 and has NP - tau pairs. The last of the NSF cells stays 0
        // and is trimmed below.
        sf[0][tau - 1] = s1 / cnt, sf[1][tau - 1] = s2 / cnt, sf[2][tau - 1] = s3 / cnt;
    }
    std::vector<double> lg[3];
    for (int q = 0; q < 3; ++q) {
        // Zeros are trimmed at both ends because their logarithm is infinite. A zero left in the
        // middle becomes -inf, and polyfit_slope then returns NaN. A constant series trims to
        // nothing and throws.
        std::size_t a = 0, b = NSF;
        while (a < b && sf[q][a] == 0.0) ++a;
        while (b > a && sf[q][b - 1] == 0.0) --b;
        for (std::size_t i = a; i < b; ++i) lg[q].push_back(std::log10(sf[q][i]));
    }
    if (lg[0].empty() || lg[1].empty() || lg[2].empty()) throw std::invalid_argument("expected non-empty vector for x");
    // Lengths can differ when powers underflow: d = 1e-120 has a nonzero square, but its cube is
    // 0.
    if (lg[0].size() != lg[1].size() || lg[0].size() != lg[2].size())
        throw std::invalid_argument("expected x and y to have same length");
    out[0] = polyfit_slope(lg[0], lg[1]);
    out[1] = polyfit_slope(lg[0], lg[2]);
    out[2] = polyfit_slope(lg[1], lg[2]);
}

double max_slope(const double* x, const double* t, std::size_t n) {
    double best = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double s = std::abs(x[i + 1] - x[i]) / (t[i + 1] - t[i]);
        // Returned at once because std::max(best, s) would drop the NaN. Two equal samples at the
        // same time cause one (0 / 0), while different values there give infinity.
        if (std::isnan(s)) return kNaN;
        best = std::max(best, s);
    }
    return best;
}

// Weights squared successive differences by 1 / dt^2 and normalises by variance, weights and time
// span. Values 0, 1, 0 at times 0, 1, 2 give (1 * 4 * 2) / (2/9 * 2 * 9) = 2. Needs n >= 1 for the
// span; constant values end in 0 / 0.
double eta_e(const double* x, const double* t, std::size_t n) {
    std::vector<double> w(n > 0 ? n - 1 : 0);
    double wsum = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double d = t[i + 1] - t[i];
        w[i] = 1.0 / (d * d);
        wsum += w[i];
    }
    const double w_mean = w.empty() ? kNaN : wsum / static_cast<double>(w.size());
    double m = 0.0;
    for (std::size_t i = 0; i < n; ++i) m += x[i];
    m /= static_cast<double>(n);
    double sigma2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) sigma2 += (x[i] - m) * (x[i] - m);
    sigma2 /= static_cast<double>(n);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        s1 += w[i] * (x[i + 1] - x[i]) * (x[i + 1] - x[i]);
        s2 += w[i];
    }
    const double span = t[n - 1] - t[0];
    const double N = static_cast<double>(n);
    return ((w_mean * (span * span)) * s1) / ((sigma2 * s2) * (N * N));
}

void folded_features(const double* x, const double* t, std::size_t n, double period, double& psi_cs, double& psi_eta) {
    const double P = 2.0 * period;
    std::vector<double> phase(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Folds at twice the period and moves the remainder into the sign of P, so phases are not
        // negative: P = 4 maps time 5 to 0.25 and time -1 to 0.75.
        double r = std::fmod(t[i], P);
        if (r != 0.0 && ((r < 0.0) != (P < 0.0))) r += P;
        phase[i] = r / P;
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        // NaN phases go last, as numpy's sort puts them
        if (std::isnan(phase[a])) return false;
        if (std::isnan(phase[b])) return true;
        return phase[a] < phase[b];
    });
    std::vector<double> f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = x[order[i]];
    const double N = static_cast<double>(n);
    double m = 0.0;
    for (double v : f) m += v;
    m /= N;
    double s2 = 0.0;
    for (double v : f) s2 += (v - m) * (v - m);
    const double sigma2 = s2 / N, sigma = std::sqrt(sigma2);
    double c = 0.0, lo = 0.0, hi = 0.0;
    bool nan = false;
    for (std::size_t i = 0; i < n; ++i) {
        // Running sum of deviations in phase order; psi_cs is the range of its scaled values.
        // Folded values 1, -1 give 0.5 and 0, so psi_cs = 0.5.
        c += f[i] - m;
        const double s = c / (N * sigma);
        // Tracked separately, since std::min and std::max would skip a NaN that appears after the
        // first step.
        nan = nan || std::isnan(s);
        lo = i == 0 ? s : std::min(lo, s);
        hi = i == 0 ? s : std::max(hi, s);
    }
    if (nan) lo = hi = kNaN;
    psi_cs = n == 0 ? kNaN : hi - lo;
    double d2 = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) d2 += (f[i + 1] - f[i]) * (f[i + 1] - f[i]);
    // Squared differences of phase neighbours over (N - 1) times the variance; the same values 1,
    // -1 give 4.
    psi_eta = (1.0 / ((N - 1.0) * sigma2)) * d2;
}

}  // namespace velora::features
