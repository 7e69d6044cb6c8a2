// Matrix profiles of a univariate series (self-join, z-normalised Euclidean distance).
//
// Conventions: a series T of n points and a window m give l = n - m + 1 subsequences;
// pairs with |i - j| <= ceil(m / 4) are trivial matches and never compared. The
// distance of two subsequences is sqrt(2 m (1 - rho)) with rho their Pearson
// correlation (clamped to 1, squared distances below 1e-14 taken as 0). A constant
// subsequence (max == min) has distance 0 to another constant one and sqrt(m) to any
// other. A subsequence without any admissible neighbour has distance +inf and index -1.
//
// All searches keep, per subsequence, the best correlation found so far and the
// neighbour it belongs to (`Best`); distances are derived once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velora::mprofile {

/// ceil(m / 4): half-width of the trivial-match zone around a subsequence.
std::size_t exclusion_zone(std::size_t m);

/// Per-subsequence statistics of T for window m, shared by every algorithm.
struct Series {
    std::size_t n = 0, m = 0, l = 0;
    std::vector<double> t;     // T minus its global mean (distances are shift invariant)
    std::vector<double> mu;    // mean of subsequence i
    std::vector<double> invn;  // 1 / ||T_i - mu_i||, 0 for a constant subsequence
    std::vector<double> df;    // df[i] = (t[i+m-1] - t[i-1]) / 2, df[0] = 0
    std::vector<double> dg;    // dg[i] = (t[i+m-1] - mu[i]) + (t[i-1] - mu[i-1]), dg[0] = 0
    std::vector<unsigned char> constant;
    std::vector<std::int64_t> constant_pos;  // ascending positions of constant subsequences
};

/// Statistics of T (n finite values, 1 <= m <= n).
Series prepare(const double* T, std::size_t n, std::size_t m);

/// Best correlation per subsequence and its neighbour (-inf / -1 when none seen yet).
struct Best {
    std::vector<double> rho;
    std::vector<std::int64_t> idx;
    explicit Best(std::size_t l = 0);
    /// Keeps the better of the two entries for every subsequence (higher rho, then lower index).
    void merge(const Best& other);
};

/// Centred covariance sum_k (T[i+k] - mu_i)(T[j+k] - mu_j), computed directly.
double covariance(const Series& s, std::size_t i, std::size_t j);

/// Pearson correlation of every subsequence with subsequence i (constants as above;
/// no exclusion applied): out[j] for j in [0, l).
void correlation_row(const Series& s, std::size_t i, double* out);

/// Exact profile: every diagonal, `threads` workers.
void stomp(const Series& s, unsigned threads, Best& best);

/// STAMP: full correlation rows of ceil(sampling * l) query rows drawn at random
/// (without replacement); each row updates its own entry and every column.
void stamp(const Series& s, double sampling, unsigned threads, std::uint64_t seed, Best& best);

/// SCRIMP++: PreSCRIMP (rows every floor(step_ratio * m) positions, in random order,
/// each extended along its best diagonal) then SCRIMP (whole diagonals in random
/// order). A positive `runtime` (seconds) stops the search when it runs out; with
/// runtime <= 0 every diagonal is visited and the result is exact.
void scrimp_pp(const Series& s, double step_ratio, double runtime, unsigned threads, std::uint64_t seed, Best& best);

/// Pairs that involve constant subsequences (correlation 1 or 0.5 by convention),
/// which the diagonal and row searches score as 0: applied once after a search.
void apply_constants(const Series& s, Best& best);

/// Distances and indices from correlations: P[i] = sqrt(2 m (1 - min(rho, 1))).
void to_distances(const Series& s, const Best& best, double* P, std::int64_t* I);

/// Up to k positions with the largest finite values of P, best first; a position
/// within `excl` of an already chosen one (|a - b| <= excl) is passed over.
std::vector<std::int64_t> discords(const double* P, std::size_t l, double excl, std::int64_t k);

/// Motif groups. Starting from the smallest finite profile value, each group opens
/// with (i, I[i]) and adds the subsequences whose distance to i is at most
/// radius * P[i] (closest first, at most n_neighbors of them when n_neighbors >= 0,
/// none within `excl` of a member); members and their zones are not used again.
struct Motifs {
    std::vector<std::vector<std::int64_t>> groups;
    std::vector<double> distances;
};
Motifs motifs(const Series& s, const double* P, const std::int64_t* I, std::int64_t max_motifs, double radius,
              std::int64_t n_neighbors, std::int64_t excl);

/// FLUSS corrected arc curve of a profile index (l entries; entries outside [0, l)
/// draw no arc): min(arcs over i / ideal arcs, 1); with m > 0 the first and last
/// 5 m entries are 1.
void fluss(const std::int64_t* I, std::size_t l, std::int64_t m, double* cac);

}  // namespace velora::mprofile
