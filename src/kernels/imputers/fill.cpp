/*
 * Replaces missing cells in a table of doubles with the previous value, the next value or a
 * constant, column by column. fill takes row-major data and cuts the rows into chunks, so a gap
 * may cross a chunk border. It therefore first finds the value each chunk hands on, chains these
 * serially into per-chunk start values, and only then writes output. fill_columns takes
 * column-major data and gives whole columns to threads, which needs no such hand-over.
 */
#include "kernels/imputers/fill.hpp"

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

namespace velora::imputers {
namespace {

struct Test {
    double marker;
    bool nan_marker;
    // NaN is missing whatever the marker: with marker -1, both -1 and NaN are filled.
    bool operator()(double v) const { return std::isnan(v) || (!nan_marker && v == marker); }
};

// Rows [r0, r1) of the table; `state` holds, per column, the value a missing cell
// takes (the carried value for Previous/Next, the constant otherwise).
void fill_rows(const double* x, std::size_t cols, const std::uint8_t* act, Test miss, FillRule rule, std::size_t r0,
               std::size_t r1, double* state, double* out) {
    if (rule == FillRule::Next) {
        // Testing before decrementing lets the unsigned index stop correctly even when r0 is 0.
        for (std::size_t r = r1; r-- > r0;) {
            const double* xr = x + r * cols;
            double* orow = out + r * cols;
            for (std::size_t c = 0; c < cols; ++c) {
                const double v = xr[c];
                const double o = act[c] && miss(v) ? state[c] : v;
                // A missing cell writes the carried value back unchanged, so a run of gaps repeats
                // one value.
                if (act[c]) state[c] = o;
                orow[c] = o;
            }
        }
        return;
    }
    // For Constant the state is never updated, so it stays at the fallback for every row.
    const bool carry = rule == FillRule::Previous;
    for (std::size_t r = r0; r < r1; ++r) {
        const double* xr = x + r * cols;
        double* orow = out + r * cols;
        for (std::size_t c = 0; c < cols; ++c) {
            const double v = xr[c];
            const double o = act[c] && miss(v) ? state[c] : v;
            if (carry && act[c]) state[c] = o;
            orow[c] = o;
        }
    }
}

// The value rows [r0, r1) hand on to their neighbour chunk in column c: the last
// (Previous) or first (Next) non-missing value; `found` false when there is none.
double chunk_edge(const double* x, std::size_t cols, std::size_t c, Test miss, FillRule rule, std::size_t r0,
                  std::size_t r1, bool* found) {
    *found = false;
    // The scan starts at the border facing the receiving chunk and stops at the first valid value.
    if (rule == FillRule::Previous) {
        for (std::size_t r = r1; r-- > r0;)
            if (!miss(x[r * cols + c])) {
                *found = true;
                return x[r * cols + c];
            }
    } else {
        for (std::size_t r = r0; r < r1; ++r)
            if (!miss(x[r * cols + c])) {
                *found = true;
                return x[r * cols + c];
            }
    }
    // Placeholder only; callers must look at found, since 0.0 may also be real data.
    return 0.0;
}

// Runs work(t) for t = 0 .. threads - 1, work(0) on the calling thread.
template <class Work> void on_threads(unsigned threads, Work&& work) {
    // Joining before returning keeps the caller's locals, which the work lambdas capture by
    // reference, alive while threads use them.
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
    for (auto& th : pool) th.join();
}

}  // namespace

unsigned fill_threads(std::size_t cells, unsigned limit) {
    const std::size_t per_thread = 1u << 18;  // below this a thread costs more than it saves
    // Rounds down: 1,000,000 cells / 262,144 gives 3 threads, or 2 if limit is 2.
    std::size_t t = cells / per_thread;
    if (t < 1) t = 1;
    if (limit < 1) limit = 1;
    return static_cast<unsigned>(std::min<std::size_t>(t, limit));
}

void fill(const double* x, std::size_t rows, std::size_t cols, const std::uint8_t* active, Missing missing,
          FillRule rule, double fallback, double* out, unsigned threads) {
    if (rows == 0 || cols == 0) return;
    // Declared at function scope because active may point into it until the last thread has
    // finished.
    std::vector<std::uint8_t> all;
    if (!active) {
        all.assign(cols, 1);
        active = all.data();
    }
    const Test miss{missing.marker, std::isnan(missing.marker)};
    if (threads < 1) threads = 1;
    // With no more threads than rows, no chunk is empty.
    if (threads > rows) threads = static_cast<unsigned>(rows);

    std::vector<std::size_t> bounds(threads + 1);
    // Neighbouring chunks share a bound, so rows are covered once: 10 rows on 4 threads give 0, 2,
    // 5, 7, 10.
    for (unsigned t = 0; t <= threads; ++t) bounds[t] = rows * t / threads;

    // Value each chunk starts from in every column: the fallback, or the value
    // carried over from the chunks before it (after it, for Next).
    std::vector<double> state(static_cast<std::size_t>(threads) * cols, fallback);
    if (threads > 1 && rule != FillRule::Constant) {
        std::vector<double> edge(state.size());
        // Bytes rather than vector<bool>, whose packed bits could not be written by several
        // threads at once.
        std::vector<std::uint8_t> has(state.size(), 0);
        auto edges = [&](unsigned t) {
            for (std::size_t c = 0; c < cols; ++c) {
                if (!active[c]) continue;
                bool found;
                edge[t * cols + c] = chunk_edge(x, cols, c, miss, rule, bounds[t], bounds[t + 1], &found);
                has[t * cols + c] = found;
            }
        };
        on_threads(threads, edges);
        // Must run in carry order, as a chunk without valid values passes on its own start value.
        // For Previous with chunks {5, NaN}, {NaN, NaN}, {NaN, 7}, chunk 1 starts from 5 and so
        // does chunk 2.
        for (std::size_t c = 0; c < cols; ++c) {
            if (rule == FillRule::Previous) {
                for (unsigned t = 1; t < threads; ++t)
                    state[t * cols + c] =
                        has[(t - 1) * cols + c] ? edge[(t - 1) * cols + c] : state[(t - 1) * cols + c];
            } else {
                // Mirror image for Next: the last chunk keeps the fallback and values travel
                // towards the first.
                for (unsigned t = threads - 1; t-- > 0;)
                    state[t * cols + c] =
                        has[(t + 1) * cols + c] ? edge[(t + 1) * cols + c] : state[(t + 1) * cols + c];
            }
        }
    }

    // Each thread updates only its own cols-wide slice of state and its own output rows.
    auto work = [&](unsigned t) {
        fill_rows(x, cols, active, miss, rule, bounds[t], bounds[t + 1], state.data() + t * cols, out);
    };
    on_threads(threads, work);
}

// Cell (r, c) is at x[c * rows + r] here. Gaps before the first valid value (after the last, for
// Next) get the fallback.
void fill_columns(const double* x, std::size_t rows, std::size_t cols, const std::uint8_t* active, Missing missing,
                  FillRule rule, double fallback, double* out, unsigned threads) {
    if (rows == 0 || cols == 0) return;
    const Test miss{missing.marker, std::isnan(missing.marker)};
    auto column = [&](std::size_t c) {
        const double* xc = x + c * rows;
        double* oc = out + c * rows;
        if (active && !active[c]) {
            // Inactive columns are copied unchanged; when filling in place they are already there.
            if (oc != xc) std::copy(xc, xc + rows, oc);
            return;
        }
        double carried = fallback;
        if (rule == FillRule::Next) {
            for (std::size_t r = rows; r-- > 0;) {
                const double v = xc[r];
                carried = miss(v) ? carried : v;
                oc[r] = carried;
            }
        } else if (rule == FillRule::Previous) {
            for (std::size_t r = 0; r < rows; ++r) {
                const double v = xc[r];
                carried = miss(v) ? carried : v;
                oc[r] = carried;
            }
        } else {
            for (std::size_t r = 0; r < rows; ++r) oc[r] = miss(xc[r]) ? fallback : xc[r];
        }
    };
    if (threads < 1) threads = 1;
    if (threads > cols) threads = static_cast<unsigned>(cols);
    auto work = [&](unsigned t) {
        // Columns are dealt out in turn: with 5 columns and 2 threads, thread 0 takes 0, 2, 4 and
        // thread 1 takes 1, 3.
        for (std::size_t c = t; c < cols; c += threads) column(c);
    };
    on_threads(threads, work);
}

}  // namespace velora::imputers
