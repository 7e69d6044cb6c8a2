/*
 * Supplies the numerical groundwork for the models: regression, autocorrelation, differencing,
 * power transforms and seasonal indices. The functions share no state and hand back fresh results.
 * Weighted regression rescales its rows and passes them to the plain solver, while the choice of a
 * differencing order alternates a stationarity test with one more difference until the test is
 * satisfied or the limit is reached.
 */
#include "kernels/engine/numeric.hpp"

#include <Eigen/Dense>
#include <unsupported/Eigen/FFT>
#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>

namespace velora::engine {

std::vector<double> least_squares(const std::vector<double>& A, const std::vector<double>& y, std::size_t n,
                                  std::size_t k, double ridge) {
    if (n == 0 || k == 0) return {};
    Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> M(A.data(), n, k);
    Eigen::Map<const Eigen::VectorXd> v(y.data(), n);
    Eigen::MatrixXd G = M.transpose() * M;
    // The penalty follows each column's own scale, and the added 1 keeps it positive even for an
    // all-zero column: ridge 0.01 on a diagonal of 99 adds 1.0.
    if (ridge > 0) G.diagonal().array() += ridge * (1.0 + G.diagonal().array().abs());
    Eigen::VectorXd b = G.ldlt().solve(M.transpose() * v);
    // The normal equations square the condition number, so nearly collinear columns can break the
    // solve. The slower pivoted QR works on M itself, without the ridge term.
    if (!b.allFinite()) {
        b = M.colPivHouseholderQr().solve(v);
        if (!b.allFinite()) return {};
    }
    return std::vector<double>(b.data(), b.data() + k);
}

std::vector<double> weighted_least_squares(const std::vector<double>& A, const std::vector<double>& y,
                                           const std::vector<double>& w, std::size_t n, std::size_t k) {
    std::vector<double> Aw(A.size()), yw(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The root is taken because the residual gets squared: weight 4 scales a row by 2 and its
        // squared error by 4. Weights must not be negative.
        double s = std::sqrt(w[i]);
        yw[i] = y[i] * s;
        for (std::size_t j = 0; j < k; ++j) Aw[i * k + j] = A[i * k + j] * s;
    }
    return least_squares(Aw, yw, n, k);
}

std::vector<double> autocorrelation(const double* x, std::size_t n, std::size_t max_lag) {
    std::vector<double> r(max_lag + 1, 0.0);
    if (n == 0) return r;
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) mean += x[i];
    mean /= n;
    // Padding to a power of two of at least 2n stops the circular correlation from wrapping round;
    // n = 5 gives m = 16.
    std::size_t m = 1;
    while (m < 2 * n) m <<= 1;
    std::vector<double> buf(m, 0.0);
    for (std::size_t i = 0; i < n; ++i) buf[i] = x[i] - mean;
    Eigen::FFT<double> fft;
    std::vector<std::complex<double>> spectrum;
    fft.fwd(spectrum, buf);
    // The inverse transform of the power spectrum is the autocovariance; its constant factor
    // cancels in the division by c0.
    for (auto& c : spectrum) c = std::complex<double>(std::norm(c), 0.0);
    std::vector<double> acov;
    fft.inv(acov, spectrum);
    const double c0 = acov[0];
    // With zero or NaN variance all lags stay 0, lag 0 included.
    if (!(c0 > 0)) return r;
    for (std::size_t k = 0; k <= max_lag && k < n; ++k) r[k] = acov[k] / c0;
    return r;
}

double kpss_statistic(const double* x, std::size_t n) {
    if (n < 3) return 0.0;
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i) mean += x[i];
    mean /= n;
    double s = 0, eta = 0, s2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double e = x[i] - mean;
        s += e;
        eta += s * s;
        s2 += e * e;
    }
    // The lag count grows slowly with length: 4 for n = 100, 8 for n = 1600.
    std::size_t lags = static_cast<std::size_t>(std::floor(4.0 * std::pow(n / 100.0, 0.25)));
    lags = std::min(lags, n - 1);
    for (std::size_t l = 1; l <= lags; ++l) {
        double g = 0;
        for (std::size_t i = l; i < n; ++i) g += (x[i] - mean) * (x[i - l] - mean);
        // Bartlett weights fall linearly, for 4 lags 0.8, 0.6, 0.4, 0.2, which keeps the variance
        // estimate from going negative.
        s2 += 2.0 * (1.0 - double(l) / (lags + 1)) * g;
    }
    s2 /= n;
    if (!(s2 > 0)) return 0.0;
    return eta / (double(n) * n * s2);
}

int choose_differences(const double* x, std::size_t n, int max_d) {
    std::vector<double> w(x, x + n);
    for (int d = 0; d < max_d; ++d) {
        // Under 10 values the test is not tried and the order reached so far stands.
        if (w.size() < 10) return d;
        if (kpss_statistic(w.data(), w.size()) < 0.463) return d;
        w = difference(w, 1);
    }
    return max_d;
}

std::vector<double> difference(const std::vector<double>& x, int d) {
    std::vector<double> w = x;
    for (int k = 0; k < d && !w.empty(); ++k) {
        // Working in place is sound because w[i + 1] still holds its old value here. For d = 2, 1
        // 4 9 becomes 3 5, then 2.
        for (std::size_t i = 0; i + 1 < w.size(); ++i) w[i] = w[i + 1] - w[i];
        w.pop_back();
    }
    return w;
}

double box_cox(double y, double lambda) {
    if (std::fabs(lambda) < 1e-12) return std::log(y);
    return (std::pow(y, lambda) - 1.0) / lambda;
}

double inv_box_cox(double z, double lambda) {
    if (std::fabs(lambda) < 1e-12) return std::exp(z);
    double b = lambda * z + 1.0;
    // For positive lambda such z lies below the transform's range, and a fractional power of a
    // negative base would be NaN.
    if (b <= 0) return 0.0;
    return std::pow(b, 1.0 / lambda);
}

double guerrero_lambda(const std::vector<double>& y, int m) {
    if (m < 2) m = 2;
    const std::size_t groups = y.size() / m;
    // Values after the last whole group are ignored. One group shows no change of spread, so
    // lambda stays at 1.
    if (groups < 2) return 1.0;
    std::vector<double> mu(groups), sd(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        double s = 0, s2 = 0;
        for (int i = 0; i < m; ++i) s += y[g * m + i];
        s /= m;
        for (int i = 0; i < m; ++i) s2 += (y[g * m + i] - s) * (y[g * m + i] - s);
        mu[g] = s;
        sd[g] = std::sqrt(s2 / (m - 1));
    }
    double best = 1.0, best_cv = std::numeric_limits<double>::max();
    for (int k = 0; k <= 20; ++k) {
        double lam = k / 20.0;
        std::vector<double> r(groups);
        double rm = 0;
        // A good lambda makes this ratio equal across groups: means 10, 20 with deviations 1, 2
        // give 0.1 twice at lambda 0.
        for (std::size_t g = 0; g < groups; ++g) rm += (r[g] = sd[g] / std::pow(mu[g], 1.0 - lam));
        rm /= groups;
        double rv = 0;
        for (double v : r) rv += (v - rm) * (v - rm);
        double cv = std::sqrt(rv / (groups - 1)) / rm;
        // If no group varies, cv is 0/0 and 1 is kept; on ties the smaller lambda wins.
        if (std::isfinite(cv) && cv < best_cv) {
            best_cv = cv;
            best = lam;
        }
    }
    return best;
}

std::vector<double> seasonal_indices(const double* y, std::size_t n, int m_in, bool ratio) {
    const std::size_t m = std::size_t(m_in), len = std::min(n, 4 * m), half = m / 2;
    std::vector<double> c(len + 1, 0.0);  // running sums: c[i] = y[0] + ... + y[i - 1]
    for (std::size_t i = 0; i < len; ++i) c[i + 1] = c[i] + y[i];
    std::vector<double> sum(m, 0.0), cnt(m, 0.0);
    // Starts and stops half a season from the ends so the window fits. For m = 4, t = 2 averages
    // y[0..3] and y[1..4].
    for (std::size_t t = half; t + half < len; ++t) {
        // Centred moving average: m values around t, or for even m the 2 x m average.
        const double tr = m % 2 ? (c[t + half + 1] - c[t - half]) / double(m)
                                : ((c[t + half] - c[t - half]) + (c[t + half + 1] - c[t - half + 1])) / (2.0 * double(m));
        sum[t % m] += ratio ? y[t] / tr : y[t] - tr;
        cnt[t % m] += 1;
    }
    std::vector<double> idx(m);
    double mean = 0;
    for (std::size_t j = 0; j < m; ++j) {
        idx[j] = cnt[j] > 0 ? sum[j] / cnt[j] : (ratio ? 1.0 : 0.0);
        mean += idx[j] / double(m);
    }
    for (double& v : idx) v = ratio ? v / mean : v - mean;
    return idx;
}

}  // namespace velora::engine
