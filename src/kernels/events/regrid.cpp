#include "kernels/events/regrid.hpp"

#include <cmath>
#include <cstring>

namespace velora::events {

Buckets assign_buckets(const double* t, std::size_t n, double res, std::size_t G, Assign how) {
    Buckets b;
    b.winner.assign(G, -1);
    std::vector<double> best(G);
    const double t0 = t[0];
    const double last = t0 + (double)(G - 1) * res;
    const double step = G > 1 ? (t0 + 1.0 * res) - t0 : 1.0;  // the grid's own first step
    for (std::size_t e = 0; e < n; ++e) {
        const double x = t[e];
        std::int64_t p;
        if (x < t0)
            p = 0;
        else if (!(x < last))  // at or after the last grid time; NaN compares false and lands here too
            p = (std::int64_t)G - 1;
        else {
            double q = (x - t0) / step;
            // round half to even (the default rounding mode), or floor
            p = (std::int64_t)(how == Assign::MinDistance ? std::nearbyint(q) : std::floor(q));
        }
        if (p < 0 || p >= (std::int64_t)G) {
            b.failed_event = (std::int64_t)e;
            return b;
        }
        const double d = std::fabs((t0 + (double)p * res) - x);
        // closest first, as numpy's argmin picks: the first NaN distance wins over any number
        if (b.winner[p] < 0 || (!std::isnan(best[p]) && (std::isnan(d) || d < best[p]))) {
            b.winner[p] = (std::int64_t)e;
            best[p] = d;
        }
    }
    // every event lands in one point: those beyond one per point are the dropped ones
    std::int64_t filled = 0;
    for (std::size_t p = 0; p < G; ++p) filled += b.winner[p] >= 0;
    b.ndropped = (std::int64_t)n - filled;
    b.nzeropad = (std::int64_t)G - filled;
    return b;
}

std::vector<std::int64_t> keep_points(const std::vector<std::int64_t>& winner, std::int64_t drop_n,
                                      std::int64_t& skipped) {
    std::vector<std::int64_t> kept;
    kept.reserve(winner.size());
    skipped = 0;
    std::int64_t run = 0;
    for (std::size_t p = 0; p < winner.size(); ++p) {
        run = winner[p] < 0 ? run + 1 : 0;
        if (drop_n > 0 && run >= drop_n)
            ++skipped;
        else
            kept.push_back((std::int64_t)p);
    }
    return kept;
}

namespace {
/// Rows of whole 8-byte words: fixed-size copies the compiler turns into plain moves.
void gather_words(const char* src, std::size_t words, const char* pad, const std::int64_t* idx, std::size_t count,
                  char* dst) {
    const std::size_t row = words * 8;
    for (std::size_t r = 0; r < count; ++r, dst += row) {
        const char* from = idx[r] < 0 ? pad : src + (std::size_t)idx[r] * row;
        for (std::size_t w = 0; w < words; ++w) std::memcpy(dst + 8 * w, from + 8 * w, 8);
    }
}
}  // namespace

void gather_rows(const char* src, std::size_t row_bytes, const char* pad, const std::int64_t* idx, std::size_t count,
                 char* dst) {
    if (row_bytes % 8 == 0) {
        gather_words(src, row_bytes / 8, pad, idx, count, dst);
        return;
    }
    for (std::size_t r = 0; r < count; ++r, dst += row_bytes)
        std::memcpy(dst, idx[r] < 0 ? pad : src + (std::size_t)idx[r] * row_bytes, row_bytes);
}

std::size_t window_count(std::size_t L, std::size_t wlen, std::size_t wstep) {
    return L >= wlen ? (L - wlen) / wstep + 1 : 0;
}

void index_windows(std::size_t nsamples, std::size_t head, std::size_t tail, std::size_t wlen, std::size_t wstep,
                   std::int64_t* out) {
    const std::size_t L = head + nsamples + tail, W = window_count(L, wlen, wstep);
    for (std::size_t w = 0; w < W; ++w)
        for (std::size_t s = 0; s < wlen; ++s) {
            std::size_t q = w * wstep + s;  // position in the padded sequence
            *out++ = (q < head || q >= head + nsamples) ? -1 : (std::int64_t)(q - head);
        }
}

void differs_from(const char* windows, std::size_t count, std::size_t window_bytes, const char* pattern,
                  unsigned char* keep) {
    for (std::size_t w = 0; w < count; ++w)
        keep[w] = std::memcmp(windows + w * window_bytes, pattern, window_bytes) != 0;
}

}  // namespace velora::events
