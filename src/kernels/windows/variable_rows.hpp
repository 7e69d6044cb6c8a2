// Per-variable lag rows: one row per (window, variable) pair, raw, normalised by
// the row's own mean and standard deviation, differenced, or both, with the
// target rows brought to the same scale, and the maps back to the table scale.
//
// Row m = w * V + v belongs to window w and variable v. Feature rows hold the
// variable's L look-back values (oldest first) or their L - 1 first differences;
// target rows hold its P values after the window.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace velora::windows {

/// Strided view of per-variable series: element (w, v, r) is
/// base[w * sw + v * sv + r * sr], strides counted in elements.
template <class T> struct VarView {
    const T* base;
    std::ptrdiff_t sw, sv, sr;
    const T& at(std::size_t w, std::size_t v, std::size_t r) const {
        return base[static_cast<std::ptrdiff_t>(w) * sw + static_cast<std::ptrdiff_t>(v) * sv +
                    static_cast<std::ptrdiff_t>(r) * sr];
    }
};

namespace detail {

// a - b with the wrap-around of fixed-width integers (no signed overflow).
template <class T> inline T sub(T a, T b) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        using U = std::make_unsigned_t<T>;
        return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
    } else {
        return a - b;
    }
}

// Sum of n values by pairwise summation with eight running sums per block, as
// numpy's reductions add them: rows of up to 128 values get bit-identical sums.
template <class U> inline U pairwise_sum(const U* a, std::size_t n) {
    if (n < 8) {
        U res = U(0);
        for (std::size_t i = 0; i < n; ++i) res += a[i];
        return res;
    }
    if (n <= 128) {
        U r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        U res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += a[i];
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// Population mean and standard deviation of k values (divisor k; NaN for k = 0),
// a zero deviation replaced by 1: mean = sum(x) / k, sd = sqrt(sum((x - mean)^2) / k).
// `tmp` holds k scratch values.
template <class U> inline void row_stats(const U* x, std::size_t k, U* tmp, U& mean, U& sd) {
    const U m = pairwise_sum(x, k) / static_cast<U>(k);
    for (std::size_t i = 0; i < k; ++i) {
        const U d = x[i] - m;
        tmp[i] = d * d;
    }
    U s = std::sqrt(pairwise_sum(tmp, k) / static_cast<U>(k));
    if (s == U(0)) s = U(1);
    mean = m;
    sd = s;
}

}  // namespace detail

/// Raw rows: fout (N*V, L) and tout (N*V, P).
template <class T> void localized_rows(const VarView<T>& feat, const VarView<T>& targ, std::size_t n, std::size_t nv,
                                       std::size_t lb, std::size_t pw, T* fout, T* tout) {
    for (std::size_t w = 0; w < n; ++w)
        for (std::size_t v = 0; v < nv; ++v) {
            const std::size_t m = w * nv + v;
            T* f = fout + m * lb;
            for (std::size_t r = 0; r < lb; ++r) f[r] = feat.at(w, v, r);
            T* t = tout + m * pw;
            for (std::size_t s = 0; s < pw; ++s) t[s] = targ.at(w, v, s);
        }
}

/// Normalised rows: z = (x - mean) / sd per row, targets (y - mean) / sd, with
/// mean and sd (zero replaced by 1) of the row's look-back values.
template <class T, class U> void normalized_rows(const VarView<T>& feat, const VarView<T>& targ, std::size_t n,
                                                 std::size_t nv, std::size_t lb, std::size_t pw, U* fout, U* tout,
                                                 U* mean, U* sd) {
    std::vector<U> tmp(lb);
    for (std::size_t w = 0; w < n; ++w)
        for (std::size_t v = 0; v < nv; ++v) {
            const std::size_t m = w * nv + v;
            U* f = fout + m * lb;
            for (std::size_t r = 0; r < lb; ++r) f[r] = static_cast<U>(feat.at(w, v, r));
            U mu, s;
            detail::row_stats(f, lb, tmp.data(), mu, s);
            for (std::size_t r = 0; r < lb; ++r) f[r] = (f[r] - mu) / s;
            U* t = tout + m * pw;
            for (std::size_t k = 0; k < pw; ++k) t[k] = (static_cast<U>(targ.at(w, v, k)) - mu) / s;
            mean[m] = mu;
            sd[m] = s;
        }
}

/// Differenced rows: fout (N*V, L-1) first differences x[r+1] - x[r], last (N*V)
/// the newest look-back value, targets y - last. Needs lb >= 1.
template <class T> void difference_rows(const VarView<T>& feat, const VarView<T>& targ, std::size_t n, std::size_t nv,
                                        std::size_t lb, std::size_t pw, T* fout, T* tout, T* last) {
    const std::size_t k = lb - 1;
    for (std::size_t w = 0; w < n; ++w)
        for (std::size_t v = 0; v < nv; ++v) {
            const std::size_t m = w * nv + v;
            T prev = feat.at(w, v, 0);
            T* f = fout + m * k;
            for (std::size_t r = 1; r < lb; ++r) {
                const T cur = feat.at(w, v, r);
                f[r - 1] = detail::sub(cur, prev);
                prev = cur;
            }
            last[m] = prev;
            T* t = tout + m * pw;
            for (std::size_t s = 0; s < pw; ++s) t[s] = detail::sub(targ.at(w, v, s), prev);
        }
}

/// Differenced and normalised rows: the differences d of the look-back scaled by
/// their own mean and sd, targets (y - last - mean) / sd. Differences and y - last
/// are taken in T (the table type), the scaling in U.
template <class T, class U> void difference_normalized_rows(const VarView<T>& feat, const VarView<T>& targ,
                                                            std::size_t n, std::size_t nv, std::size_t lb,
                                                            std::size_t pw, U* fout, U* tout, T* last, U* mean, U* sd) {
    const std::size_t k = lb - 1;
    std::vector<U> tmp(k);
    for (std::size_t w = 0; w < n; ++w)
        for (std::size_t v = 0; v < nv; ++v) {
            const std::size_t m = w * nv + v;
            T prev = feat.at(w, v, 0);
            U* f = fout + m * k;
            for (std::size_t r = 1; r < lb; ++r) {
                const T cur = feat.at(w, v, r);
                f[r - 1] = static_cast<U>(detail::sub(cur, prev));
                prev = cur;
            }
            U mu, s;
            detail::row_stats(f, k, tmp.data(), mu, s);
            for (std::size_t r = 0; r < k; ++r) f[r] = (f[r] - mu) / s;
            U* t = tout + m * pw;
            for (std::size_t j = 0; j < pw; ++j) t[j] = (static_cast<U>(detail::sub(targ.at(w, v, j), prev)) - mu) / s;
            last[m] = prev;
            mean[m] = mu;
            sd[m] = s;
        }
}

/// Normalises rows in place: rows (m, k) and targets (m, pw) with the mean and sd
/// of each row (zero sd replaced by 1), written to mean and sd.
template <class U>
void normalize_rows_inplace(U* rows, std::size_t m, std::size_t k, U* targ, std::size_t pw, U* mean, U* sd) {
    std::vector<U> tmp(k);
    for (std::size_t i = 0; i < m; ++i) {
        U* f = rows + i * k;
        U mu, s;
        detail::row_stats(f, k, tmp.data(), mu, s);
        for (std::size_t r = 0; r < k; ++r) f[r] = (f[r] - mu) / s;
        U* t = targ + i * pw;
        for (std::size_t j = 0; j < pw; ++j) t[j] = (t[j] - mu) / s;
        mean[i] = mu;
        sd[i] = s;
    }
}

/// Number of rows of y (ny rows) combined with per-row statistics (ns rows):
/// equal counts pair up, a single row on either side is repeated; 0 when the
/// two do not combine.
inline std::size_t broadcast_rows(std::size_t ny, std::size_t ns) {
    if (ny == ns) return ny;
    if (ny == 1) return ns;
    if (ns == 1) return ny;
    return 0;
}

/// out (rows, pw) = y * scale + shift, row by row (rows from broadcast_rows).
template <class U> void inverse_affine(const U* y, std::size_t ny, std::size_t pw, const U* scale, const U* shift,
                                       std::size_t ns, U* out) {
    const std::size_t rows = broadcast_rows(ny, ns);
    for (std::size_t i = 0; i < rows; ++i) {
        const U* yi = y + (ny == 1 ? 0 : i) * pw;
        const std::size_t si = ns == 1 ? 0 : i;
        for (std::size_t j = 0; j < pw; ++j) out[i * pw + j] = yi[j] * scale[si] + shift[si];
    }
}

/// out (rows, pw) = y + shift, row by row (rows from broadcast_rows).
template <class U>
void inverse_shift(const U* y, std::size_t ny, std::size_t pw, const U* shift, std::size_t ns, U* out) {
    const std::size_t rows = broadcast_rows(ny, ns);
    for (std::size_t i = 0; i < rows; ++i) {
        const U* yi = y + (ny == 1 ? 0 : i) * pw;
        const std::size_t si = ns == 1 ? 0 : i;
        for (std::size_t j = 0; j < pw; ++j) out[i * pw + j] = yi[j] + shift[si];
    }
}

}  // namespace velora::windows
