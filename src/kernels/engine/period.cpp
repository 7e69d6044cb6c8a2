/*
 * Provides numeric steps for finding seasonal periods in a series. The running median slides a
 * window one sample at a time through median_loop, over a sorted array for short windows and a
 * double heap for long ones. The Theil-Sen slope feeds the straight lines that fill the ends such
 * a median cannot reach. Separate functions score a candidate period by its phase means and reduce
 * a spectrum to whole periods. Peak picking reads bins ordered from long to short period, the
 * order that reduction yields when frequencies ascend. No data is kept between calls.
 */
#include "kernels/engine/period.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>

namespace velora::engine {

namespace {

// Running median of a full odd window: one array holds a max-heap of the lower half at
// negative positions, the median at 0 and a min-heap of the upper half at positive
// positions (children of i are 2i and 2i +- 1). Each sample of the ring buffer knows its
// heap position, so replacing the oldest sample is one sift of O(log w).
class WindowMedian {
  public:
    WindowMedian(const double* first, std::size_t w) : w_(w), k_(int(w / 2)), pos_(w), buf_(w) {
        // Offset to the middle of buf_, so indices -k_ to k_ are valid; with w = 5 they run from
        // -2 to 2.
        heap_ = buf_.data() + k_;
        std::vector<int> order(w);
        for (std::size_t i = 0; i < w; ++i) order[i] = int(i);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return first[a] < first[b]; });
        // Sorted descending from the median downwards is a valid max-heap, ascending upwards a min-heap.
        for (int r = 0; r < int(w); ++r) {
            const int at = r - k_;
            heap_[at < 0 ? -(k_ - r) : at] = {first[order[r]], order[r]};
            pos_[order[r]] = at < 0 ? -(k_ - r) : at;
        }
    }
    double median() const { return heap_[0].v; }
    void replace_oldest(double v) {
        // Samples are numbered by their slot in the ring, so the new value takes over the number
        // of the one it replaces and pos_ stays valid.
        const int item = oldest_;
        oldest_ = oldest_ + 1 == int(w_) ? 0 : oldest_ + 1;
        const int p = pos_[item];
        const double old = heap_[p].v;
        heap_[p].v = v;
        if (p > 0) {
            if (v > old) {
                min_down(p);
                return;
            }
            // A smaller value in the upper heap can only rise. If it reaches the median it may
            // still be below the top of the lower heap; that top then becomes the median and the
            // new value sinks into the lower heap.
            if (min_up(p) && exch_if_less(0, -1)) max_down(-1);
        } else if (p < 0) {
            if (v < old) {
                max_down(p);
                return;
            }
            if (max_up(p) && exch_if_less(1, 0)) min_down(1);
        } else {
            // The new value sits at the median itself, so it is compared with the top of each
            // heap. At most one of the two swaps happens, because the lower top never exceeds the
            // upper top.
            if (k_ && max_up(-1)) max_down(-1);
            if (k_ && min_up(1)) min_down(1);
        }
    }

  private:
    struct Slot {
        double v;
        int item;
    };
    bool less(int i, int j) const { return heap_[i].v < heap_[j].v; }
    void exch(int i, int j) {
        std::swap(heap_[i], heap_[j]);
        pos_[heap_[i].item] = i;
        pos_[heap_[j].item] = j;
    }
    bool exch_if_less(int i, int j) {
        if (!less(i, j)) return false;
        exch(i, j);
        return true;
    }
    void min_down(int i) {
        for (i *= 2; i <= k_; i *= 2) {
            // Picks the smaller child, so that after the swap the parent is not above either one;
            // the i < k_ test covers a last parent with a single child.
            if (i < k_ && less(i + 1, i)) ++i;
            if (!exch_if_less(i, i / 2)) break;
        }
    }
    void max_down(int i) {
        for (i *= 2; i >= -k_; i *= 2) {
            if (i > -k_ && less(i, i - 1)) --i;
            if (!exch_if_less(i / 2, i)) break;
        }
    }
    bool min_up(int i) {  // true when the value reached the median position
        while (i > 0 && exch_if_less(i, i / 2)) i /= 2;
        return i == 0;
    }
    bool max_up(int i) {
        while (i < 0 && exch_if_less(i / 2, i)) i /= 2;
        return i == 0;
    }

    std::size_t w_;
    int k_;
    std::vector<int> pos_;
    std::vector<Slot> buf_;
    Slot* heap_;
    int oldest_ = 0;
};

// Small windows: the window kept sorted; replacing the oldest sample moves only the values
// between its place and the new value's place (one short memmove, friendlier than heaps).
class SortedWindow {
  public:
    SortedWindow(const double* first, std::size_t w) : s_(first, first + w) { std::sort(s_.begin(), s_.end()); }
    double median() const { return s_[s_.size() / 2]; }
    void replace(double old, double v) {
        double* b = s_.data();
        double* e = b + s_.size();
        // The old value must be present in the window. Which of several equal values is found does
        // not matter, since only values are stored. Example: in {1, 3, 5}, replacing 1 by 4 shifts
        // 3 down and gives {3, 4, 5}.
        double* o = std::lower_bound(b, e, old);  // a value equal to the old one
        if (v > old) {
            // shift the values below v one place down, over the old value
            double* q = o;
            while (q + 1 < e && q[1] < v) {
                q[0] = q[1];
                ++q;
            }
            *q = v;
        } else {
            double* q = o;
            while (q > b && q[-1] > v) {
                q[0] = q[-1];
                --q;
            }
            *q = v;
        }
    }

  private:
    std::vector<double> s_;
};

template <class Window, class Step>
void median_loop(const double* x, std::size_t n, std::size_t h, double* out, const std::size_t* nan_before) {
    Window med(x, 2 * h + 1);
    for (std::size_t i = h; i + h < n; ++i) {
        // The difference of the two prefix counts is the number of NaN in x[i-h .. i+h]; a null
        // nan_before means there are none.
        out[i] = (nan_before && nan_before[i + h + 1] - nan_before[i - h]) ? std::numeric_limits<double>::quiet_NaN()
                                                                           : med.median();
        // The window moves on only if a next centre exists; otherwise x[i + h + 1] would lie past
        // the end.
        if (i + h + 1 < n) Step()(med, x[i - h], x[i + h + 1]);
    }
}
// The leaving value is ignored: the heap finds it by ring order, which holds because each step
// drops exactly the oldest sample.
struct HeapStep {
    void operator()(WindowMedian& m, double, double v) const { m.replace_oldest(v); }
};
struct SortedStep {
    void operator()(SortedWindow& m, double old, double v) const { m.replace(old, v); }
};

}  // namespace

void running_median(const double* x_in, std::size_t n, std::size_t h, double* out) {
    // Fills the h samples at each end, which the loop does not write. The output must not overlap
    // the input, as the loop still reads original samples after writing earlier results.
    std::copy(x_in, x_in + n, out);
    if (h == 0 || n < 2 * h + 1) return;
    const std::size_t w = 2 * h + 1;
    // NaN has no place in an ordering: windows holding one give NaN (as a median with NaN does);
    // for the ordering NaN stands in as +inf.
    bool any_nan = false;
    for (std::size_t i = 0; i < n && !any_nan; ++i) any_nan = std::isnan(x_in[i]);
    std::vector<double> xs;
    std::vector<std::size_t> nan_before;
    const double* x = x_in;
    if (any_nan) {
        xs.assign(x_in, x_in + n);
        nan_before.assign(n + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            nan_before[i + 1] = nan_before[i] + (std::isnan(xs[i]) ? 1 : 0);
            if (std::isnan(xs[i])) xs[i] = std::numeric_limits<double>::infinity();
        }
        x = xs.data();
    }
    const std::size_t* nb = any_nan ? nan_before.data() : nullptr;
    // Since w is odd, the sorted window serves h up to 7 and the heaps start at h = 8, w = 17.
    if (w <= 16)
        median_loop<SortedWindow, SortedStep>(x, n, h, out, nb);
    else
        median_loop<WindowMedian, HeapStep>(x, n, h, out, nb);
}

double theil_sen_slope(const double* y, std::size_t n) {
    std::vector<double> s;
    // All pairs are stored, so memory and time grow with the square of n.
    s.reserve(n * (n - 1) / 2);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            double v = (y[j] - y[i]) / double(j - i);
            // Returning here also keeps NaN out of nth_element, which needs a consistent ordering.
            if (std::isnan(v)) return std::numeric_limits<double>::quiet_NaN();
            s.push_back(v);
        }
    if (s.empty()) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t m = s.size() / 2;
    std::nth_element(s.begin(), s.begin() + m, s.end());
    double hi = s[m];
    if (s.size() % 2) return hi;
    // nth_element leaves the m smallest slopes in front, so their maximum is the lower middle
    // value. For n = 4 there are 6 slopes, m = 3, and the result averages the third and fourth
    // smallest.
    double lo = *std::max_element(s.begin(), s.begin() + m);
    return (lo + hi) / 2.0;
}

// Only the two ends of dst are written, so the caller supplies the middle. With window = 5, dst[0]
// is src[2] - 2 * left and dst[n - 1] is src[n - 3] + 2 * right.
void aglet(const double* src, std::size_t n, std::size_t window, double* dst) {
    const std::size_t half = window / 2;
    if (half == 0) return;
    const double left = theil_sen_slope(src, window);
    const double right = theil_sen_slope(src + (n - window), window);
    for (std::size_t k = 0; k < half; ++k) dst[k] = src[half] + (double(k) - double(half)) * left;
    for (std::size_t j = 0; j < half; ++j) dst[n - half + j] = src[n - half - 1] + double(j + 1) * right;
}

// Needs period >= 1, and at least two samples in every phase for a finite score: a single sample
// makes the factor f infinite, and an empty phase has the mean 0 / 0.
double phase_mean_cv_error(const double* x, std::size_t n, std::size_t period, std::vector<double>& seasons) {
    std::vector<double> cycles(period, 0.0), sum_y(period, 0.0), sum_y2(period, 0.0);
    std::size_t idx = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum_y[idx] += x[i];
        sum_y2[idx] += x[i] * x[i];
        cycles[idx] += 1.0;
        idx = (idx + 1) % period;
    }
    seasons.resize(period);
    double total = 0;
    for (std::size_t k = 0; k < period; ++k) {
        seasons[k] = sum_y[k] / cycles[k];
        const double sse = sum_y2[k] - sum_y[k] * sum_y[k] / cycles[k];
        // Leaving a sample out scales its distance from the phase mean by c / (c - 1), so no mean
        // is recomputed. Samples 1 and 3 give sse = 2 and f = 2, hence 8, which equals the two
        // errors of 2 squared and summed.
        const double f = cycles[k] / (cycles[k] - 1.0);
        total += f * f * sse;
    }
    double cv = total / double(n);
    // Absorbs the rounding left by subtracting nearly equal sums, which can even be negative. The
    // limit is absolute, so it depends on the scale of x.
    if (std::fabs(cv) <= 1e-8) cv = 0.0;
    return cv;
}

void periods_from_spectrum(const double* freqs, const double* power, std::size_t n, long nperseg, double min_period,
                           double max_period, std::vector<long>& periods_out, std::vector<double>& power_out) {
    std::vector<long> periods;
    std::vector<double> pw;
    // nearbyint follows the current rounding mode; to nearest, 2.5 becomes 2 and 3.5 becomes 4.
    // The mode stays set for the calling thread after return.
    std::fesetround(FE_TONEAREST);
    for (std::size_t i = 1; i < n; ++i) {
        periods.push_back(long(std::nearbyint(1.0 / freqs[i])));
        pw.push_back(power[i]);
    }
    // Merge neighbours of equal period, keeping the value of largest magnitude.
    std::vector<long> mp;
    std::vector<double> mw;
    for (std::size_t i = 0; i < periods.size(); ++i) {
        if (!mp.empty() && mp.back() == periods[i]) {
            // The negated test lets the later value win on equal magnitudes and when either is
            // NaN.
            if (!(std::fabs(mw.back()) > std::fabs(pw[i]))) mw.back() = pw[i];
        } else {
            mp.push_back(periods[i]);
            mw.push_back(pw[i]);
        }
    }
    // Done after merging, so every bin that rounded to nperseg is cleared with it.
    for (std::size_t i = 0; i < mp.size(); ++i)
        if (mp[i] == nperseg) mw[i] = 0.0;
    long at_or_above = 0, below = 0;
    for (long p : mp) {
        if (p >= max_period) ++at_or_above;
        if (p < min_period) ++below;
    }
    const long len = long(mp.size());
    // Counts serve as positions here, which requires periods in descending order, hence ascending
    // frequencies. For 12, 6, 4, 3, 2 with limits 3 and 5, lo = 1 and hi = 4 keep 6, 4, 3.
    const long lo = std::max(at_or_above - 1, 0L), hi = len - below;
    periods_out.clear();
    power_out.clear();
    for (long i = lo; i < hi; ++i) {
        periods_out.push_back(mp[i]);
        power_out.push_back(mw[i]);
    }
}

std::vector<PeriodPeak> spectrum_peaks(const std::vector<long>& periods, const std::vector<double>& power,
                                       double thresh) {
    std::vector<PeriodPeak> out;
    const std::size_t n = power.size();
    double mx = 0;
    for (double v : power) mx = std::max(mx, std::fabs(v));
    const double keep = mx * thresh;
    std::vector<double> work(power);
    // Marks bins already returned. A zeroed bin alone would still pass the test against keep when
    // keep is 0, and could be picked again.
    std::vector<char> taken(n, 0);
    for (std::size_t round = 0; round < n; ++round) {
        std::size_t best = n;
        for (std::size_t i = 0; i < n; ++i)
            if (!taken[i] && (best == n || std::fabs(work[i]) > std::fabs(work[best]))) best = i;
        if (best == n || std::fabs(work[best]) < keep) break;
        // With descending periods the next bin is the lower bracket and the previous one the
        // upper; at either end the bin's own period stands in. The reported power keeps its sign.
        out.push_back(
            {periods[best], power[best], periods[std::min(best + 1, n - 1)], periods[best == 0 ? 0 : best - 1]});
        work[best] = 0.0;
        taken[best] = 1;
    }
    return out;
}

}  // namespace velora::engine
