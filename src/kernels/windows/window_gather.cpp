#include "kernels/windows/window_gather.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velora::windows {
namespace {

struct Bytes16 {
    std::uint64_t lo, hi;
};

template <class E> inline E load(const char* p) {
    E v;
    std::memcpy(&v, p, sizeof(E));  // tables need not be aligned
    return v;
}

// Packs rows row0 .. row0+nrows-1 of the columns `cols` into a dense row-major
// buffer, walking the table along its shorter stride so reads stay sequential.
template <class E> void pack_rows(const Table& x, const std::int64_t* cols, std::size_t ncols, std::size_t row0,
                                  std::size_t nrows, char* out) {
    const char* base = static_cast<const char*>(x.data);
    const std::ptrdiff_t rs = x.row_stride, cs = x.col_stride;
    E* o = reinterpret_cast<E*>(out);
    if (std::llabs(cs) <= std::llabs(rs)) {
        for (std::size_t r = 0; r < nrows; ++r) {
            const char* row = base + static_cast<std::ptrdiff_t>(row0 + r) * rs;
            E* orow = o + r * ncols;
            for (std::size_t j = 0; j < ncols; ++j) orow[j] = load<E>(row + cols[j] * cs);
        }
    } else {
        for (std::size_t j = 0; j < ncols; ++j) {
            const char* col = base + cols[j] * cs + static_cast<std::ptrdiff_t>(row0) * rs;
            for (std::size_t r = 0; r < nrows; ++r) o[r * ncols + j] = load<E>(col + r * rs);
        }
    }
}

void pack_any(const Table& x, const std::int64_t* cols, std::size_t ncols, std::size_t row0, std::size_t nrows,
              char* out) {
    switch (x.elem_size) {
        case 1:
            pack_rows<std::uint8_t>(x, cols, ncols, row0, nrows, out);
            break;
        case 2:
            pack_rows<std::uint16_t>(x, cols, ncols, row0, nrows, out);
            break;
        case 4:
            pack_rows<std::uint32_t>(x, cols, ncols, row0, nrows, out);
            break;
        case 8:
            pack_rows<std::uint64_t>(x, cols, ncols, row0, nrows, out);
            break;
        default:
            pack_rows<Bytes16>(x, cols, ncols, row0, nrows, out);
            break;
    }
}

template <class E> void lag_rows(const char* packed, const std::int64_t* offset, std::size_t nlags,
                                 std::size_t n_windows, char* dst, std::ptrdiff_t dst_stride) {
    const E* p = reinterpret_cast<const E*>(packed);
    for (std::size_t k = 0; k < n_windows; ++k) {
        char* out = dst + static_cast<std::ptrdiff_t>(k) * dst_stride;
        for (std::size_t c = 0; c < nlags; ++c) {
            const E v = p[(k + static_cast<std::size_t>(offset[c])) * nlags + c];
            std::memcpy(out + c * sizeof(E), &v, sizeof(E));
        }
    }
}

}  // namespace

bool supported_elem_size(std::size_t es) {
    return es == 1 || es == 2 || es == 4 || es == 8 || es == 16;
}

void gather_blocks(const Table& x, const std::int64_t* cols, std::size_t ncols, std::size_t first_row,
                   std::size_t n_blocks, std::size_t block_rows, void* dst_, std::ptrdiff_t dst_stride) {
    if (n_blocks == 0 || block_rows == 0 || ncols == 0) return;
    char* dst = static_cast<char*>(dst_);
    const char* base = static_cast<const char*>(x.data);
    const std::size_t es = x.elem_size;
    const std::size_t run = ncols * es;  // bytes of one selected row

    bool contiguous = x.col_stride == static_cast<std::ptrdiff_t>(es);
    for (std::size_t j = 1; contiguous && j < ncols; ++j)
        contiguous = cols[j] == cols[0] + static_cast<std::int64_t>(j);

    if (contiguous) {
        // The selection of a row is one run of bytes: copy rows (or whole blocks) directly.
        const char* start = base + static_cast<std::ptrdiff_t>(first_row) * x.row_stride + cols[0] * x.col_stride;
        if (x.row_stride == static_cast<std::ptrdiff_t>(run)) {
            for (std::size_t k = 0; k < n_blocks; ++k)
                std::memcpy(dst + static_cast<std::ptrdiff_t>(k) * dst_stride, start + k * run, block_rows * run);
        } else {
            for (std::size_t k = 0; k < n_blocks; ++k) {
                char* out = dst + static_cast<std::ptrdiff_t>(k) * dst_stride;
                const char* in = start + static_cast<std::ptrdiff_t>(k) * x.row_stride;
                for (std::size_t r = 0; r < block_rows; ++r)
                    std::memcpy(out + r * run, in + static_cast<std::ptrdiff_t>(r) * x.row_stride, run);
            }
        }
        return;
    }

    // Scattered columns or a column-major table: pack the rows once, after which
    // every block is a single contiguous copy.
    const std::size_t nrows = n_blocks + block_rows - 1;
    std::vector<char> packed(nrows * run);
    pack_any(x, cols, ncols, first_row, nrows, packed.data());
    for (std::size_t k = 0; k < n_blocks; ++k)
        std::memcpy(dst + static_cast<std::ptrdiff_t>(k) * dst_stride, packed.data() + k * run, block_rows * run);
}

void gather_lags(const Table& x, const std::int64_t* back, const std::int64_t* cols, std::size_t nlags,
                 std::size_t first_row, std::size_t n_windows, void* dst_, std::ptrdiff_t dst_stride) {
    if (n_windows == 0 || nlags == 0) return;
    char* dst = static_cast<char*>(dst_);
    const std::int64_t max_back = *std::max_element(back, back + nlags);
    const std::int64_t min_back = *std::min_element(back, back + nlags);
    const std::size_t row0 = static_cast<std::size_t>(static_cast<std::int64_t>(first_row) - max_back);
    const std::size_t nrows = n_windows + static_cast<std::size_t>(max_back - min_back);
    // Rows of the lag columns, packed: window k reads packed row k + (max_back - back[c]).
    std::vector<char> packed(nrows * nlags * x.elem_size);
    pack_any(x, cols, nlags, row0, nrows, packed.data());
    std::vector<std::int64_t> offset(nlags);
    for (std::size_t c = 0; c < nlags; ++c) offset[c] = max_back - back[c];
    switch (x.elem_size) {
        case 1:
            lag_rows<std::uint8_t>(packed.data(), offset.data(), nlags, n_windows, dst, dst_stride);
            break;
        case 2:
            lag_rows<std::uint16_t>(packed.data(), offset.data(), nlags, n_windows, dst, dst_stride);
            break;
        case 4:
            lag_rows<std::uint32_t>(packed.data(), offset.data(), nlags, n_windows, dst, dst_stride);
            break;
        case 8:
            lag_rows<std::uint64_t>(packed.data(), offset.data(), nlags, n_windows, dst, dst_stride);
            break;
        default:
            lag_rows<Bytes16>(packed.data(), offset.data(), nlags, n_windows, dst, dst_stride);
            break;
    }
}

}  // namespace velora::windows
