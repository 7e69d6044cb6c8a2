#include "kernels/features/fft.hpp"

#include <cmath>

namespace velora::features {

namespace {
constexpr double kPi = 3.14159265358979323846;

bool is_pow2(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }
}  // namespace

void fft_pow2_inplace(cplx* a, std::size_t n, int sign) {
  if (n < 2) return;
  // bit-reversal permutation
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  // Twiddle w^T for T = k * stride: a full table for small sizes, a two-level
  // table (coarse * fine, O(sqrt n) memory) for large grids.
  const std::size_t half_n = n / 2;
  unsigned bits = 0;
  while ((std::size_t(1) << bits) < half_n) ++bits;
  const unsigned fine_bits = half_n <= (std::size_t(1) << 16) ? bits : (bits + 1) / 2;
  const std::size_t fine_n = std::size_t(1) << fine_bits, fine_mask = fine_n - 1;
  const std::size_t coarse_n = (half_n + fine_n - 1) / fine_n;
  std::vector<cplx> fine(fine_n), coarse(coarse_n);
  const double base = sign * 2.0 * kPi / static_cast<double>(n);
  for (std::size_t k = 0; k < fine_n; ++k)
    fine[k] = cplx(std::cos(base * static_cast<double>(k)), std::sin(base * static_cast<double>(k)));
  for (std::size_t k = 0; k < coarse_n; ++k) {
    const double ang = base * static_cast<double>(k * fine_n);
    coarse[k] = cplx(std::cos(ang), std::sin(ang));
  }
  const bool one_level = coarse_n <= 1;
  std::vector<cplx> stage;
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::size_t half = len >> 1;
    const std::size_t stride = n / len;
    if (half <= (std::size_t(1) << 16)) {
      stage.resize(half);
      for (std::size_t k = 0; k < half; ++k) {
        const std::size_t T = k * stride;
        stage[k] = one_level ? fine[T] : coarse[T >> fine_bits] * fine[T & fine_mask];
      }
      for (std::size_t i = 0; i < n; i += len) {
        cplx* lo = a + i;
        cplx* hi = a + i + half;
        for (std::size_t k = 0; k < half; ++k) {
          const cplx t = hi[k] * stage[k];
          hi[k] = lo[k] - t;
          lo[k] += t;
        }
      }
    } else {
      // large stages: few blocks, twiddles formed on the fly
      for (std::size_t i = 0; i < n; i += len) {
        cplx* lo = a + i;
        cplx* hi = a + i + half;
        for (std::size_t k = 0; k < half; ++k) {
          const std::size_t T = k * stride;
          const cplx t = hi[k] * (coarse[T >> fine_bits] * fine[T & fine_mask]);
          hi[k] = lo[k] - t;
          lo[k] += t;
        }
      }
    }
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
    for (std::size_t k = 0; k < n; ++k) {
      cplx s = 0.0;
      for (std::size_t c = 0; c < n; ++c) {
        const double ang = sign * 2.0 * kPi * static_cast<double>((k * c) % n) / static_cast<double>(n);
        s += in[c] * cplx(std::cos(ang), std::sin(ang));
      }
      out[k] = s;
    }
    return;
  }
  // Bluestein: kc = (k^2 + c^2 - (k-c)^2) / 2 turns the DFT into a convolution.
  std::size_t m = 1;
  while (m < 2 * n - 1) m <<= 1;
  std::vector<cplx> chirp(n), a(m, 0.0), b(m, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t k2 = (k * k) % (2 * n);  // exact angle reduction
    const double ang = sign * kPi * static_cast<double>(k2) / static_cast<double>(n);
    chirp[k] = cplx(std::cos(ang), std::sin(ang));
  }
  for (std::size_t k = 0; k < n; ++k) a[k] = in[k] * chirp[k];
  b[0] = std::conj(chirp[0]);
  for (std::size_t k = 1; k < n; ++k) b[k] = b[m - k] = std::conj(chirp[k]);
  fft_pow2_inplace(a.data(), m, -1);
  fft_pow2_inplace(b.data(), m, -1);
  for (std::size_t k = 0; k < m; ++k) a[k] *= b[k];
  fft_pow2_inplace(a.data(), m, +1);
  const double inv = 1.0 / static_cast<double>(m);
  for (std::size_t k = 0; k < n; ++k) out[k] = a[k] * inv * chirp[k];
}

void rfft(const double* x, std::size_t n, std::vector<cplx>& out) {
  out.assign(n / 2 + 1, 0.0);
  if (n == 0) return;
  std::vector<cplx> in(x, x + n), full(n);
  dft(in.data(), n, full.data(), -1);
  for (std::size_t k = 0; k <= n / 2; ++k) out[k] = full[k];
}

void dct2(const double* x, std::size_t n, double* y) {
  if (n == 0) return;
  // Makhoul's reordering: v = even samples ascending, odd samples descending.
  std::vector<cplx> v(n), V(n);
  for (std::size_t j = 0; 2 * j < n; ++j) v[j] = x[2 * j];
  for (std::size_t j = 0; 2 * j + 1 < n; ++j) v[n - 1 - j] = x[2 * j + 1];
  dft(v.data(), n, V.data(), -1);
  for (std::size_t k = 0; k < n; ++k) {
    const double ang = -kPi * static_cast<double>(k) / (2.0 * static_cast<double>(n));
    y[k] = 2.0 * (V[k] * cplx(std::cos(ang), std::sin(ang))).real();
  }
}

}  // namespace velora::features
