/*
 * Builds covariance matrices from data tables, derives partial correlations from them and turns
 * these into p-values. Either covariance routine fills a matrix that partial_correlation can read
 * through a list of column indices; its result, with the degrees of freedom, goes to
 * correlation_pvalue, which evaluates incomplete_beta and its continued fraction. NaN is passed
 * along this path rather than turned into a number. shuffle_draws stands apart from it and only
 * advances a random generator. The functions share no state beyond the scratch vector and
 * generator the caller hands in.
 */
#include "kernels/causal/parcorr.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velora::causal {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// A pivot (or residual variance) below this fraction of the column's own variance means the
// column lies in the span of the columns before it.
constexpr double kRankTol = 1e-12;

// Continued fraction of the incomplete beta function (modified Lentz).
double beta_continued_fraction(double a, double b, double x) {
    // kEps is finer than the spacing of doubles around 1, so the loop ends early only once the
    // factor del equals exactly 1; kMaxIter bounds it otherwise.
    constexpr int kMaxIter = 10000;
    constexpr double kEps = 1e-16;
    constexpr double kTiny = 1e-300;
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 - qab * x / qap;
    // A vanishing denominator is replaced by kTiny here and below, so that the reciprocal that
    // follows stays finite.
    if (std::fabs(d) < kTiny) d = kTiny;
    d = 1.0 / d;
    double h = d;
    for (int m = 1; m <= kMaxIter; ++m) {
        const double m2 = 2.0 * m;
        double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        h *= d * c;
        aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 + aa * d;
        if (std::fabs(d) < kTiny) d = kTiny;
        c = 1.0 + aa / c;
        if (std::fabs(c) < kTiny) c = kTiny;
        d = 1.0 / d;
        const double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < kEps) break;
    }
    return h;
}

}  // namespace

void lagged_covariance(const double* data, std::size_t T, std::size_t N, std::size_t L, double* out) {
    const std::size_t n = T - L, M = N * (L + 1);
    Eigen::MatrixXd X(n, M);
    for (std::size_t v = 0; v < N; ++v) {
        for (std::size_t s = 0; s <= L; ++s) {
            double* col = X.col(static_cast<Eigen::Index>(lagged_index(v, s, L))).data();
            // Each lag shifts the start so that row r of every column refers to the same t = L +
            // r. With L = 2, lag 0 starts at time 2 and lag 2 at time 0.
            const double* src = data + (L - s) * N + v;  // variable v from time L - s on
            double mean = 0.0;
            for (std::size_t r = 0; r < n; ++r) {
                col[r] = src[r * N];
                mean += col[r];
            }
            mean /= static_cast<double>(n);
            for (std::size_t r = 0; r < n; ++r) col[r] -= mean;
        }
    }
    // Eigen maps `out` column-major while callers read it row-major; the two agree only because
    // the matrix is symmetric.
    Eigen::Map<Eigen::MatrixXd> C(out, static_cast<Eigen::Index>(M), static_cast<Eigen::Index>(M));
    C.noalias() = X.transpose() * X;
    C /= static_cast<double>(n - 1);
    // Symmetric up to rounding of the product; make it exactly symmetric.
    for (std::size_t i = 0; i < M; ++i)
        for (std::size_t j = i + 1; j < M; ++j) out[j * M + i] = out[i * M + j];
}

void column_covariance(const double* X, std::size_t n, std::size_t k, double* out) {
    std::vector<double> centred(n * k), mean(k, 0.0);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t j = 0; j < k; ++j) mean[j] += X[r * k + j];
    for (std::size_t j = 0; j < k; ++j) mean[j] /= static_cast<double>(n);
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t j = 0; j < k; ++j) centred[r * k + j] = X[r * k + j] - mean[j];
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = i; j < k; ++j) {
            double s = 0.0;
            for (std::size_t r = 0; r < n; ++r) s += centred[r * k + i] * centred[r * k + j];
            s /= static_cast<double>(n - 1);
            out[i * k + j] = s;
            out[j * k + i] = s;
        }
    }
}

double partial_correlation(const double* C, std::size_t ldc, const std::size_t* idx, std::size_t k,
                           std::vector<double>& work) {
    // Order the columns as [conditioning set..., x, y] and run a Cholesky factorisation that
    // skips dependent conditioning columns; the last two rows then hold the residuals of x and
    // y after projection on the conditioning set.
    const std::size_t q = k - 2;
    // The first k * k cells hold the matrix and the last k the variances. assign clears what an
    // earlier call left, so one vector can serve many calls.
    work.assign(k * k + k, 0.0);
    double* G = work.data();   // gathered covariance, row-major k x k
    double* diag = G + k * k;  // original variances
    // With k = 4, positions 0 and 1 map to idx[2] and idx[3], and positions 2 and 3 to idx[0] and
    // idx[1].
    auto at = [&](std::size_t i) { return i < q ? idx[i + 2] : idx[i - q]; };
    for (std::size_t i = 0; i < k; ++i) {
        for (std::size_t j = 0; j <= i; ++j) G[i * k + j] = C[at(i) * ldc + at(j)];
        diag[i] = G[i * k + i];
    }
    // Lower factor in place; a skipped column keeps zeros.
    for (std::size_t j = 0; j < q; ++j) {
        // d becomes the variance of column j that the conditioning columns before it leave
        // unexplained.
        double d = G[j * k + j];
        for (std::size_t m = 0; m < j; ++m) d -= G[j * k + m] * G[j * k + m];
        // The comparisons are negated so that a NaN pivot also enters this branch, where it is
        // told apart from a dependent column.
        if (!(d > kRankTol * diag[j]) || !(diag[j] > 0.0)) {
            if (std::isnan(d)) return kNaN;
            // Zeros make column j drop out of every later sum, as if it had not been in the
            // conditioning set.
            for (std::size_t i = j; i < k; ++i) G[i * k + j] = 0.0;
            continue;
        }
        const double ljj = std::sqrt(d);
        G[j * k + j] = ljj;
        for (std::size_t i = j + 1; i < k; ++i) {
            double s = G[i * k + j];
            for (std::size_t m = 0; m < j; ++m) s -= G[i * k + m] * G[j * k + m];
            G[i * k + j] = s / ljj;
        }
    }
    const std::size_t ix = q, iy = q + 1;
    // Take one conditioning column, unit variances and all correlations 0.5: vx = vy = 1 - 0.25 =
    // 0.75 and cxy = 0.5 - 0.25 = 0.25, giving r = 1/3.
    double vx = G[ix * k + ix], vy = G[iy * k + iy], cxy = G[iy * k + ix];
    for (std::size_t m = 0; m < q; ++m) {
        vx -= G[ix * k + m] * G[ix * k + m];
        vy -= G[iy * k + m] * G[iy * k + m];
        cxy -= G[iy * k + m] * G[ix * k + m];
    }
    // This has to precede the rank test, whose negated comparisons would report NaN as 0.
    if (std::isnan(vx) || std::isnan(vy) || std::isnan(cxy)) return kNaN;
    if (!(vx > kRankTol * diag[ix]) || !(vy > kRankTol * diag[iy])) return 0.0;
    const double r = cxy / std::sqrt(vx * vy);
    return std::max(-1.0, std::min(1.0, r));
}

void shuffle_draws(BitGen* gen, std::size_t n) {
    for (std::size_t i = n; i-- > 1;) {
        // For i = 5 (binary 101) the mask becomes 7, and draws of 6 or 7 are rejected and
        // repeated.
        uint64_t max = i, mask = i;
        // smallest all-ones mask covering max
        mask |= mask >> 1;
        mask |= mask >> 2;
        mask |= mask >> 4;
        mask |= mask >> 8;
        mask |= mask >> 16;
        mask |= mask >> 32;
        // The word size decides how far the generator advances, so it must stay as is for the
        // stream position to match. The drawn values themselves are discarded.
        if (max <= 0xffffffffULL) {
            while ((gen->next_uint32(gen->state) & mask) > max) {}
        } else {
            while ((gen->next_uint64(gen->state) & mask) > max) {}
        }
    }
}

double correlation_pvalue(double r, double df) {
    // Must come before the clamp: std::min(1.0, NaN) yields 1.0, which would give a p-value of 0.
    if (std::isnan(r) || std::isnan(df)) return kNaN;
    r = std::max(-1.0, std::min(1.0, r));
    const double r2 = r * r;
    const double x = (1.0 - r) * (1.0 + r);  // 1 - r^2 without cancellation near r = 0
    return incomplete_beta(0.5 * df, 0.5, x, r2);
}

double incomplete_beta(double a, double b, double x, double y) {
    if (std::isnan(x) || std::isnan(y)) return kNaN;
    if (x <= 0.0) return 0.0;
    if (y <= 0.0) return 1.0;
    const double log_front = std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) + a * std::log(x) + b * std::log(y);
    const double front = std::exp(log_front);
    // The fraction converges quickly only below this bound; above it I_x(a, b) = 1 - I_y(b, a) is
    // used. With df = 10 the bound is 6 / 7.5 = 0.8, so r = 0.3 (x = 0.91) takes the second form.
    if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_continued_fraction(a, b, x) / a;
    return 1.0 - front * beta_continued_fraction(b, a, y) / b;
}

}  // namespace velora::causal
