/*
 * Reproduces CPython's random draws from a given MT19937 state. Each draw takes tempered 32-bit
 * words from genrand_uint32, which refills the 624-word block once it is used up; getrandbits cuts
 * words to size, randbelow rejects values out of range, and sample_range builds on randbelow. All
 * of them advance the same state, so the number and order of words taken must stay as they are, or
 * later draws would differ.
 */
#include "kernels/imputers/python_random.hpp"

#include <cmath>
#include <numeric>
#include <unordered_set>
#include <vector>

namespace velora::imputers {

namespace {
constexpr int N = 624, M = 397;
constexpr std::uint32_t MATRIX_A = 0x9908b0dfU, UPPER_MASK = 0x80000000U, LOWER_MASK = 0x7fffffffU;

// Position of the highest set bit, counted from 1: 5 gives 3, 8 gives 4, 0 gives 0.
unsigned bit_length(std::uint64_t n) {
    unsigned b = 0;
    while (n) {
        ++b;
        n >>= 1;
    }
    return b;
}
}  // namespace

void init_genrand(MersenneState& s, std::uint32_t seed) {
    s.mt[0] = seed;
    for (int i = 1; i < N; ++i)
        s.mt[i] = 1812433253U * (s.mt[i - 1] ^ (s.mt[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
    // An index of N marks the block as used up, so the first draw refills it before reading a
    // word.
    s.index = N;
}

std::uint32_t genrand_uint32(MersenneState& s) {
    static const std::uint32_t mag01[2] = {0x0U, MATRIX_A};
    std::uint32_t* mt = s.mt;
    std::uint32_t y;
    if (s.index >= N) {
        int kk;
        // The refill works in place and is split where kk + M would run past the block. The second
        // loop and the last word read entries already renewed in this pass, so the order of the
        // steps matters.
        for (kk = 0; kk < N - M; kk++) {
            y = (mt[kk] & UPPER_MASK) | (mt[kk + 1] & LOWER_MASK);
            mt[kk] = mt[kk + M] ^ (y >> 1) ^ mag01[y & 0x1U];
        }
        for (; kk < N - 1; kk++) {
            y = (mt[kk] & UPPER_MASK) | (mt[kk + 1] & LOWER_MASK);
            mt[kk] = mt[kk + (M - N)] ^ (y >> 1) ^ mag01[y & 0x1U];
        }
        y = (mt[N - 1] & UPPER_MASK) | (mt[0] & LOWER_MASK);
        mt[N - 1] = mt[M - 1] ^ (y >> 1) ^ mag01[y & 0x1U];
        s.index = 0;
    }
    y = mt[s.index++];
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680U;
    y ^= (y << 15) & 0xefc60000U;
    y ^= (y >> 18);
    return y;
}

void fill_res53(MersenneState& s, double* out, std::size_t n) {
    // Whole tempered blocks at a time: the generator's refill is the same as genrand_uint32's.
    for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t a, b;
        // Fast path when two words are left in the block. At index 623 only one is, so
        // genrand_uint32 takes it for a and refills before giving b.
        if (s.index + 2 <= N) {
            std::uint32_t w[2];
            for (int k = 0; k < 2; ++k) {
                std::uint32_t y = s.mt[s.index++];
                y ^= (y >> 11);
                y ^= (y << 7) & 0x9d2c5680U;
                y ^= (y << 15) & 0xefc60000U;
                y ^= (y >> 18);
                w[k] = y;
            }
            a = w[0] >> 5;
            b = w[1] >> 6;
        } else {
            a = genrand_uint32(s) >> 5;
            b = genrand_uint32(s) >> 6;
        }
        // a has 27 bits and b 26, so a * 2^26 + b is a 53-bit integer that a double holds exactly,
        // and the quotient stays below 1.
        out[i] = (a * 67108864.0 + b) / 9007199254740992.0;
    }
}

std::uint64_t getrandbits(MersenneState& s, unsigned k) {
    if (k == 0) return 0;
    // The top k bits are kept: k = 3 shifts by 29.
    if (k <= 32) return genrand_uint32(s) >> (32 - k);
    // Little-endian words, the last one cut to the bits left.
    std::uint64_t low = genrand_uint32(s);
    std::uint64_t high = genrand_uint32(s);
    if (k < 64) high >>= (64 - k);
    return low | (high << 32);
}

std::uint64_t randbelow(MersenneState& s, std::uint64_t n) {
    // For n = 5, k is 3 and draws of 5, 6 or 7 are thrown away. For n = 8, k is 4, not 3; using
    // the bit length of n - 1 would take other bits from the stream.
    const unsigned k = bit_length(n);
    std::uint64_t r = getrandbits(s, k);
    while (r >= n) r = getrandbits(s, k);
    return r;
}

void sample_range(MersenneState& s, std::uint64_t n, std::uint64_t k, std::int64_t* out) {
    // setsize: the size of a small set minus that of an empty list, grown to the
    // table size of a k-set, exactly as the interpreter computes it.
    double setsize = 21;
    // For k = 10, log4(30) is about 2.45, rounded up to 3, so setsize is 21 + 64 = 85 and ranges
    // up to n = 85 use the pool. The branch decides which words are consumed, so the threshold
    // must match.
    if (k > 5) setsize += std::pow(4.0, std::ceil(std::log(static_cast<double>(k * 3)) / std::log(4.0)));
    if (static_cast<double>(n) <= setsize) {
        std::vector<std::int64_t> pool(n);
        std::iota(pool.begin(), pool.end(), std::int64_t{0});
        for (std::uint64_t i = 0; i < k; ++i) {
            const std::uint64_t j = randbelow(s, n - i);
            out[i] = pool[j];
            // The last live entry moves into the drawn slot, so the first n - i - 1 entries are
            // again the values not yet picked.
            pool[j] = pool[n - i - 1];
        }
        return;
    }
    std::unordered_set<std::uint64_t> selected;
    selected.reserve(static_cast<std::size_t>(k) * 2);
    for (std::uint64_t i = 0; i < k; ++i) {
        std::uint64_t j = randbelow(s, n);
        while (selected.count(j)) j = randbelow(s, n);
        selected.insert(j);
        out[i] = static_cast<std::int64_t>(j);
    }
}

}  // namespace velora::imputers
