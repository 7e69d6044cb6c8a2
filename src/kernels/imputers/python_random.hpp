// The draws of CPython's `random` module, made in C++ from its generator state:
// MT19937 words, getrandbits, _randbelow and Random.sample over range(n). Used
// where a fold needs the very cells `random.sample` would pick, at a fraction of
// the per-draw interpreter cost.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velora::imputers {

/// The state random.getstate() exposes: 624 words and the position of the next word.
struct MersenneState {
    std::uint32_t mt[624];
    int index;
};

/// The next 32-bit output (CPython's genrand_uint32).
std::uint32_t genrand_uint32(MersenneState& s);

/// random.getrandbits(k) for 0 <= k <= 64.
std::uint64_t getrandbits(MersenneState& s, unsigned k);

/// random._randbelow(n) (the getrandbits form) for 0 < n < 2**64.
std::uint64_t randbelow(MersenneState& s, std::uint64_t n);

/// random.sample(range(n), k) into out[0..k): the pool method when an n-list is
/// smaller than a k-set, the rejection method otherwise. Requires k <= n.
void sample_range(MersenneState& s, std::uint64_t n, std::uint64_t k, std::int64_t* out);

/// n doubles in [0, 1) as random.random() and numpy's legacy random_sample make them, two
/// words each: (a >> 5) * 2^26 + (b >> 6), divided by 2^53.
void fill_res53(MersenneState& s, double* out, std::size_t n);

/// Seeds like numpy's / the C reference init_genrand (used by the tests).
void init_genrand(MersenneState& s, std::uint32_t seed);

}  // namespace velora::imputers
