// Matrix-profile kernels against a naive all-pairs reference.
#include "kernels/mprofile/matrix_profile.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace velora::mprofile;

namespace {

/// z-normalised distance of subsequences i and j by definition (constants by convention).
double naive_distance(const std::vector<double>& T, std::size_t m, std::size_t i, std::size_t j) {
    auto stats = [&](std::size_t p, double& mu, double& sd, bool& flat) {
        mu = 0;
        flat = true;
        for (std::size_t k = 0; k < m; ++k) {
            mu += T[p + k];
            // Flatness is tested by exact equality with the first value rather than by a small
            // deviation, so rounding in the mean cannot hide a constant window.
            flat = flat && T[p + k] == T[p];
        }
        mu /= (double)m;
        sd = 0;
        for (std::size_t k = 0; k < m; ++k) sd += (T[p + k] - mu) * (T[p + k] - mu);
        sd = std::sqrt(sd / (double)m);
    };
    double mi, si, mj, sj;
    bool ci, cj;
    stats(i, mi, si, ci);
    stats(j, mj, sj, cj);
    // Both flat cases return before the division below, where a deviation of zero would give NaN
    // or infinity.
    if (ci && cj) return 0.0;
    if (ci || cj) return std::sqrt((double)m);
    double d = 0;
    for (std::size_t k = 0; k < m; ++k) {
        double a = (T[i + k] - mi) / si, b = (T[j + k] - mj) / sj;
        d += (a - b) * (a - b);
    }
    return std::sqrt(d);
}

// P[i] is the distance from subsequence i to its nearest neighbour and I[i] the neighbour's start.
// Infinity with -1 means that no neighbour was found.
struct Profile {
    std::vector<double> P;
    std::vector<std::int64_t> I;
};

Profile naive(const std::vector<double>& T, std::size_t m) {
    // Needs m to be no longer than the series, otherwise the unsigned count l wraps.
    std::size_t l = T.size() - m + 1, excl = exclusion_zone(m);
    Profile r{std::vector<double>(l, std::numeric_limits<double>::infinity()), std::vector<std::int64_t>(l, -1)};
    for (std::size_t i = 0; i < l; ++i)
        for (std::size_t j = 0; j < l; ++j) {
            // The larger index comes first in the subtraction because the difference is unsigned.
            // The zone includes its border and the subsequence itself.
            if ((i > j ? i - j : j - i) <= excl) continue;
            double d = naive_distance(T, m, i, j);
            if (d < r.P[i]) {
                r.P[i] = d;
                r.I[i] = (std::int64_t)j;
            }
        }
    return r;
}

// Runs one algorithm through the whole path: prepare the series, collect the best matches in b,
// then turn them into distances and indices. Algorithm 0 is STOMP and ignores arg, 1 is STAMP, and
// any other number is SCRIMP++. The seed is fixed at 7.
Profile run(const std::vector<double>& T, std::size_t m, int algo, unsigned threads, double arg = 0.25) {
    Series s = prepare(T.data(), T.size(), m);
    Best b(s.l);
    if (algo == 0)
        stomp(s, threads, b);
    else if (algo == 1)
        stamp(s, arg, threads, 7, b);
    else
        scrimp_pp(s, arg, -1, threads, 7, b);
    Profile p{std::vector<double>(s.l), std::vector<std::int64_t>(s.l)};
    to_distances(s, b, p.P.data(), p.I.data());
    return p;
}

std::vector<double> random_walk(std::size_t n, unsigned seed, double offset = 0) {
    std::mt19937_64 g(seed);
    std::normal_distribution<double> z;
    std::vector<double> T(n);
    double x = offset;
    for (auto& v : T) v = (x += z(g));
    return T;
}

/// Every entry equals the reference distance and names a neighbour at that distance.
void expect_profile(const std::vector<double>& T, std::size_t m, const Profile& got, const Profile& want) {
    ASSERT_EQ(got.P.size(), want.P.size());
    for (std::size_t i = 0; i < got.P.size(); ++i) {
        // Infinite entries are handled apart, since the difference of two infinities is NaN and
        // would fail the tolerance check.
        if (std::isinf(want.P[i])) {
            EXPECT_TRUE(std::isinf(got.P[i]));
            EXPECT_EQ(got.I[i], -1);
            continue;
        }
        EXPECT_NEAR(got.P[i], want.P[i], 1e-6) << "entry " << i;
        // A -1 has to stop here, because the cast below would turn it into a huge start index.
        ASSERT_GE(got.I[i], 0);
        // The neighbour is checked by its distance, not against want.I, as two algorithms may
        // settle on different neighbours that are equally near.
        EXPECT_NEAR(naive_distance(T, m, i, (std::size_t)got.I[i]), got.P[i], 1e-6) << "entry " << i;
    }
}

}  // namespace

TEST(MatrixProfile, CovarianceRecurrenceMatchesDirectSums) {
    auto T = random_walk(300, 1, 1000.0);
    Series s = prepare(T.data(), T.size(), 17);
    for (std::size_t k : {5u, 40u, 200u}) {
        double cov = covariance(s, 0, k);
        for (std::size_t i = 1; i + k < s.l; ++i) {
            // Moves one step down diagonal k, from the pair (i-1, i-1+k) to (i, i+k), reusing the
            // running value. Any drift therefore adds up along the diagonal, which is what the
            // comparison with a direct sum checks.
            cov += s.df[i] * s.dg[i + k] + s.df[i + k] * s.dg[i];
            // The tolerance grows with the covariance, so large values are held to a relative
            // error.
            ASSERT_NEAR(cov, covariance(s, i, i + k), 1e-7 * (1 + std::fabs(cov)));
        }
    }
}

TEST(MatrixProfile, StompMatchesNaiveOnRandomWalks) {
    for (std::size_t m : {3u, 8u, 25u}) {
        auto T = random_walk(400, (unsigned)m, 500.0);
        Profile want = naive(T, m);
        for (unsigned threads : {1u, 3u}) expect_profile(T, m, run(T, m, 0, threads), want);
    }
}

TEST(MatrixProfile, ConstantSegmentsFollowTheConvention) {
    auto T = random_walk(360, 9);
    // For m = 4 the windows starting at 60 to 106 are constant. Together with the second stretch
    // they give pairs of flat windows far apart, whose distance is 0 although their levels differ.
    for (std::size_t k = 60; k < 110; ++k) T[k] = 2.5;    // a flat stretch: many constant subsequences
    for (std::size_t k = 250; k < 270; ++k) T[k] = -1.0;  // a second one, far away
    for (std::size_t m : {4u, 12u}) {
        Profile want = naive(T, m);
        for (int algo : {0, 2}) expect_profile(T, m, run(T, m, algo, 2), want);
        // STAMP gets 1.0 in place of the default 0.25, because a partial run need not reach the
        // exact profile.
        expect_profile(T, m, run(T, m, 1, 2, 1.0), want);
    }
    // one flat stretch only: its subsequences are sqrt(m) from everything else
    std::vector<double> U(100, 0.0);
    for (std::size_t k = 0; k < 30; ++k) U[k] = std::sin(0.7 * k);
    expect_profile(U, 10, run(U, 10, 0, 1), naive(U, 10));
}

TEST(MatrixProfile, ScrimpAndStampAgreeWithStomp) {
    auto T = random_walk(700, 4, -250.0);
    const std::size_t m = 30;
    // STOMP, compared with the naive loop in an earlier test, stands in as the reference here.
    Profile exact = run(T, m, 0, 2);
    expect_profile(T, m, run(T, m, 2, 2, 0.25), exact);
    expect_profile(T, m, run(T, m, 1, 3, 1.0), exact);
    // a partial STAMP gives true neighbour distances, never below the exact profile
    Profile part = run(T, m, 1, 2, 0.2);
    for (std::size_t i = 0; i < part.P.size(); ++i) {
        ASSERT_GE(part.I[i], 0);
        // A partial search has seen fewer pairs, so its minimum can be too large but not too
        // small, apart from rounding.
        EXPECT_GE(part.P[i], exact.P[i] - 1e-9);
        EXPECT_NEAR(naive_distance(T, m, i, (std::size_t)part.I[i]), part.P[i], 1e-6);
    }
}

TEST(MatrixProfile, WindowAsLongAsTheSeriesHasNoNeighbour) {
    auto T = random_walk(20, 2);
    Profile p = run(T, 20, 0, 1);
    ASSERT_EQ(p.P.size(), 1u);
    EXPECT_TRUE(std::isinf(p.P[0]));
    EXPECT_EQ(p.I[0], -1);
    // 20 - 18 + 1 = 3 subsequences, whose starts differ by at most 2.
    Profile q = run(T, 18, 0, 4);  // three subsequences, all within one another's zone
    for (auto v : q.P) EXPECT_TRUE(std::isinf(v));
}

TEST(MatrixProfile, DiscordsAreSpacedAndOrdered) {
    std::vector<double> P{1, 5, 4.9, 0.5, std::numeric_limits<double>::infinity(), 3, 2, 4};
    // With a zone of 1, the 5 at index 1 rules out 4.9 at index 2; then come 4 at index 7 and 3 at
    // index 5. The infinite entry is passed over.
    EXPECT_EQ(discords(P.data(), P.size(), 1, 3), (std::vector<std::int64_t>{1, 7, 5}));
    // With a zone of 0 the direct neighbour 4.9 is allowed and comes second.
    EXPECT_EQ(discords(P.data(), P.size(), 0, 2), (std::vector<std::int64_t>{1, 2}));
    EXPECT_TRUE(discords(P.data(), P.size(), 0, 0).empty());
    // A zone of 10 covers the whole profile after the first pick, so one index comes back although
    // five were asked for.
    EXPECT_EQ(discords(P.data(), P.size(), 10, 5).size(), 1u);
}

TEST(MatrixProfile, MotifGroupsCollectCloseOccurrences) {
    auto T = random_walk(600, 11);
    std::vector<double> shape(20);
    for (std::size_t k = 0; k < 20; ++k) shape[k] = 6 * std::sin(0.5 * k);
    // The slopes added at 50, 250 and 450 are 0.001, 0.005 and 0.002 per step, so the three copies
    // are close but not identical.
    for (std::size_t at : {50u, 250u, 450u})
        for (std::size_t k = 0; k < 20; ++k) T[at + k] = shape[k] + 0.001 * (double)(at % 7) * (double)k;
    const std::size_t m = 20;
    Series s = prepare(T.data(), T.size(), m);
    Best b(s.l);
    stomp(s, 2, b);
    std::vector<double> P(s.l);
    std::vector<std::int64_t> I(s.l);
    to_distances(s, b, P.data(), I.data());
    Motifs mo = motifs(s, P.data(), I.data(), 2, 100.0, -1, -1);
    ASSERT_FALSE(mo.groups.empty());
    std::vector<std::int64_t> first = mo.groups[0];
    // Members are sorted because the test fixes which occurrences belong to the group, not their
    // order.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::int64_t>{50, 250, 450}));
    Motifs capped = motifs(s, P.data(), I.data(), 1, 100.0, 0, -1);
    ASSERT_EQ(capped.groups.size(), 1u);
    // With 0 in place of the first -1, the group holds two members instead of the three found
    // above.
    EXPECT_EQ(capped.groups[0].size(), 2u);
    EXPECT_DOUBLE_EQ(capped.distances[0], P[capped.groups[0][0]]);
    EXPECT_TRUE(motifs(s, P.data(), I.data(), 0, 2.0, -1, -1).groups.empty());
}

TEST(MatrixProfile, FlussMarksTheRegimeChange) {
    // neighbours stay on their own side of position 50
    std::size_t l = 100;
    std::vector<std::int64_t> I(l);
    for (std::size_t i = 0; i < l; ++i)
        I[i] = i < 50 ? (std::int64_t)((i + 10) % 50) : (std::int64_t)(50 + (i - 50 + 10) % 50);
    std::vector<double> cac(l);
    fluss(I.data(), l, 2, cac.data());
    for (std::size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(cac[i], 1.0);
        EXPECT_EQ(cac[l - 1 - i], 1.0);
    }
    std::size_t arg = 10;
    // The fixed 1.0 entries at both ends are left out of the search for the minimum.
    for (std::size_t i = 10; i < l - 10; ++i) {
        EXPECT_GE(cac[i], 0.0);
        EXPECT_LE(cac[i], 1.0);
        if (cac[i] < cac[arg]) arg = i;
    }
    EXPECT_NEAR((double)arg, 50.0, 2.0);
    std::vector<std::int64_t> none(l, -1);
    // With no neighbours there are no links to count: the middle of the curve is 0 while the edge
    // entry is still 1.
    fluss(none.data(), l, -1, cac.data());
    EXPECT_EQ(cac[0], 1.0);
    EXPECT_EQ(cac[50], 0.0);
}
