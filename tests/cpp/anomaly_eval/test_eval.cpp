// Evaluation kernels against direct re-statements of their rules.
#include "kernels/anomaly_eval/sweep.hpp"
#include "kernels/anomaly_eval/thresholds.hpp"
#include "kernels/anomaly_eval/unsupervised.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace velora::anomaly_eval;

namespace {

// Draws from a grid of the given number of levels, 0.25 apart and starting at -3. Multiples of
// 0.25 are exact in binary, so ties are true ties; distinct = 1 gives a constant column.
std::vector<double> draw(std::mt19937_64& g, std::size_t n, int distinct) {
    std::uniform_int_distribution<int> d(0, distinct - 1);
    std::vector<double> v(n);
    for (auto& x : v) x = d(g) * 0.25 - 3.0;
    return v;
}

}  // namespace

namespace {

/// The sweep by brute force: every candidate threshold (both bounds and every distinct
/// score) counted directly over the unsorted column, the first largest values kept.
Best naive_sweep(const std::vector<double>& s, const std::vector<double>& lab) {
    Best b;
    if (s.empty()) return b;
    std::vector<double> u = s;
    std::sort(u.begin(), u.end());
    // unique drops only adjacent repeats, so the sort has to come first; it also puts the extremes
    // at front and back.
    u.erase(std::unique(u.begin(), u.end()), u.end());
    const double span = std::fabs(u.back() - u.front());
    // The two bounds lie a thousandth of the span outside the scores: for scores from 0 to 10 they
    // are -0.01 and 10.01. The upper one is normally above every score, so nothing is flagged
    // there.
    std::vector<double> thr{u.front() - 0.001 * span};
    thr.insert(thr.end(), u.begin(), u.end());
    thr.push_back(u.back() + 0.001 * span);
    for (double t : thr) {
        double an, aa, ov;
        rates_at(s.data(), lab.data(), s.size(), t, an, aa, ov);
        // Harmonic mean of the two class rates. It is 0 / 0 = NaN when both are 0, which the next
        // test has to filter out.
        const double f = 2.0 * an * aa / (aa + an);
        // isnan(b.f) lets the first defined value in; after that only a strictly larger one
        // replaces it. Since thr ascends, a tie keeps the lowest threshold.
        if (!std::isnan(f) && (std::isnan(b.f) || f > b.f)) {
            b.f = f;
            b.f_threshold = t;
        }
        // Chosen independently of f, so the two thresholds in one result may differ.
        if (std::isnan(b.acc) || ov > b.acc) {
            b.acc = ov;
            b.acc_threshold = t;
        }
    }
    return b;
}

// NaN counts as equal to NaN, which == denies; other values must match exactly, with no tolerance.
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// n appears in the messages because the callers loop over many column lengths.
void expect_same(const Best& got, const Best& want, std::size_t n) {
    EXPECT_TRUE(same(got.f, want.f)) << n << ": " << got.f << " " << want.f;
    EXPECT_EQ(got.f_threshold, want.f_threshold) << n;
    EXPECT_TRUE(same(got.acc, want.acc)) << n << ": " << got.acc << " " << want.acc;
    EXPECT_EQ(got.acc_threshold, want.acc_threshold) << n;
}

}  // namespace

TEST(Sweep, EqualsNaiveAllThresholds) {
    std::mt19937_64 g(7);
    for (int rep = 0; rep < 40; ++rep) {
        // The first round forces a single row, where the span is 0; later ones have 1 to 300 rows.
        const std::size_t n = rep == 0 ? 1 : 1 + g() % 300;
        std::vector<double> s = draw(g, n, 1 + int(g() % 40)), lab(n);
        // The cast to int comes before the subtraction, since the generator is unsigned and 0 - 1
        // would wrap to a huge number.
        for (auto& l : lab) l = double(int(g() % 7) - 1) * 0.5;  // -0.5 .. 2.5: all three classes
        Column c = split_sorted(s.data(), lab.data(), n);
        expect_same(sweep(c), naive_sweep(s, lab), n);
        // the per-threshold form (through which an overriding rate method goes) agrees
        std::vector<double> thr = candidate_thresholds(distinct_values(c));
        // Here each threshold is rated on the unsorted column and best_of picks the winner, so
        // selection is tested apart from the counting in sweep.
        std::vector<double> an(thr.size()), aa(thr.size()), ov(thr.size());
        for (std::size_t i = 0; i < thr.size(); ++i) rates_at(s.data(), lab.data(), n, thr[i], an[i], aa[i], ov[i]);
        expect_same(best_of(thr.data(), an.data(), aa.data(), ov.data(), thr.size()), naive_sweep(s, lab), n);
    }
}

TEST(Sweep, EveryDistinctScoreOfLongColumnsIsACandidate) {
    std::mt19937_64 g(17);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (std::size_t n : {2u, 999u, 1000u, 1500u, 4000u}) {
        std::vector<double> s(n), lab(n);
        for (std::size_t i = 0; i < n; ++i) {
            // Normal rows score in [0, 1) and anomalies in [2, 3), so a cut at the lowest anomaly
            // separates them.
            lab[i] = i % 25 == 0 ? 1.0 : 0.0;
            s[i] = u(g) + 2.0 * lab[i];  // the classes separate perfectly
        }
        // Row 7 is normal because 7 is not a multiple of 25, and the guard keeps the index inside
        // the two-row column. The span becomes about 1e10, so evenly spaced thresholds would step
        // right over the gap between the classes.
        if (n > 10) s[7] = 1e10;  // one extreme normal row
        const Best b = sweep(split_sorted(s.data(), lab.data(), n));
        expect_same(b, naive_sweep(s, lab), n);
        // At 999 rows there are 40 anomalies and 959 normal rows; flagging one normal row leaves
        // rates of 958/959 and 1, and f is about 0.9995.
        if (n > 10) EXPECT_GT(b.f, 0.99) << n;  // the extreme value costs one normal row, no more
    }
}

TEST(Sweep, EdgeColumns) {
    // constant: the three thresholds are the value itself, every row flagged at each
    std::vector<double> s{2.5, 2.5, 2.5, 2.5}, lab{0, 1, 0, 1};
    const Best b = sweep(split_sorted(s.data(), lab.data(), 4));
    // The normal rate is 0 and the anomaly rate 1, so f is a defined 0 and not NaN, and the first
    // threshold is kept.
    EXPECT_EQ(b.f, 0.0);
    EXPECT_EQ(b.f_threshold, 2.5);
    EXPECT_EQ(candidate_thresholds({2.5}), (std::vector<double>{2.5, 2.5, 2.5}));
    EXPECT_EQ(candidate_thresholds({0.0, 10.0}),
              (std::vector<double>{0.0 - 0.001 * 10.0, 0.0, 10.0, 10.0 + 0.001 * 10.0}));
    // empty: nothing to judge
    const Best e = sweep(Column{});
    EXPECT_TRUE(std::isnan(e.f) && std::isnan(e.acc));
    // a span too small to move the largest score: the upper bound is that score, still flagged
    std::vector<double> close{1e10, 1e10 + 2e-6}, cl{0, 1};
    expect_same(sweep(split_sorted(close.data(), cl.data(), 2)), naive_sweep(close, cl), 2);
}

TEST(Sweep, RatesWithoutAClass) {
    std::vector<double> s{1, 2, 3}, lab{0, 0, 0};
    double an, aa, ov;
    rates_at(s.data(), lab.data(), 3, 2.0, an, aa, ov);
    // A rate over an empty class is 1, not 0 / 0, so f stays defined when the labels hold one
    // class.
    EXPECT_EQ(aa, 1.0);  // no anomalies
    EXPECT_EQ(ov, 1.0);
    // A score equal to the threshold counts as flagged: with the cut at 2, only the row scoring 1
    // passes as normal.
    EXPECT_DOUBLE_EQ(an, 1.0 / 3.0);
}

TEST(Sweep, BestOfTakesTheFirstLargestNonNan) {
    std::vector<double> thr{10, 20, 30, 40}, an{0, 1, 0.5, 1}, aa{0, 0.5, 1, 0.5}, ov{NAN, 0.2, 0.9, 0.9};
    const Best b = best_of(thr.data(), an.data(), aa.data(), ov.data(), 4);
    EXPECT_DOUBLE_EQ(b.f, 2.0 / 3.0);  // f[0] is NaN (both rates 0); f[1..3] tie
    EXPECT_EQ(b.f_threshold, 20.0);
    EXPECT_EQ(b.acc, 0.9);
    EXPECT_EQ(b.acc_threshold, 30.0);
    std::vector<double> zero{0, 0}, nan{NAN, NAN};
    const Best none = best_of(thr.data(), zero.data(), zero.data(), nan.data(), 2);
    EXPECT_TRUE(std::isnan(none.f) && std::isnan(none.acc));
    // With nothing but NaN to choose from, the threshold keeps its default of 0 and does not take
    // thr[0], which is 10.
    EXPECT_EQ(none.f_threshold, 0.0);
}

TEST(Sweep, PairwiseSumBlocks) {
    std::vector<double> v(1000);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = double(i % 17);
    double naive = 0;
    for (double x : v) naive += x;
    // The sum stays far below 2^53, so the order of the additions cannot change it and exact
    // equality is fair.
    EXPECT_EQ(pairwise_sum(v.data(), v.size()), naive);  // integers: exact either way
    EXPECT_EQ(pairwise_sum(v.data(), 0), 0.0);
}

TEST(Curves, RocAndAveragePrecisionKnownValues) {
    // scikit-learn: roc_auc_score([0,0,1,1],[0.1,0.4,0.35,0.8]) = 0.75, AP = 0.8333...
    std::vector<double> s{0.1, 0.4, 0.35, 0.8}, lab{0, 0, 1, 1};
    Column c = split_sorted(s.data(), lab.data(), 4);
    // Of the four pairs of a positive and a negative, only 0.35 against 0.4 is ranked wrongly,
    // which leaves 3 / 4.
    EXPECT_DOUBLE_EQ(roc_auc(c), 0.75);
    // Going down the scores, 0.8 gives half the recall at precision 1; 0.35 adds the other half at
    // precision 2/3, because the negative 0.4 comes before it.
    EXPECT_DOUBLE_EQ(average_precision(c), 0.5 * 1.0 + 0.5 * (2.0 / 3.0));
    std::vector<double> tied{1, 1, 1, 1};
    Column t = split_sorted(tied.data(), lab.data(), 4);
    // Tied pairs count half. For the average precision the whole tie is a single step, with
    // precision 2 / 4 at recall 1.
    EXPECT_DOUBLE_EQ(roc_auc(t), 0.5);
    EXPECT_DOUBLE_EQ(average_precision(t), 0.5);
}

TEST(Unsupervised, EnvelopeEqualsDirectMaximum) {
    std::mt19937_64 g(11);
    std::uniform_real_distribution<double> u(-2.0, 3.0);
    for (int rep = 0; rep < 10; ++rep) {
        const std::size_t n = 50 + g() % 200, m = 500 + g() % 500, T = 400;
        std::vector<double> sx(n), su(m);
        for (auto& v : sx) v = std::round(u(g) * 20) / 20;  // ties
        for (auto& v : su) v = u(g);
        // The NaN row compares false with every level and so is not counted as above one, yet it
        // stays in n, which divides the counts.
        sx[0] = NAN;
        const double vol = 5.0, N = double(m);
        std::vector<double> t(T), em(T), ref(T, 0.0);
        for (std::size_t i = 0; i < T; ++i) t[i] = double(i) * (0.01 / vol) * 25;
        em_curve(sx.data(), n, su.data(), m, N, vol, t.data(), T, em.data());
        // At t = 0 the curve is set to 1. The maximum alone would fall short, as neither the
        // smallest score nor the NaN row lies strictly above a level.
        ref[0] = 1.0;
        std::vector<double> ux;
        for (double v : sx)
            if (!std::isnan(v)) ux.push_back(v);
        std::sort(ux.begin(), ux.end());
        ux.erase(std::unique(ux.begin(), ux.end()), ux.end());
        for (double uval : ux) {
            double cx = 0, cu = 0;
            for (double v : sx) cx += v > uval;
            for (double v : su) cu += v > uval;
            // The comparison below is exact, so the order of these operations matters: regrouping
            // the products could change the last bit. Starting from 0 keeps the curve from going
            // negative.
            for (std::size_t i = 0; i < T; ++i) ref[i] = std::max(ref[i], 1.0 / double(n) * cx - t[i] * cu / N * vol);
        }
        for (std::size_t i = 0; i < T; ++i) EXPECT_EQ(em[i], ref[i]) << i;
    }
}

TEST(Unsupervised, MassVolumeAndShares) {
    std::vector<double> sx{5, 1, 4, 2, 3}, su{0.5, 1.5, 2.5, 3.5, 4.5, 5.5};
    std::vector<double> alpha{0.1, 0.4, 0.5, 1.0}, mv(4);
    // -1 reports that every level was reached. The number of scores needed is rounded up: 0.5 * 5
    // = 2.5 takes three.
    ASSERT_EQ(mv_curve(sx.data(), 5, su.data(), 6, 6.0, 2.0, alpha.data(), 4, mv.data()), -1);
    // levels need 1, 2, 3 and 5 top scores: u = 5, 4, 3, 1
    EXPECT_DOUBLE_EQ(mv[0], 1.0 / 6.0 * 2.0);
    EXPECT_DOUBLE_EQ(mv[1], 2.0 / 6.0 * 2.0);
    EXPECT_DOUBLE_EQ(mv[2], 3.0 / 6.0 * 2.0);
    EXPECT_DOUBLE_EQ(mv[3], 5.0 / 6.0 * 2.0);
    double beyond = 1.5, out;
    // A level of 1.5 asks for more than the five scores there are, so the call reports a number
    // other than -1.
    EXPECT_EQ(mv_curve(sx.data(), 5, su.data(), 6, 6.0, 2.0, &beyond, 1, &out), 6);
    std::vector<double> off{2.5, 10.0, NAN}, share(3);
    share_at_or_above(su.data(), 6, off.data(), 3, share.data());
    // The bound is inclusive, so 2.5 itself is among the four; an offset of NaN matches nothing
    // and gives 0.
    EXPECT_DOUBLE_EQ(share[0], 4.0 / 6.0);
    EXPECT_EQ(share[1], 0.0);
    EXPECT_EQ(share[2], 0.0);
}

TEST(Thresholds, GrubbsEqualsDirectTrimming) {
    std::mt19937_64 g(3);
    std::normal_distribution<double> nd(0.0, 1.0);
    for (int rep = 0; rep < 30; ++rep) {
        std::vector<double> y(60);
        // Rounding to quarters creates ties, which tests that the first of several equally distant
        // values is removed.
        for (auto& v : y) v = std::round(nd(g) * 4) / 4;
        y[g() % 60] = 9.0;
        y[g() % 60] = -7.0;
        std::vector<double> crit(30, 2.5);
        std::size_t removed;
        const double got = grubbs_trim(y.data(), y.size(), crit.data(), crit.size(), &removed);
        // direct: recompute mean and std each round, remove the first largest deviation
        std::vector<double> w = y;
        for (std::size_t r = 0; r < crit.size(); ++r) {
            double mean = 0, var = 0;
            for (double v : w) mean += v;
            mean /= double(w.size());
            for (double v : w) var += (v - mean) * (v - mean);
            const double sd = std::sqrt(var / double(w.size()));
            std::size_t pos = 0;
            for (std::size_t i = 1; i < w.size(); ++i)
                if (std::fabs(w[i] - mean) > std::fabs(w[pos] - mean)) pos = i;
            // Negated so that a NaN ratio stops the trimming too. That happens at zero spread,
            // where 0 / 0 exceeds no critical value.
            if (!(std::fabs(w[pos] - mean) / sd > crit[r])) break;
            w.erase(w.begin() + long(pos));
        }
        // Both tails are trimmed, but the threshold returned is the largest value left.
        EXPECT_EQ(got, *std::max_element(w.begin(), w.end()));
        EXPECT_EQ(removed, y.size() - w.size());
    }
    std::vector<double> flat(10, 2.0), crit(5, 0.0);
    // Identical values have zero deviation and zero spread, so nothing is removed even at a
    // critical value of 0.
    EXPECT_EQ(grubbs_trim(flat.data(), 10, crit.data(), 5), 2.0);
    std::vector<double> withnan{1, NAN, 3};
    EXPECT_TRUE(std::isnan(grubbs_trim(withnan.data(), 3, crit.data(), 2)));
}

TEST(Thresholds, OtsuSplitsTwoGroups) {
    std::vector<std::int64_t> counts{5, 3, 0, 0, 4, 6};
    std::vector<double> mids{0, 1, 2, 3, 4, 5};
    // the split after bin 1, 2 or 3 separates the groups equally well: the first wins
    EXPECT_EQ(otsu_from_histogram(counts.data(), mids.data(), 6), 1.0);
}

TEST(Thresholds, EqualWidthHistogramPutsEdgeValuesWhereNumpyDoes) {
    // the edges 3 * 0.1 and 7 * 0.1 come out an ulp above 0.3 and 0.7, so numpy counts those
    // values in the bins below; the largest value goes into the last bin
    std::vector<double> x{0.0, 0.1, 0.2, 0.3, 0.7, 1.0};
    std::vector<std::int64_t> counts(10);
    std::vector<double> mids(10);
    equal_width_histogram(x.data(), x.size(), 10, counts.data(), mids.data());
    EXPECT_EQ(counts, (std::vector<std::int64_t>{1, 1, 2, 0, 0, 0, 1, 0, 0, 1}));
    EXPECT_DOUBLE_EQ(mids[0], 0.05);
    std::vector<double> same{2.0, 2.0};
    std::vector<std::int64_t> one(1);
    double mid;
    equal_width_histogram(same.data(), 2, 1, one.data(), &mid);
    // A range of zero width must not cause a division by zero: both values land in the single bin,
    // whose middle is the value itself.
    EXPECT_EQ(one[0], 2);
    EXPECT_EQ(mid, 2.0);
    // a range beyond double's (callers refuse it) puts values in some bin, never out of them
    std::vector<double> wide{-1e308, 0.0, 1e308};
    std::vector<std::int64_t> wide_counts(4);
    std::vector<double> wide_mids(4);
    equal_width_histogram(wide.data(), wide.size(), 4, wide_counts.data(), wide_mids.data());
    // The range of 2e308 overflows to infinity. Just the total is checked, since where the values
    // land is left open.
    EXPECT_EQ(wide_counts[0] + wide_counts[1] + wide_counts[2] + wide_counts[3], 3);
}
