// Window gathers over strided buffers.
//
// Windows are read in place from a strided buffer: a table of rows by columns
// (window k starting one row after window k-1) or an array of windows (N, L, F)
// that a cutting returned. C-ordered, Fortran-ordered and sliced numpy arrays are
// all read without a copy. The copies move whole elements of any size, which keeps
// the element type of the buffer whatever it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velora::windows {

/// Windows over a strided buffer: window k starts `window_stride` bytes after
/// window k-1 (`data` is window 0), and its element (row, col) lies
/// row * row_stride + col * col_stride bytes after its start.
struct Windows {
    const void* data;
    std::size_t elem_size;
    std::ptrdiff_t window_stride;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
};

/// A read-only view of a 2-D table: base pointer, element size and byte strides.
struct Table {
    const void* data;
    std::size_t elem_size;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t col_stride;
};

/// The windows of a table that start at rows first_row, first_row + 1, ...
Windows table_windows(const Table& x, std::size_t first_row);

/// The picked elements of each window as one output row:
///   dst[k][c] = W[k](rows[c], cols[c])   for k < n_windows, c < npicks,
/// output rows `dst_stride` bytes apart (so the picks can fill the left part of
/// a wider row). Picks may repeat and come in any order; rows may be negative
/// (before the window's start). Picks lying next to each other in the buffer are
/// copied as one run of bytes.
void gather_picks(const Windows& w, const std::int64_t* rows, const std::int64_t* cols, std::size_t npicks,
                  std::size_t n_windows, void* dst, std::ptrdiff_t dst_stride);

/// Copies `n_blocks` blocks of `block_rows` consecutive rows restricted to the
/// columns `cols` into a row-major destination:
///   dst[k][r][j] = X[first_row + k + r][cols[j]],
/// block k starting `dst_stride` bytes after block k-1. Rows and columns must lie
/// in the table. (gather_picks with every row of the block, column by column.)
void gather_blocks(const Table& x, const std::int64_t* cols, std::size_t ncols, std::size_t first_row,
                   std::size_t n_blocks, std::size_t block_rows, void* dst, std::ptrdiff_t dst_stride);

/// Lag matrix: dst[k][c] = X[first_row + k - back[c]][cols[c]], one output row per
/// window k (first_row is the row right after window 0), rows `dst_stride` bytes
/// apart. Every first_row - back[c] must be a row of the table. (gather_picks with
/// rows -back[c] of the windows starting at first_row.)
void gather_lags(const Table& x, const std::int64_t* back, const std::int64_t* cols, std::size_t nlags,
                 std::size_t first_row, std::size_t n_windows, void* dst, std::ptrdiff_t dst_stride);

}  // namespace velora::windows
