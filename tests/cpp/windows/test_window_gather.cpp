#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <random>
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
    TestTable(std::size_t r, std::size_t c, bool f) : rows(r), cols(c), fortran(f), buf(r * c) {
        for (std::size_t i = 0; i < r; ++i)
            for (std::size_t j = 0; j < c; ++j) at(i, j) = static_cast<E>(100 * i + j);
    }
    E& at(std::size_t i, std::size_t j) { return fortran ? buf[j * rows + i] : buf[i * cols + j]; }
    Table view() const {
        const auto es = static_cast<std::ptrdiff_t>(sizeof(E));
        return fortran ? Table{buf.data(), sizeof(E), es, es * static_cast<std::ptrdiff_t>(rows)}
                       : Table{buf.data(), sizeof(E), es * static_cast<std::ptrdiff_t>(cols), es};
    }
};

template <class E> void check_blocks(bool fortran, const std::vector<std::int64_t>& cols, std::size_t first,
                                     std::size_t nblocks, std::size_t brows, std::size_t extra) {
    TestTable<E> t(12, 5, fortran);
    const std::size_t width = brows * cols.size() + extra;
    std::vector<E> out(nblocks * width, static_cast<E>(-7));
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
    check_blocks<double>(false, {0, 1, 2, 3, 4}, 0, 9, 4, 0);  // whole rows: one copy per block
    check_blocks<double>(false, {1, 2, 3}, 2, 6, 3, 0);        // a run of columns
}

TEST(GatherBlocks, ScatteredAndFortran) {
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
        const std::size_t first = 4, n = 6, width = back.size() + 1;
        std::vector<double> out(n * width, -3.0);
        gather_lags(t.view(), back.data(), cols.data(), back.size(), first, n, out.data(),
                    static_cast<std::ptrdiff_t>(width * sizeof(double)));
        for (std::size_t k = 0; k < n; ++k) {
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
    gather_lags(t.view(), back, cols, 1, 3, 3, out.data(), 4);
    EXPECT_EQ(out, (std::vector<std::int32_t>{1, 101, 201}));
}
