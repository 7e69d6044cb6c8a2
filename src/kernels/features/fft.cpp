/*
 * Computes discrete Fourier transforms of any length, and from them a real-input spectrum and a
 * DCT-II. Power-of-two lengths use radix-2 butterflies, with the bit-reversal swaps first for
 * arrays up to kCacheBlock and last for longer ones. Other lengths take a direct sum up to 16 and
 * a convolution made of power-of-two transforms above that. Results carry no 1/n factor, so a
 * forward pass followed by a positive-exponent pass returns n times the input. Tables are cached
 * per thread under (n, sign), so threads share no mutable state.
 */
#include "kernels/features/fft.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

namespace velora::features {

namespace {
constexpr double kPi = 3.14159265358979323846;

bool is_pow2(std::size_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

// Plain complex product: the library operator also repairs inf/NaN operands,
// which costs a call per product in the inner loops.
inline cplx cmul(const cplx& a, const cplx& b) {
    return cplx(a.real() * b.real() - a.imag() * b.imag(), a.real() * b.imag() + a.imag() * b.real());
}
}  // namespace

namespace {

// w^T with w = exp(sign 2 pi i / n), T < n / 2: a two-level table (coarse * fine)
// keeps the memory at O(sqrt n) for large grids.
class Twiddles {
  public:
    Twiddles(std::size_t n, int sign) {
        const std::size_t half_n = std::max<std::size_t>(n / 2, 1);
        unsigned bits = 0;
        while ((std::size_t(1) << bits) < half_n) ++bits;
        // Up to 65536 factors fit one table. Beyond that the index bits are split: n = 2^20 needs
        // 2^19 factors, so 19 bits give fine_bits_ = 10, with 1024 fine and 512 coarse entries
        // instead of 524288.
        fine_bits_ = half_n <= (std::size_t(1) << 16) ? bits : (bits + 1) / 2;
        const std::size_t fine_n = std::size_t(1) << fine_bits_;
        mask_ = fine_n - 1;
        const std::size_t coarse_n = (half_n + fine_n - 1) / fine_n;
        const double base = sign * 2.0 * kPi / static_cast<double>(n);
        fine_.resize(fine_n);
        coarse_.resize(coarse_n);
        for (std::size_t k = 0; k < fine_n; ++k)
            fine_[k] = cplx(std::cos(base * static_cast<double>(k)), std::sin(base * static_cast<double>(k)));
        for (std::size_t k = 0; k < coarse_n; ++k) {
            const double ang = base * static_cast<double>(k * fine_n);
            coarse_[k] = cplx(std::cos(ang), std::sin(ang));
        }
        one_level_ = coarse_n <= 1;
    }
    cplx operator()(std::size_t T) const {
        // The exponent is split into a high and a low part whose powers multiply: with 1024 fine
        // entries, T = 3000 reads coarse_[2] and fine_[952].
        return one_level_ ? fine_[T] : cmul(coarse_[T >> fine_bits_], fine_[T & mask_]);
    }

  private:
    std::vector<cplx> fine_, coarse_;
    unsigned fine_bits_ = 0;
    std::size_t mask_ = 0;
    bool one_level_ = true;
};

unsigned log2_exact(std::size_t n) {
    unsigned b = 0;
    while ((std::size_t(1) << b) < n) ++b;
    return b;
}

// Iterative decimation in time: bit-reversed input, natural output. Used for
// sizes that fit in cache.
void fft_dit(cplx* a, std::size_t n, int sign) {
    // j counts upwards with the carry running from the top bit down, which makes it the bit
    // reversal of i: for n = 8 it goes 0, 4, 2, 6, 1, 5, 3, 7. The test i < j swaps each pair
    // once; without it the second visit would undo the first.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    // Twiddles of every stage, concatenated (len/2 values for len = 2, 4, ..., n);
    // small transforms repeat with the same sizes, so the tables are kept per thread.
    thread_local std::map<std::pair<std::size_t, int>, std::vector<cplx>> cache;
    auto it = cache.find({n, sign});
    if (it == cache.end()) {
        // Bounds the memory of a thread that meets many lengths. Clearing must come before
        // emplace, so that the iterator used below refers to a live entry.
        if (cache.size() > 64) cache.clear();
        const Twiddles tw(n, sign);
        std::vector<cplx> table;
        table.reserve(n);
        // Stage len needs w^(k n / len). For n = 8 the table holds 1, then 1, w^2, then 1, w, w^2,
        // w^3: n - 1 values in the order in which the stages consume them.
        for (std::size_t len = 2; len <= n; len <<= 1)
            for (std::size_t k = 0; k < len / 2; ++k) table.push_back(tw(k * (n / len)));
        it = cache.emplace(std::make_pair(n, sign), std::move(table)).first;
    }
    const cplx* stage = it->second.data();
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t half = len >> 1;
        for (std::size_t i = 0; i < n; i += len) {
            cplx* lo = a + i;
            cplx* hi = a + i + half;
            for (std::size_t k = 0; k < half; ++k) {
                const cplx t = cmul(hi[k], stage[k]);
                hi[k] = lo[k] - t;
                lo[k] += t;
            }
        }
        stage += half;
    }
}

constexpr std::size_t kCacheBlock = std::size_t(1) << 14;  // 256 KiB of complex values
}  // namespace

std::size_t bit_reverse(std::size_t k, unsigned bits) {
    std::size_t r = 0;
    for (unsigned b = 0; b < bits; ++b, k >>= 1) r = (r << 1) | (k & 1);
    return r;
}

void fft_pow2_bitrev(cplx* a, std::size_t n, int sign) {
    if (n < 2) return;
    const Twiddles tw(n, sign);
    const std::size_t B = std::min(n, kCacheBlock);
    // Decimation in frequency. Stages longer than a cache block sweep the array...
    for (std::size_t len = n; len > B; len >>= 1) {
        // half * stride equals n / 2, so k * stride stays inside the range that tw covers.
        const std::size_t half = len >> 1, stride = n / len;
        for (std::size_t i = 0; i < n; i += len) {
            cplx* lo = a + i;
            cplx* hi = a + i + half;
            for (std::size_t k = 0; k < half; ++k) {
                const cplx u = lo[k], v = hi[k];
                lo[k] = u + v;
                // The factor is applied after the subtraction, the mirror image of fft_dit. This
                // order takes natural input and leaves the output bit-reversed.
                hi[k] = cmul(u - v, tw(k * stride));
            }
        }
    }
    // ...the rest run block by block while the block stays in cache.
    std::vector<cplx> table;
    std::vector<std::size_t> offset(log2_exact(B) + 1, 0);
    for (std::size_t len = B, s = 0; len >= 2; len >>= 1, ++s) {
        offset[s] = table.size();
        for (std::size_t k = 0; k < len / 2; ++k) table.push_back(tw(k * (n / len)));
    }
    // After the long stages each block of B values is an independent transform, so its remaining
    // stages can finish before the next block is loaded. The blocks share one set of factors,
    // found per stage through offset.
    for (std::size_t blk = 0; blk < n; blk += B) {
        for (std::size_t len = B, s = 0; len >= 2; len >>= 1, ++s) {
            const std::size_t half = len >> 1;
            const cplx* t = table.data() + offset[s];
            for (std::size_t i = blk; i < blk + B; i += len) {
                cplx* lo = a + i;
                cplx* hi = a + i + half;
                for (std::size_t k = 0; k < half; ++k) {
                    const cplx u = lo[k], v = hi[k];
                    lo[k] = u + v;
                    hi[k] = cmul(u - v, t[k]);
                }
            }
        }
    }
}

void fft_pow2_inplace(cplx* a, std::size_t n, int sign) {
    if (n < 2) return;
    if (n <= kCacheBlock) {
        fft_dit(a, n, sign);
        return;
    }
    fft_pow2_bitrev(a, n, sign);
    for (std::size_t i = 1, j = 0; i < n; ++i) {  // j = bit_reverse(i), kept incrementally
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
}

void dft(const cplx* in, std::size_t n, cplx* out, int sign) {
    if (n == 0) return;
    if (is_pow2(n)) {
        for (std::size_t i = 0; i < n; ++i) out[i] = in[i];
        fft_pow2_inplace(out, n, sign);
        return;
    }
    if (n <= 16) {  // direct sums are cheaper than a chirp-z of this size
        // Only eleven lengths from 3 to 15 get here, so this cache stays small without being
        // cleared.
        thread_local std::map<std::pair<std::size_t, int>, std::vector<cplx>> roots;
        auto it = roots.find({n, sign});
        if (it == roots.end()) {
            std::vector<cplx> r(n);
            for (std::size_t j = 0; j < n; ++j) {
                const double ang = sign * 2.0 * kPi * static_cast<double>(j) / static_cast<double>(n);
                r[j] = cplx(std::cos(ang), std::sin(ang));
            }
            it = roots.emplace(std::make_pair(n, sign), std::move(r)).first;
        }
        const cplx* w = it->second.data();
        for (std::size_t k = 0; k < n; ++k) {
            cplx s = 0.0;
            // w^n = 1, so reducing k * c modulo n picks the same root and stays inside the table:
            // n = 5, k = 3, c = 4 uses w[2]. out must not overlap in on this path, because out[k]
            // is written while later sums still read in.
            for (std::size_t c = 0; c < n; ++c) s += cmul(in[c], w[(k * c) % n]);
            out[k] = s;
        }
        return;
    }
    // Bluestein: kc = (k^2 + c^2 - (k-c)^2) / 2 turns the DFT into a convolution.
    // The chirp and the transformed kernel depend on (n, sign) only: kept per thread.
    struct Plan {
        std::size_t m;
        std::vector<cplx> chirp, bhat;
    };
    thread_local std::map<std::pair<std::size_t, int>, Plan> plans;
    auto it = plans.find({n, sign});
    if (it == plans.end()) {
        if (plans.size() > 64) plans.clear();
        Plan p;
        // The lags k - c take 2n - 1 different values. A shorter circular convolution would fold
        // wanted terms onto each other; n = 100 needs 199 and gets 256.
        p.m = 1;
        while (p.m < 2 * n - 1) p.m <<= 1;
        p.chirp.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t k2 = (k * k) % (2 * n);  // exact angle reduction
            const double ang = sign * kPi * static_cast<double>(k2) / static_cast<double>(n);
            p.chirp[k] = cplx(std::cos(ang), std::sin(ang));
        }
        p.bhat.assign(p.m, 0.0);
        p.bhat[0] = std::conj(p.chirp[0]);
        // The kernel is even in the lag, so each value is stored at k and again at m - k, where
        // the circular convolution looks for lag -k.
        for (std::size_t k = 1; k < n; ++k) p.bhat[k] = p.bhat[p.m - k] = std::conj(p.chirp[k]);
        // Kernel and data use the same -1 and +1 passes whatever `sign` is; the requested sign
        // enters through the chirp alone.
        fft_pow2_inplace(p.bhat.data(), p.m, -1);
        it = plans.emplace(std::make_pair(n, sign), std::move(p)).first;
    }
    const Plan& p = it->second;
    std::vector<cplx> a(p.m, 0.0);
    for (std::size_t k = 0; k < n; ++k) a[k] = cmul(in[k], p.chirp[k]);
    fft_pow2_inplace(a.data(), p.m, -1);
    for (std::size_t k = 0; k < p.m; ++k) a[k] = cmul(a[k], p.bhat[k]);
    fft_pow2_inplace(a.data(), p.m, +1);
    const double inv = 1.0 / static_cast<double>(p.m);
    for (std::size_t k = 0; k < n; ++k) out[k] = cmul(a[k] * inv, p.chirp[k]);
}

void rfft(const double* x, std::size_t n, std::vector<cplx>& out) {
    out.assign(n / 2 + 1, 0.0);
    if (n == 0) return;
    std::vector<cplx> in(x, x + n), full(n);
    dft(in.data(), n, full.data(), -1);
    // For real input the dropped upper half holds the conjugates of the lower half.
    for (std::size_t k = 0; k <= n / 2; ++k) out[k] = full[k];
}

void dct2(const double* x, std::size_t n, double* y) {
    if (n == 0) return;
    // Makhoul's reordering: v = even samples ascending, odd samples descending.
    std::vector<cplx> v(n), V(n);
    // For n = 5 the new order is x0, x2, x4, x3, x1.
    for (std::size_t j = 0; 2 * j < n; ++j) v[j] = x[2 * j];
    for (std::size_t j = 0; 2 * j + 1 < n; ++j) v[n - 1 - j] = x[2 * j + 1];
    dft(v.data(), n, V.data(), -1);
    for (std::size_t k = 0; k < n; ++k) {
        // This turn by -pi k / (2n) aligns the phases with cos(pi k (2j + 1) / (2n)), so the real
        // part is the cosine sum.
        const double ang = -kPi * static_cast<double>(k) / (2.0 * static_cast<double>(n));
        y[k] = 2.0 * (V[k] * cplx(std::cos(ang), std::sin(ang))).real();
    }
}

}  // namespace velora::features
