/*
 * Copies chosen elements of many equally spaced windows into output rows. gather_blocks and
 * gather_lags turn their requests into (row, column) picks over table_windows and hand them to
 * gather_picks. That function works out byte offsets once, since they are the same for every
 * window, merges adjacent picks into runs and selects a copy loop. Both loops go tile by tile,
 * then run by run, then window by window.
 */
#include "kernels/windows/window_gather.hpp"

#include <cstring>
#include <vector>

namespace velora::windows {
namespace {

/// Bytes of one window copied to one place of its output row.
struct Run {
    std::ptrdiff_t src;  // from the window's start
    std::size_t dst;     // from the output row's start
    std::size_t bytes;
};

/// The picks as runs: a pick right after the previous one in the buffer extends its run.
std::vector<Run> runs_of(const Windows& w, const std::int64_t* rows, const std::int64_t* cols, std::size_t npicks) {
    std::vector<Run> runs;
    const std::size_t es = w.elem_size;
    for (std::size_t c = 0; c < npicks; ++c) {
        // Offsets are signed because rows and strides may be negative.
        const std::ptrdiff_t at = rows[c] * w.row_stride + cols[c] * w.col_stride;
        // Only the source needs checking, as consecutive picks are always adjacent in the output
        // row. With 8-byte elements, offsets 0, 8, 24 give a 16-byte run and an 8-byte one.
        if (!runs.empty() && runs.back().src + static_cast<std::ptrdiff_t>(runs.back().bytes) == at)
            runs.back().bytes += es;
        else
            runs.push_back({at, c * es, es});
    }
    return runs;
}

// Windows are copied in tiles so that a pick's elements of neighbouring windows,
// often neighbours in the buffer, are read together.
constexpr std::size_t kTile = 16;

/// Every run one element of type E: typed loads and stores.
template <class E> void copy_elements(const char* base, std::ptrdiff_t ws, const std::vector<Run>& runs,
                                      std::size_t n_windows, char* dst, std::ptrdiff_t ds) {
    for (std::size_t k0 = 0; k0 < n_windows; k0 += kTile) {
        // The last tile may be short: 20 windows are copied as 0 to 15, then 16 to 19.
        const std::size_t k1 = k0 + kTile < n_windows ? k0 + kTile : n_windows;
        for (const Run& r : runs) {
            const char* in = base + static_cast<std::ptrdiff_t>(k0) * ws + r.src;
            char* out = dst + static_cast<std::ptrdiff_t>(k0) * ds + static_cast<std::ptrdiff_t>(r.dst);
            for (std::size_t k = k0; k < k1; ++k, in += ws, out += ds) {
                E v;
                std::memcpy(&v, in, sizeof(E));  // buffers need not be aligned
                std::memcpy(out, &v, sizeof(E));
            }
        }
    }
}

// Counterpart of copy_elements for runs of differing lengths or element sizes without a matching
// integer type; the byte count is known only at run time.
void copy_runs(const char* base, std::ptrdiff_t ws, const std::vector<Run>& runs, std::size_t n_windows, char* dst,
               std::ptrdiff_t ds) {
    for (std::size_t k0 = 0; k0 < n_windows; k0 += kTile) {
        const std::size_t k1 = k0 + kTile < n_windows ? k0 + kTile : n_windows;
        for (const Run& r : runs) {
            const char* in = base + static_cast<std::ptrdiff_t>(k0) * ws + r.src;
            char* out = dst + static_cast<std::ptrdiff_t>(k0) * ds + static_cast<std::ptrdiff_t>(r.dst);
            for (std::size_t k = k0; k < k1; ++k, in += ws, out += ds) std::memcpy(out, in, r.bytes);
        }
    }
}

}  // namespace

Windows table_windows(const Table& x, std::size_t first_row) {
    // The row stride serves twice below: it separates neighbouring windows as well as the rows
    // inside one, so successive windows overlap by all but one row.
    const char* start = static_cast<const char*>(x.data) + static_cast<std::ptrdiff_t>(first_row) * x.row_stride;
    return {start, x.elem_size, x.row_stride, x.row_stride, x.col_stride};
}

void gather_picks(const Windows& w, const std::int64_t* rows, const std::int64_t* cols, std::size_t npicks,
                  std::size_t n_windows, void* dst, std::ptrdiff_t dst_stride) {
    // With nothing to copy, neither pointer is touched.
    if (n_windows == 0 || npicks == 0 || w.elem_size == 0) return;
    const std::vector<Run> runs = runs_of(w, rows, cols, npicks);
    const char* base = static_cast<const char*>(w.data);
    char* out = static_cast<char*>(dst);
    bool single = true;
    // A merged run is longer than one element, so a single merge rules out the typed loops for the
    // whole call.
    for (const Run& r : runs) single = single && r.bytes == w.elem_size;
    // The unsigned types merely carry the bits, so a double passes through an 8-byte integer
    // unchanged.
    if (single && w.elem_size == 8)
        copy_elements<std::uint64_t>(base, w.window_stride, runs, n_windows, out, dst_stride);
    else if (single && w.elem_size == 4)
        copy_elements<std::uint32_t>(base, w.window_stride, runs, n_windows, out, dst_stride);
    else if (single && w.elem_size == 2)
        copy_elements<std::uint16_t>(base, w.window_stride, runs, n_windows, out, dst_stride);
    else if (single && w.elem_size == 1)
        copy_elements<std::uint8_t>(base, w.window_stride, runs, n_windows, out, dst_stride);
    else
        copy_runs(base, w.window_stride, runs, n_windows, out, dst_stride);
}

void gather_blocks(const Table& x, const std::int64_t* cols, std::size_t ncols, std::size_t first_row,
                   std::size_t n_blocks, std::size_t block_rows, void* dst, std::ptrdiff_t dst_stride) {
    // Picks are listed row by row to match the destination layout. When `cols` names every column
    // in order and the table is C-ordered without gaps, a whole block merges into one run.
    std::vector<std::int64_t> rows, picked;
    for (std::size_t r = 0; r < block_rows; ++r)
        for (std::size_t j = 0; j < ncols; ++j) {
            rows.push_back(static_cast<std::int64_t>(r));
            picked.push_back(cols[j]);
        }
    gather_picks(table_windows(x, first_row), rows.data(), picked.data(), rows.size(), n_blocks, dst, dst_stride);
}

void gather_lags(const Table& x, const std::int64_t* back, const std::int64_t* cols, std::size_t nlags,
                 std::size_t first_row, std::size_t n_windows, void* dst, std::ptrdiff_t dst_stride) {
    std::vector<std::int64_t> rows(nlags);
    // A lag counts backwards from the window's start, hence the negative row. With first_row 5 and
    // a lag of 2, window 0 reads row 3 and window 1 reads row 4.
    for (std::size_t c = 0; c < nlags; ++c) rows[c] = -back[c];
    gather_picks(table_windows(x, first_row), rows.data(), cols, nlags, n_windows, dst, dst_stride);
}

}  // namespace velora::windows
