// Naive references and fixtures shared by the anomaly kernel tests.
#pragma once

#include <cmath>
#include <random>
#include <vector>

namespace ref {

using M = std::vector<double>;  // n x n row-major

inline M eye(int n) {
    M a(n * n, 0.0);
    for (int i = 0; i < n; ++i) a[i * n + i] = 1.0;
    return a;
}

inline M matmul(const M& a, const M& b, int n) {
    M c(n * n, 0.0);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int k = 0; k < n; ++k) s += a[i * n + k] * b[k * n + j];
            c[i * n + j] = s;
        }
    return c;
}

inline M transpose(const M& a, int n) {
    M t(n * n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) t[j * n + i] = a[i * n + j];
    return t;
}

// Gauss-Jordan inverse with partial pivoting.
inline M inverse(M a, int n) {
    // Applies to inv each row operation that turns a into the identity, so inv ends as the
    // inverse. The matrix is taken by value and may be overwritten. It must be invertible, as a
    // zero pivot is divided by without a check.
    M inv = eye(n);
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
        for (int k = 0; k < n; ++k) {
            std::swap(a[c * n + k], a[p * n + k]);
            std::swap(inv[c * n + k], inv[p * n + k]);
        }
        // The pivot is copied first, because the loop overwrites a[c * n + c] with 1 at k = c. The
        // factor f below is copied for the same reason.
        const double d = a[c * n + c];
        for (int k = 0; k < n; ++k) {
            a[c * n + k] /= d;
            inv[c * n + k] /= d;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const double f = a[r * n + c];
            for (int k = 0; k < n; ++k) {
                a[r * n + k] -= f * a[c * n + k];
                inv[r * n + k] -= f * inv[c * n + k];
            }
        }
    }
    return inv;
}

// log |det A| and its sign by elimination.
inline double logdet(M a, int n, double& sign) {
    // The determinant is the product of the pivots, negated once per row swap. For {0, 1, 1, 0}
    // one swap leaves the pivots 1 and 1, so the sign is -1 and the result 0.
    sign = 1.0;
    double ld = 0.0;
    for (int c = 0; c < n; ++c) {
        int p = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(a[r * n + c]) > std::fabs(a[p * n + c])) p = r;
        if (p != c) {
            sign = -sign;
            for (int k = 0; k < n; ++k) std::swap(a[c * n + k], a[p * n + k]);
        }
        const double d = a[c * n + c];
        // The pivot is the largest entry left in its column, so zero means the whole rest of the
        // column is zero and the determinant is 0.
        if (d == 0) {
            sign = 0;
            return -INFINITY;
        }
        if (d < 0) sign = -sign;
        ld += std::log(std::fabs(d));
        for (int r = c + 1; r < n; ++r) {
            const double f = a[r * n + c] / d;
            for (int k = c; k < n; ++k) a[r * n + k] -= f * a[c * n + k];
        }
    }
    return ld;
}

// Random symmetric positive definite matrix B B^T / n + shift I.
inline M random_spd(int n, unsigned seed, double shift = 0.5) {
    // B B^T has no negative eigenvalue, so the shift bounds the spectrum from below, at 0.5 by
    // default. The seed makes runs repeatable, but normal_distribution may differ between standard
    // libraries, so tests should not expect particular entries.
    std::mt19937 gen(seed);
    std::normal_distribution<double> nd;
    M b(n * n);
    for (auto& v : b) v = nd(gen);
    M a = matmul(b, transpose(b, n), n);
    for (auto& v : a) v /= n;
    for (int i = 0; i < n; ++i) a[i * n + i] += shift;
    return a;
}

inline M random_matrix(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> nd;
    M a(n * n);
    for (auto& v : a) v = nd(gen);
    return a;
}

inline double max_abs_diff(const M& a, const M& b) {
    double m = 0;
    // Runs over the size of a, so b must be at least as long.
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

}  // namespace ref
