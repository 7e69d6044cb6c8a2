#pragma once
// Discrete Fourier transforms used by the window features and the fast
// Lomb-Scargle periodogram.
#include <complex>
#include <cstddef>
#include <vector>

namespace velora::features {

using cplx = std::complex<double>;

/// In-place radix-2 transform of a power-of-two length n.
/// sign = -1: X[k] = sum_c x[c] exp(-2 pi i k c / n) (forward);
/// sign = +1: the unnormalised inverse (positive exponent).
void fft_pow2_inplace(cplx* a, std::size_t n, int sign);

/// Same transform leaving the result in bit-reversed order: X[k] is found at
/// a[bit_reverse(k, log2 n)]. Saves the permutation pass on large grids.
void fft_pow2_bitrev(cplx* a, std::size_t n, int sign);

/// k with its low `bits` bits in reverse order.
std::size_t bit_reverse(std::size_t k, unsigned bits);

/// Transform of any length (Bluestein's chirp-z for lengths that are not
/// powers of two). Same sign convention as fft_pow2_inplace.
void dft(const cplx* in, std::size_t n, cplx* out, int sign);

/// One-sided spectrum of a real sequence: out[k] for k = 0 .. n/2
/// (numpy.fft.rfft). out is resized to n/2 + 1.
void rfft(const double* x, std::size_t n, std::vector<cplx>& out);

/// DCT-II without normalisation: y[k] = 2 sum_j x[j] cos(pi k (2j+1) / (2n)).
void dct2(const double* x, std::size_t n, double* y);

}  // namespace velora::features
