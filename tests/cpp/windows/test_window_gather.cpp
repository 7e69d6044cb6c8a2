/*
 * Checks kernels that copy selected cells of strided tables and windows into dense output rows:
 * consecutive row blocks, lagged cells, and arbitrary row and column picks. The test containers
 * fill a buffer with position-coded values and hand out views with byte strides, so one checker
 * covers several memory orders. Each checker prefills the output, runs the kernel, and compares
 * every cell with a direct lookup in the source. Output rows may be wider than the copied data,
 * and the surplus must keep its fill value.
 */
#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <cstdint>
#include <random>
#include <type_traits>
#include <vector>

#include "kernels/windows/window_gather.hpp"

using velora::windows::gather_blocks;
using velora::windows::gather_lags;
using velora::windows::Table;

namespace {

// A table of R x C values stored C- or F-ordered, value(r, c) = 100 r + c.
template <class E> struct TestTable {
    std::size_t rows, cols;
    bool fortran;
    std::vector<E> buf;
    // The buffer is sized before the body runs, and at() relies on rows, cols and fortran being
    // set already. In narrow element types the codes do not fit and are reduced, which does no
    // harm because expectations are read back from the same table.
    TestTable(std::size_t r, std::size_t c, bool f) : rows(r), cols(c), fortran(f), buf(r * c) {
        for (std::size_t i = 0; i < r; ++i)
            for (std::size_t j = 0; j < c; ++j) at(i, j) = static_cast<E>(100 * i + j);
    }
    E& at(std::size_t i, std::size_t j) { return fortran ? buf[j * rows + i] : buf[i * cols + j]; }
    // Gives the data pointer, element size, and then the row and column steps in bytes. For a
    // C-ordered table of doubles with 5 columns a row step is 40 and a column step 8; in Fortran
    // order with 12 rows they are 8 and 96. The view borrows buf, so the table must outlive it.
    Table view() const {
        const auto es = static_cast<std::ptrdiff_t>(sizeof(E));
        return fortran ? Table{buf.data(), sizeof(E), es, es * static_cast<std::ptrdiff_t>(rows)}
                       : Table{buf.data(), sizeof(E), es * static_cast<std::ptrdiff_t>(cols), es};
    }
};

// Gathers nblocks blocks of brows rows, each block starting one row after the previous one. The
// caller must keep first + nblocks + brows - 1 within the 12 rows and the column numbers below 5.
template <class E> void check_blocks(bool fortran, const std::vector<std::int64_t>& cols, std::size_t first,
                                     std::size_t nblocks, std::size_t brows, std::size_t extra) {
    TestTable<E> t(12, 5, fortran);
    const std::size_t width = brows * cols.size() + extra;
    // The fill value exposes writes beyond the copied part of a row.
    std::vector<E> out(nblocks * width, static_cast<E>(-7));
    // The output step is passed in bytes and includes the extra cells, so each block lands at the
    // start of its own wide row.
    gather_blocks(t.view(), cols.data(), cols.size(), first, nblocks, brows, out.data(),
                  static_cast<std::ptrdiff_t>(width * sizeof(E)));
    for (std::size_t k = 0; k < nblocks; ++k) {
        for (std::size_t r = 0; r < brows; ++r)
            for (std::size_t j = 0; j < cols.size(); ++j)
                EXPECT_EQ(out[k * width + r * cols.size() + j], t.at(first + k + r, cols[j]))
                    << "block " << k << " row " << r << " col " << j;
        for (std::size_t e = 0; e < extra; ++e)  // the rest of a wider row is untouched
            EXPECT_EQ(out[k * width + brows * cols.size() + e], static_cast<E>(-7));
    }
}

}  // namespace

TEST(GatherBlocks, ContiguousColumnsCOrder) {
    // The last block covers rows 8 to 11, so this reaches exactly the end of the table.
    check_blocks<double>(false, {0, 1, 2, 3, 4}, 0, 9, 4, 0);  // whole rows: one copy per block
    check_blocks<double>(false, {1, 2, 3}, 2, 6, 3, 0);        // a run of columns
}

TEST(GatherBlocks, ScatteredAndFortran) {
    // Columns may come in any order and repeat; each occurrence gets its own output cell.
    check_blocks<double>(false, {4, 0, 2, 2}, 1, 7, 3, 0);
    check_blocks<double>(true, {0, 1, 2, 3, 4}, 0, 9, 4, 0);
    check_blocks<float>(true, {3, 1}, 3, 5, 2, 0);
}

TEST(GatherBlocks, ElementTypesKeepTheirBits) {
    check_blocks<std::int8_t>(false, {0, 2}, 0, 3, 2, 0);
    check_blocks<std::int16_t>(true, {1, 4}, 0, 3, 2, 0);
    check_blocks<std::int32_t>(false, {2}, 4, 5, 3, 0);
    check_blocks<std::int64_t>(true, {2, 1}, 1, 8, 3, 0);
    check_blocks<std::complex<double>>(false, {1, 3}, 0, 4, 2, 0);
}

TEST(GatherBlocks, WritesIntoPartOfWiderRows) {
    check_blocks<double>(false, {0, 1}, 0, 5, 3, 4);
    check_blocks<std::int64_t>(true, {3}, 2, 4, 2, 2);
}

TEST(GatherBlocks, EmptySelectionsWriteNothing) {
    TestTable<double> t(4, 2, false);
    std::vector<double> out(4, -1.0);
    const std::int64_t c[] = {0};
    // One dimension at a time is zero: blocks, then rows per block, then columns.
    gather_blocks(t.view(), c, 1, 0, 0, 2, out.data(), 16);
    gather_blocks(t.view(), c, 1, 0, 3, 0, out.data(), 16);
    gather_blocks(t.view(), c, 0, 0, 3, 2, out.data(), 16);
    for (double v : out) EXPECT_EQ(v, -1.0);
}

TEST(GatherBlocks, MatchesNaiveOnRandomSelections) {
    std::mt19937 gen(7);
    for (int trial = 0; trial < 50; ++trial) {
        const bool f = trial % 2;
        std::uniform_int_distribution<int> ncol(1, 6), col(0, 4), brow(1, 5);
        std::vector<std::int64_t> cols(ncol(gen));
        for (auto& c : cols) c = col(gen);
        const std::size_t br = brow(gen);
        const std::size_t first = std::uniform_int_distribution<int>(0, 3)(gen);
        // The largest number of blocks that still fits: with first = 3 and br = 5 it is 5, and the
        // last block ends at row 3 + 4 + 4 = 11.
        const std::size_t nb = 12 - first - br + 1;
        check_blocks<double>(f, cols, first, nb, br, trial % 3);
    }
}

TEST(GatherLags, LagPositionsAndDuplicates) {
    for (bool f : {false, true}) {
        TestTable<double> t(10, 3, f);
        // window rows L=4 before row i: columns (a: back 2,1), (b: back 1, 3), b again back 1
        const std::vector<std::int64_t> back = {2, 1, 1, 3, 1};
        const std::vector<std::int64_t> cols = {0, 0, 1, 1, 1};
        // Output row k looks back from table row first + k. Starting at 4 keeps the largest lag,
        // 3, inside the table; the smallest row read is 1.
        const std::size_t first = 4, n = 6, width = back.size() + 1;
        std::vector<double> out(n * width, -3.0);
        gather_lags(t.view(), back.data(), cols.data(), back.size(), first, n, out.data(),
                    static_cast<std::ptrdiff_t>(width * sizeof(double)));
        for (std::size_t k = 0; k < n; ++k) {
            // For k = 0 the first lag reads row 4 - 2 = 2 of column 0, which is 200. The repeated
            // pair of lag 1 and column 1 must fill both of its cells.
            for (std::size_t c = 0; c < back.size(); ++c)
                EXPECT_EQ(out[k * width + c], t.at(first + k - back[c], cols[c]));
            EXPECT_EQ(out[k * width + back.size()], -3.0);
        }
    }
}

TEST(GatherLags, IntegerTable) {
    TestTable<std::int32_t> t(6, 2, false);
    const std::int64_t back[] = {3}, cols[] = {1};
    std::vector<std::int32_t> out(3);
    // Lag 3 from rows 3, 4 and 5 reads rows 0, 1 and 2 of column 1. The output step of 4 bytes is
    // one int32, so the results are packed.
    gather_lags(t.view(), back, cols, 1, 3, 3, out.data(), 4);
    EXPECT_EQ(out, (std::vector<std::int32_t>{1, 101, 201}));
}

namespace {

using velora::windows::gather_picks;
using velora::windows::Windows;

// An element of an odd size, copied as its bytes.
struct Three {
    std::uint8_t b[3];
    bool operator==(const Three& o) const { return b[0] == o.b[0] && b[1] == o.b[1] && b[2] == o.b[2]; }
};

// For Three, the low 16 bits of i go into the first two bytes and the third is fixed: 10203
// becomes 219, 39, 7, as 39 * 256 + 219 = 10203. The other types take a plain cast, which Three
// does not support, hence the compile-time branch.
template <class E> E value_of(std::size_t i) {
    if constexpr (std::is_same_v<E, Three>)
        return Three{{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(7)}};
    else
        return static_cast<E>(i);
}

// N windows of L rows by F columns stored in one buffer with the axes in `order`
// (a permutation of {window, row, column}, outermost first) and, when `reversed`,
// the rows walked backwards (negative row stride). Value of (k, r, c) = 10000 k + 100 r + c.
template <class E> struct TestWindows {
    std::size_t n, l, f;
    std::vector<E> buf;
    std::ptrdiff_t stride[3];  // bytes, per axis window, row, column
    // Address of window 0, row 0, column 0. With reversed rows this is not the start of buf. It
    // points into this object's own buffer.
    const char* origin;
    TestWindows(std::size_t n_, std::size_t l_, std::size_t f_, std::array<int, 3> order, bool reversed)
        : n(n_), l(l_), f(f_), buf(n_ * l_ * f_) {
        const std::size_t dims[3] = {n, l, f};
        std::ptrdiff_t step = sizeof(E);
        // Strides grow from the innermost axis outwards. For 2 windows of 3 rows by 4 doubles in
        // order {0, 1, 2}, the column step is 8 bytes, the row step 32 and the window step 96.
        for (int i = 2; i >= 0; --i) {
            stride[order[i]] = step;
            step *= static_cast<std::ptrdiff_t>(dims[order[i]]);
        }
        origin = reinterpret_cast<const char*>(buf.data());
        // Row 0 moves to the last stored row, and then the step turns negative. The origin must be
        // moved first, while the stride is still positive. With 3 rows and a step of 32, the
        // origin moves by 64, and row 2 lands back at offset 0.
        if (reversed) {
            origin += static_cast<std::ptrdiff_t>(l - 1) * stride[1];
            stride[1] = -stride[1];
        }
        // Filling goes through at(), so origin and strides must be final by now; the codes then
        // follow logical positions whatever the memory order.
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t r = 0; r < l; ++r)
                for (std::size_t c = 0; c < f; ++c) at(k, r, c) = value_of<E>(10000 * k + 100 * r + c);
    }
    E& at(std::size_t k, std::size_t r, std::size_t c) {
        const char* p = origin + static_cast<std::ptrdiff_t>(k) * stride[0] +
                        static_cast<std::ptrdiff_t>(r) * stride[1] + static_cast<std::ptrdiff_t>(c) * stride[2];
        return *reinterpret_cast<E*>(const_cast<char*>(p));
    }
    Windows view() const { return {origin, sizeof(E), stride[0], stride[1], stride[2]}; }
};

// Gathers random picks (repeats included) into rows wider by `extra` and checks
// every value against the windows, and that the rest of each row is untouched.
template <class E> void check_picks(std::mt19937& gen, std::array<int, 3> order, bool reversed, std::size_t extra,
                                    std::size_t n_windows = 0) {
    std::uniform_int_distribution<int> size(1, 6), npick(0, 12);
    // A window count of 0 asks for a random one. C++ does not fix the order in which the size(gen)
    // arguments are evaluated, so shapes may vary between compilers; each stays between 1 and 6.
    TestWindows<E> w(n_windows ? n_windows : size(gen), size(gen), size(gen), order, reversed);
    // Zero picks are possible, and then the kernel must leave even the extra cells alone.
    std::vector<std::int64_t> rows(npick(gen)), cols(rows.size());
    for (std::size_t c = 0; c < rows.size(); ++c) {
        rows[c] = std::uniform_int_distribution<int>(0, static_cast<int>(w.l) - 1)(gen);
        cols[c] = std::uniform_int_distribution<int>(0, static_cast<int>(w.f) - 1)(gen);
    }
    const std::size_t width = rows.size() + extra;
    // Columns stay below 6, so the codes end in 00 to 05 and 99 is not among them in types wide
    // enough to hold them.
    const E fill = value_of<E>(99);
    std::vector<E> out(w.n * width, fill);
    gather_picks(w.view(), rows.data(), cols.data(), rows.size(), w.n, out.data(),
                 static_cast<std::ptrdiff_t>(width * sizeof(E)));
    for (std::size_t k = 0; k < w.n; ++k) {
        for (std::size_t c = 0; c < rows.size(); ++c)
            EXPECT_TRUE(out[k * width + c] == w.at(k, rows[c], cols[c])) << "window " << k << " pick " << c;
        for (std::size_t e = rows.size(); e < width; ++e) EXPECT_TRUE(out[k * width + e] == fill);
    }
}

}  // namespace

TEST(GatherPicks, MatchesNaiveOverEveryAxisOrder) {
    std::mt19937 gen(11);
    const std::array<std::array<int, 3>, 6> orders = {
        {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
    for (int trial = 0; trial < 40; ++trial)
        for (const auto& order : orders) {
            // Direction repeats every 2 trials and extra width every 3, so 6 trials cover each
            // combination for each axis order.
            const bool reversed = trial % 2;
            const std::size_t extra = trial % 3;
            check_picks<double>(gen, order, reversed, extra);
            check_picks<std::int8_t>(gen, order, reversed, extra);
            check_picks<std::uint16_t>(gen, order, reversed, extra);
            check_picks<float>(gen, order, reversed, extra);
            check_picks<std::complex<double>>(gen, order, reversed, extra);
            check_picks<Three>(gen, order, reversed, extra);
        }
}

TEST(GatherPicks, ManyWindowsCrossTiles) {
    std::mt19937 gen(5);
    // The counts lie just below, at and just above 16 and 64, and 150 is a multiple of neither, so
    // both full groups and remainders occur.
    for (std::size_t n : {15, 16, 17, 63, 64, 65, 150})
        for (bool reversed : {false, true}) {
            check_picks<double>(gen, {0, 1, 2}, reversed, 1, n);
            check_picks<float>(gen, {2, 1, 0}, reversed, 0, n);
            check_picks<Three>(gen, {1, 0, 2}, reversed, 2, n);
        }
}

TEST(GatherPicks, TableWindowsWithRowsBeforeTheStart) {
    // Windows of a table one row apart; picks may reach rows before the window's
    // start and runs of neighbouring columns, whole rows included, are copied at once.
    for (bool f : {false, true}) {
        TestTable<std::int64_t> t(12, 4, f);
        // Rows are relative to the window start. With first = 3, the smallest offset, -2, reads
        // row 1 in window 0, and the largest, 3, reads row 3 + 5 + 3 = 11 in the last window, so
        // the picks stay inside the 12 rows.
        const std::vector<std::int64_t> rows = {-2, -2, -2, -2, 0, 1, 1, 3, -1};
        const std::vector<std::int64_t> cols = {0, 1, 2, 3, 2, 2, 3, 0, 1};
        const std::size_t first = 3, n = 6;
        std::vector<std::int64_t> out(n * rows.size());
        // Window k of this view starts at table row first + k, which lets the table be read as
        // overlapping windows without a copy.
        gather_picks(velora::windows::table_windows(t.view(), first), rows.data(), cols.data(), rows.size(), n,
                     out.data(), static_cast<std::ptrdiff_t>(rows.size() * sizeof(std::int64_t)));
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t c = 0; c < rows.size(); ++c)
                EXPECT_EQ(out[k * rows.size() + c], t.at(first + k + rows[c], cols[c])) << k << " " << c;
    }
}

TEST(GatherPicks, NothingToCopyWritesNothing) {
    TestTable<double> t(4, 2, false);
    std::vector<double> out(4, -1.0);
    const std::int64_t r[] = {0}, c[] = {1};
    const Windows w = velora::windows::table_windows(t.view(), 0);
    // First no picks, then no windows; in both cases out must stay as it was.
    gather_picks(w, r, c, 0, 3, out.data(), 16);
    gather_picks(w, r, c, 1, 0, out.data(), 16);
    for (double v : out) EXPECT_EQ(v, -1.0);
}
