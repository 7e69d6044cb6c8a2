// Window gathers over a strided table buffer.
//
// The table is R rows by C columns with byte strides (row_stride, col_stride), so
// C-ordered, Fortran-ordered and sliced numpy arrays are all read in place. The
// copies are element-size generic (1, 2, 4, 8 or 16 bytes), which keeps the
// element type of the table whatever it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velora::windows {

/// A read-only view of a 2-D table: base pointer, element size and byte strides.
struct Table {
    const void* data;
    std::size_t elem_size;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
};

/// True when element size `es` is one the gathers can copy.
bool supported_elem_size(std::size_t es);

/// Copies `n_blocks` blocks of `block_rows` consecutive rows restricted to the
/// columns `cols` into a row-major destination:
///   dst[k][r][j] = X[first_row + k + r][cols[j]],
/// block k starting `dst_stride` bytes after block k-1 (so a block can be the
/// left part of a wider output row). Rows and columns must lie in the table.
void gather_blocks(const Table& x, const std::int64_t* cols, std::size_t ncols, std::size_t first_row,
                   std::size_t n_blocks, std::size_t block_rows, void* dst, std::ptrdiff_t dst_stride);

/// Lag matrix: dst[k][c] = X[first_row + k - back[c]][cols[c]], one output row per
/// window k (first_row is the row right after window 0), rows `dst_stride` bytes
/// apart. Every first_row - back[c] must be a row of the table.
void gather_lags(const Table& x, const std::int64_t* back, const std::int64_t* cols, std::size_t nlags,
                 std::size_t first_row, std::size_t n_windows, void* dst, std::ptrdiff_t dst_stride);

}  // namespace velora::windows
