/*
 * Checks the gap-filling and lag-matrix kernels, and a Mersenne Twister generator with the helpers
 * built on it. The fill and lag tests build seeded tables with gaps, run the kernel, and compare
 * the result cell by cell with a slow loop that states the rule directly. Tables are flat vectors
 * in row order; the column-major test transposes them on the way in and back again on the way out.
 * The generator tests use the standard library's engine, range and uniqueness checks, or a second
 * copy of the same state as their reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kernels/imputers/fill.hpp"
#include "kernels/imputers/lags.hpp"

using namespace velora::imputers;

namespace {

// Serves as a gap in the data and also as a marker argument; naive_fill treats a NaN marker as no
// marker at all, so NaN cells are then the sole gaps.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// NaN compares unequal to itself, so a plain == would reject two cells that are both still
// missing.
bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// A rows x cols table with a share of NaN cells and a few cells holding `marker`.
std::vector<double> table(std::size_t rows, std::size_t cols, double nan_share, double marker, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<double> t(rows * cols);
    for (auto& v : t) {
        double p = u(gen);
        // With nan_share 0.6, a draw below 0.6 gives NaN, one from 0.6 up to 0.62 gives the
        // marker, and the rest give whole numbers from 0 to 100. A marker of -1 therefore cannot
        // arise by chance. When the marker is itself NaN, its two per cent adds to the gaps even
        // at share 0.
        v = p < nan_share ? kNaN : p < nan_share + 0.02 ? marker : std::round(u(gen) * 100);
    }
    return t;
}

// The rule written as the plain column-by-column loop it stands for.
std::vector<double> naive_fill(const std::vector<double>& x, std::size_t rows, std::size_t cols,
                               const std::vector<std::uint8_t>& active, double marker, FillRule rule, double fallback) {
    auto missing = [&](double v) { return std::isnan(v) || (!std::isnan(marker) && v == marker); };
    // Starting from a copy lets inactive columns and present cells pass through unchanged, NaN
    // cells of inactive columns included.
    std::vector<double> out = x;
    for (std::size_t c = 0; c < cols; ++c) {
        if (!active[c]) continue;
        for (std::size_t r = 0; r < rows; ++r) {
            // Gaps are looked up in x, not in out, so a cell filled with the fallback is not taken
            // as a source for its neighbours.
            if (!missing(x[r * cols + c])) continue;
            double v = fallback;
            if (rule == FillRule::Previous) {
                // The test-then-decrement form visits r-1 down to 0 without wrapping the unsigned
                // index. In row 0 the loop body does not run and the fallback stays.
                for (std::size_t q = r; q-- > 0;)
                    if (!missing(x[q * cols + c])) {
                        v = x[q * cols + c];
                        break;
                    }
            } else if (rule == FillRule::Next) {
                for (std::size_t q = r + 1; q < rows; ++q)
                    if (!missing(x[q * cols + c])) {
                        v = x[q * cols + c];
                        break;
                    }
            }
            out[r * cols + c] = v;
        }
    }
    return out;
}

void expect_same(const std::vector<double>& a, const std::vector<double>& b) {
    // Stops this helper on a size mismatch, since the loop below indexes b by the length of a.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        EXPECT_TRUE(same(a[i], b[i])) << "cell " << i << ": " << a[i] << " vs " << b[i];
}

}  // namespace

TEST(Fill, MatchesNaiveLoopForEveryRuleAndThreadCount) {
    for (double marker : {kNaN, -1.0})
        for (FillRule rule : {FillRule::Previous, FillRule::Next, FillRule::Constant})
            for (unsigned threads : {1u, 2u, 3u, 7u})
                for (double share : {0.0, 0.05, 0.6, 1.0}) {
                    // 97 rows do not divide evenly among 2, 3 or 7 threads, so the thread counts
                    // above include uneven shares.
                    const std::size_t rows = 97, cols = 5;
                    auto x = table(rows, cols, share, marker, 11u + threads);
                    std::vector<std::uint8_t> active = {1, 0, 1, 1, 1};
                    // 123 is neither a table value, a marker nor the fallback, so a cell the
                    // kernel leaves unwritten shows up as a mismatch, also in the inactive column
                    // 1.
                    std::vector<double> out(x.size(), 123.0);
                    fill(x.data(), rows, cols, active.data(), Missing{marker}, rule, 9.5, out.data(), threads);
                    expect_same(out, naive_fill(x, rows, cols, active, marker, rule, 9.5));
                }
}

TEST(Fill, ColumnMajorTablesGiveTheSameCells) {
    for (double marker : {kNaN, -1.0})
        for (FillRule rule : {FillRule::Previous, FillRule::Next, FillRule::Constant})
            for (unsigned threads : {1u, 2u, 3u, 7u})
                for (double share : {0.0, 0.05, 0.6, 1.0}) {
                    const std::size_t rows = 97, cols = 5;
                    auto x = table(rows, cols, share, marker, 5u + threads);
                    std::vector<double> xf(x.size());
                    // Cell (r, c) moves from r * cols + c to c * rows + r; for row 2, column 1
                    // that is from 7 to 99.
                    for (std::size_t r = 0; r < rows; ++r)
                        for (std::size_t c = 0; c < cols; ++c) xf[c * rows + r] = x[r * cols + c];
                    for (bool all : {false, true}) {
                        std::vector<std::uint8_t> active = {1, 0, 1, 1, 1};
                        // The reference needs a real mask, so the all-columns case gives it ones
                        // while the kernel receives a null pointer.
                        if (all) active.assign(cols, 1);
                        auto want = naive_fill(x, rows, cols, active, marker, rule, 9.5);
                        std::vector<double> out(x.size(), 123.0);
                        fill_columns(xf.data(), rows, cols, all ? nullptr : active.data(), Missing{marker}, rule, 9.5,
                                     out.data(), threads);
                        std::vector<double> back(x.size());
                        for (std::size_t r = 0; r < rows; ++r)
                            for (std::size_t c = 0; c < cols; ++c) back[r * cols + c] = out[c * rows + r];
                        expect_same(back, want);
                    }
                }
}

TEST(Fill, AllColumnsWhenActiveIsNullAndInPlace) {
    const std::size_t rows = 40, cols = 3;
    auto x = table(rows, cols, 0.3, kNaN, 5);
    std::vector<std::uint8_t> all(cols, 1);
    // The expected table has to be computed first, because the call below overwrites x with its
    // own output.
    auto expected = naive_fill(x, rows, cols, all, kNaN, FillRule::Previous, 0.0);
    fill(x.data(), rows, cols, nullptr, Missing{kNaN}, FillRule::Previous, 0.0, x.data(), 4);
    expect_same(x, expected);
}

TEST(Fill, EdgeCases) {
    // empty tables do nothing
    fill(nullptr, 0, 3, nullptr, Missing{kNaN}, FillRule::Previous, 0.0, nullptr, 2);
    fill(nullptr, 3, 0, nullptr, Missing{kNaN}, FillRule::Next, 0.0, nullptr, 2);
    // one element, missing and present
    double v = kNaN, o = 0;
    // Eight threads for a single cell: there is no later row to take a value from, so the fallback
    // 4 is written.
    fill(&v, 1, 1, nullptr, Missing{kNaN}, FillRule::Next, 4.0, &o, 8);
    EXPECT_EQ(o, 4.0);
    v = 2.0;
    fill(&v, 1, 1, nullptr, Missing{kNaN}, FillRule::Previous, 4.0, &o, 1);
    EXPECT_EQ(o, 2.0);
    // infinities are values, not gaps
    std::vector<double> x = {INFINITY, kNaN, -INFINITY, kNaN};
    std::vector<double> out(4);
    fill(x.data(), 4, 1, nullptr, Missing{kNaN}, FillRule::Previous, 0.0, out.data(), 1);
    EXPECT_EQ(out[1], INFINITY);
    EXPECT_EQ(out[3], -INFINITY);
    // a constant column stays what it is
    std::vector<double> c(50, 3.0), co(50);
    fill(c.data(), 50, 1, nullptr, Missing{kNaN}, FillRule::Next, 0.0, co.data(), 3);
    expect_same(co, c);
}

// The limit is a ceiling, not a request: 1000 cells stay on one thread although 8 are allowed, ten
// million reach the limit of 4, and a limit of 0 still yields one thread.
TEST(FillThreads, GrowsWithTheTableUpToTheLimit) {
    EXPECT_EQ(fill_threads(1000, 8), 1u);
    EXPECT_EQ(fill_threads(10'000'000, 4), 4u);
    EXPECT_EQ(fill_threads(10'000'000, 0), 1u);
}

namespace {

// Lays out each row as order blocks of vars values, the newest block first. With order 3 and vars
// 2, row 4, lag 1, variable 1 lands at 4 * 6 + 2 + 1 = 27 and comes from y[3 * 2 + 1]. Order 0 is
// treated as 1.
std::vector<double> naive_lags(const std::vector<double>& y, std::size_t rows, std::size_t vars, std::size_t order) {
    if (order < 1) order = 1;
    std::vector<double> out(rows * order * vars);
    for (std::size_t i = 0; i < rows; ++i)
        for (std::size_t l = 0; l < order; ++l)
            for (std::size_t j = 0; j < vars; ++j)
                out[i * order * vars + l * vars + j] = i >= l ? y[(i - l) * vars + j] : kNaN;
    return out;
}

}  // namespace

TEST(LagMatrix, MatchesNaiveLoop) {
    for (std::size_t rows : {0u, 1u, 2u, 4u, 5u, 30u})
        for (std::size_t order : {0u, 1u, 2u, 5u})
            for (std::size_t vars : {1u, 3u}) {
                auto y = table(rows, vars, 0.2, kNaN, static_cast<unsigned>(rows * 10 + order));
                // The buffer size repeats the rule that order 0 counts as 1. The prefill -5 cannot
                // occur in the table or the reference, so it exposes unwritten cells.
                std::vector<double> out(rows * std::max<std::size_t>(order, 1) * vars, -5.0);
                lag_matrix(y.data(), rows, vars, order, out.data());
                expect_same(out, naive_lags(y, rows, vars, order));
            }
}

TEST(FromLagMatrix, InvertsTheLagMatrixAndAveragesCopies) {
    const std::size_t rows = 12, vars = 2, order = 3;
    // A share of 0 can still leave NaN cells, because the marker is NaN too. Such a cell has NaN
    // in all of its copies and must come back as NaN.
    auto y = table(rows, vars, 0.0, kNaN, 3);
    std::vector<double> lags(rows * order * vars), back(rows * vars);
    lag_matrix(y.data(), rows, vars, order, lags.data());
    from_lag_matrix(lags.data(), rows, vars, order, back.data());
    expect_same(back, y);

    // Copies of one cell that disagree are averaged; NaN copies are skipped.
    lags[(2 + 0) * order * vars + 0 * vars + 1] = 10.0;  // Y[2][1] as lag 0
    lags[(2 + 1) * order * vars + 1 * vars + 1] = kNaN;  // as lag 1
    lags[(2 + 2) * order * vars + 2 * vars + 1] = 20.0;  // as lag 2
    // The three copies sit at 13, 21 and 29 in the flat lag array. With the NaN left out, the mean
    // is (10 + 20) / 2 = 15, not a sum divided by 3.
    from_lag_matrix(lags.data(), rows, vars, order, back.data());
    EXPECT_DOUBLE_EQ(back[2 * vars + 1], 15.0);
    // A cell with no value among its copies stays NaN.
    for (std::size_t l = 0; l < order; ++l) lags[(5 + l) * order * vars + l * vars] = kNaN;
    from_lag_matrix(lags.data(), rows, vars, order, back.data());
    EXPECT_TRUE(std::isnan(back[5 * vars]));
    // The last row has only its lag-0 copy.
    lags[(rows - 1) * order * vars + 0] = 42.0;
    from_lag_matrix(lags.data(), rows, vars, order, back.data());
    EXPECT_EQ(back[(rows - 1) * vars], 42.0);
}

#include "kernels/imputers/python_random.hpp"

TEST(PythonRandom, WordsAreMT19937) {
    MersenneState s;
    init_genrand(s, 5489u);
    std::mt19937 reference;  // default seed 5489, same initialisation
    // 2000 draws run through the generator's 624-word state more than three times, so the step
    // that renews the state is compared as well as the seeding.
    for (int i = 0; i < 2000; ++i) EXPECT_EQ(genrand_uint32(s), reference());
}

TEST(PythonRandom, BitsAndBoundsStayInRange) {
    MersenneState s;
    init_genrand(s, 7u);
    // The widths lie on both sides of 32, the size of one generator word, so results built from
    // more than one word are included.
    for (unsigned k : {1u, 5u, 31u, 32u, 33u, 64u}) {
        for (int i = 0; i < 200; ++i) {
            std::uint64_t r = getrandbits(s, k);
            // Shifting a 64-bit value by 64 is undefined, and any 64-bit result fits that width
            // anyway.
            if (k < 64) EXPECT_LT(r, std::uint64_t{1} << k);
        }
    }
    // A bound of 1 leaves 0 as the sole valid result, while 2^40 + 3 needs more bits than one word
    // supplies.
    for (std::uint64_t n : {1ull, 2ull, 3ull, 1000ull, (1ull << 40) + 3})
        for (int i = 0; i < 200; ++i) EXPECT_LT(randbelow(s, n), n);
    EXPECT_EQ(getrandbits(s, 0), 0u);
}

TEST(PythonRandom, SampleDrawsDistinctIndicesInBothMethods) {
    MersenneState s;
    init_genrand(s, 11u);
    // In the pair {10, 10} the distinctness and range checks together force a permutation of 0 to
    // 9; {50, 0} asks for nothing and passes an empty buffer.
    for (auto [n, k] :
         {std::pair<std::uint64_t, std::uint64_t>{10, 10}, {100, 7}, {5000, 30}, {1000000, 3000}, {50, 0}}) {
        std::vector<std::int64_t> out(k);
        sample_range(s, n, k, out.data());
        std::vector<std::int64_t> sorted = out;
        std::sort(sorted.begin(), sorted.end());
        // Sorting puts equal indices side by side, so one pass over neighbours finds a duplicate.
        EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
        for (auto v : out) EXPECT_TRUE(v >= 0 && static_cast<std::uint64_t>(v) < n);
    }
}

TEST(PythonRandom, Res53FillEqualsWordPairs) {
    velora::imputers::MersenneState a, b;
    velora::imputers::init_genrand(a, 5489U);
    // Copying the seeded state starts both generators at the same word, so b can replay one word
    // at a time what a produces in bulk.
    b = a;
    std::vector<double> fast(2000);
    velora::imputers::fill_res53(a, fast.data(), fast.size());
    for (double v : fast) {
        // The first word gives the upper 27 bits and the second the lower 26; swapping the two
        // draws would change the value. Scaling x by 2^26, adding y and dividing by 2^53 gives a
        // double in [0, 1), which is compared exactly.
        const std::uint32_t x = velora::imputers::genrand_uint32(b) >> 5, y = velora::imputers::genrand_uint32(b) >> 6;
        ASSERT_EQ(v, (x * 67108864.0 + y) / 9007199254740992.0);
    }
    // Equal positions show that the bulk fill used up two words per value, so later draws continue
    // from the same place.
    EXPECT_EQ(a.index, b.index);
}
