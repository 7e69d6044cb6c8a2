#include "kernels/engine/knn_detector.hpp"

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <stdexcept>
#include <utility>

namespace velora::engine {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kStateTag = 7301.0;  // first entry of a saved state

/// d[l] += (a - r[l])^2 - (b - rw[l])^2 for l in [lo, hi]: the hot loop, also built for AVX2
/// and picked at load time by the processor.
#if defined(__GNUC__) && defined(__x86_64__) && !defined(__clang__)
#define VELORA_KNN_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VELORA_KNN_CLONES
#endif
VELORA_KNN_CLONES void slide(double* d, const double* r, const double* rw, double a, double b, long lo, long hi) {
    for (long l = lo; l <= hi; ++l) {
        const double u = a - r[l], v = b - rw[l];
        d[l] += u * u - v * v;
    }
}

/// Smallest of d[0..n) (+inf for none), four independent lanes so the loop vectorises.
VELORA_KNN_CLONES double smallest(const double* d, long n) {
    double m[4] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    long i = 0;
    for (; i + 4 <= n; i += 4)
        for (int j = 0; j < 4; ++j) m[j] = d[i + j] < m[j] ? d[i + j] : m[j];
    for (; i < n; ++i) m[0] = d[i] < m[0] ? d[i] : m[0];
    return std::min(std::min(m[0], m[1]), std::min(m[2], m[3]));
}

using Key = std::pair<double, std::uint64_t>;  // (score, arrival number): equal scores stay apart
using OrderTree = __gnu_pbds::tree<Key, __gnu_pbds::null_type, std::less<Key>, __gnu_pbds::rb_tree_tag,
                                   __gnu_pbds::tree_order_statistics_node_update>;

}  // namespace

struct WindowedKnnDetector::Scores {
    OrderTree tree;
    std::deque<Key> arrival;
    std::uint64_t next = 0;
};

WindowedKnnDetector::WindowedKnnDetector(double confidence, int k, int min_windows, bool regular_interval, int window,
                                         long history, Interpolation interpolation)
    : confidence_(confidence),
      k_(k),
      min_windows_(min_windows),
      regular_(regular_interval),
      w_(window),
      history_(history),
      interp_(interpolation),
      scores_(std::make_unique<Scores>()) {
    if (!(confidence > 0.0 && confidence <= 1.0)) throw std::invalid_argument("confidence_interval must lie in (0, 1]");
    if (k < 1) throw std::invalid_argument("k_nearest_windows must be at least 1");
    if (window < 1) throw std::invalid_argument("window_size must be at least 1");
    reset();
}

WindowedKnnDetector::WindowedKnnDetector(const WindowedKnnDetector& o)
    : confidence_(o.confidence_),
      k_(o.k_),
      min_windows_(o.min_windows_),
      regular_(o.regular_),
      w_(o.w_),
      history_(o.history_),
      interp_(o.interp_),
      cap_(o.cap_),
      pos_(o.pos_),
      ring_(o.ring_),
      d2_(o.d2_),
      count_(o.count_),
      since_refresh_(o.since_refresh_),
      last_value_(o.last_value_),
      last_time_(o.last_time_),
      interval_(o.interval_),
      scores_(std::make_unique<Scores>(*o.scores_)) {}

WindowedKnnDetector::~WindowedKnnDetector() = default;

void WindowedKnnDetector::reset() {
    // The ring starts small and grows with the stream (push): a window or history far longer
    // than the values seen costs nothing up front.
    cap_ = 0;
    ring_.clear();
    d2_.clear();
    grow(std::min<std::size_t>(ring_limit(), 1024));
    pos_ = 0;
    count_ = 0;
    since_refresh_ = 0;
    last_value_ = kNaN;
    last_time_ = -1.0;
    interval_ = kNaN;
    scores_ = std::make_unique<Scores>();
}

std::size_t WindowedKnnDetector::ring_limit() const {
    // every lag up to the history plus one window behind it; without a history, every value
    return history_ > 0 ? std::size_t(history_) + std::size_t(w_) + 2 : std::numeric_limits<std::size_t>::max();
}

void WindowedKnnDetector::grow(std::size_t capacity) {
    std::vector<double> ring(2 * capacity, 0.0);
    const std::size_t keep = std::min<std::size_t>(std::size_t(count_), cap_);
    // newest first at position 0 of the new ring
    for (std::size_t j = 0; j < keep; ++j) ring[j] = ring[j + capacity] = ring_[pos_ + j];
    ring_.swap(ring);
    cap_ = capacity;
    pos_ = 0;
    d2_.resize(capacity, 0.0);
}

long WindowedKnnDetector::max_lag() const {
    // windows end at positions w-1 .. count-1; the newest ends at count-1
    long lag = long(count_) - long(w_);
    if (history_ > 0) lag = std::min(lag, history_);
    return lag;
}

double WindowedKnnDetector::exact(long lag) const {
    const double* r = ring_.data() + pos_;
    double s = 0.0;
    for (int j = 0; j < w_; ++j) {
        const double d = r[j] - r[std::size_t(lag) + std::size_t(j)];
        s += d * d;
    }
    return s;
}

void WindowedKnnDetector::push(double value) {
    // The windows read at most the count_ + 1 newest values (and at most ring_limit()).
    if (std::size_t(count_) + 2 > cap_ && cap_ < ring_limit()) grow(std::min(2 * cap_, ring_limit()));
    const long before = max_lag();  // lags valid for the previous window
    pos_ = pos_ == 0 ? cap_ - 1 : pos_ - 1;
    ring_[pos_] = ring_[pos_ + cap_] = value;
    ++count_;
    if (count_ < w_) return;
    const long after = max_lag();
    const double* r = ring_.data() + pos_;
    double* d = d2_.data();
    if (++since_refresh_ >= kRefresh) {
        since_refresh_ = 0;
        for (long l = w_; l <= after; ++l) d[l] = exact(l);
        return;
    }
    // Slide every known lag along its diagonal: add the newest pair, drop the oldest.
    const double a = r[0], b = r[w_];
    const long hi = std::min(before, after);
    slide(d, r, r + w_, a, b, w_, hi);
    for (long l = std::max<long>(hi + 1, w_); l <= after; ++l) d[l] = exact(l);
}

double WindowedKnnDetector::quantile() const {
    const auto& tree = scores_->tree;
    const std::size_t n = tree.size();
    const double pos = confidence_ * double(n - 1);
    const std::size_t lo = std::size_t(std::floor(pos));
    const double frac = pos - double(lo);
    const double a = tree.find_by_order(lo)->first;
    if (frac == 0.0 || lo + 1 >= n) return a;
    const double b = tree.find_by_order(lo + 1)->first;
    return a + (b - a) * frac;
}

KnnOutcome WindowedKnnDetector::learn(double value, bool judge) {
    push(value);
    last_value_ = value;
    KnnOutcome out{false, kNaN, kNaN};
    const long lag_hi = max_lag();
    const long windows = lag_hi - w_ + 1;
    if (windows < std::max<long>(min_windows_, k_)) return out;
    // k smallest squared distances of the newest window
    const double* d = d2_.data() + w_;
    double s;
    if (k_ == 1) {
        s = std::sqrt(std::max(smallest(d, windows), 0.0));
    } else {
        scratch_.assign(d, d + windows);
        std::nth_element(scratch_.begin(), scratch_.begin() + (k_ - 1), scratch_.end());
        s = 0.0;
        for (int j = 0; j < k_; ++j) s += std::sqrt(std::max(scratch_[std::size_t(j)], 0.0));
        s /= double(k_);
    }
    out.score = s;
    auto& sc = *scores_;
    if (!sc.tree.empty()) {
        out.threshold = quantile();
        out.anomaly = judge && s > out.threshold;
    }
    const Key key{s, sc.next++};
    sc.tree.insert(key);
    sc.arrival.push_back(key);
    if (history_ > 0 && long(sc.arrival.size()) > history_) {
        sc.tree.erase(sc.arrival.front());
        sc.arrival.pop_front();
    }
    return out;
}

KnnOutcome WindowedKnnDetector::update(double t, double value, kernels::Interrupt& interrupt) {
    const bool finite = std::isfinite(value);
    // A time stamp that is not a finite number tells nothing of the stream's spacing: the
    // value is learned and judged, but the clock keeps its last time and no step is filled.
    const bool timed = std::isfinite(t);
    if (!finite) {
        if (std::isnan(last_value_)) {  // nothing to repeat yet
            if (timed) last_time_ = t;
            return {false, kNaN, kNaN};
        }
        value = last_value_;
    }
    if (timed && regular_ && interp_ != Interpolation::None && count_ > 0 && std::isfinite(interval_) &&
        interval_ > 0.0) {
        // Fill the steps a regular stream should have had between the last time and t. The
        // count is bounded as a double first: a gap beyond the range of long has no integer.
        const double gap = (t - last_time_) / interval_;
        const long cap = history_ > 0 ? history_ : 100000;
        const double steps = std::isfinite(gap) ? std::min(std::round(gap) - 1.0, double(cap)) : 0.0;
        const long missing = steps > 0.0 ? long(steps) : 0;
        for (long i = 1; i <= missing; ++i) {
            interrupt.check();
            const double v = interp_ == Interpolation::Linear
                                 ? last_value_ + (value - last_value_) * double(i) / double(missing + 1)
                                 : last_value_;
            learn(v, false);
        }
    }
    if (timed) {
        if (count_ > 0 && t > last_time_ && !std::isfinite(interval_)) interval_ = t - last_time_;
        last_time_ = t;
    }
    KnnOutcome out = learn(value, finite);
    if (!finite) out.anomaly = false;
    return out;
}

std::vector<double> WindowedKnnDetector::save() const {
    std::vector<double> s{kStateTag,
                          confidence_,
                          double(k_),
                          double(min_windows_),
                          regular_ ? 1.0 : 0.0,
                          double(w_),
                          double(history_),
                          double(int(interp_)),
                          double(cap_),
                          double(count_),
                          double(since_refresh_),
                          last_value_,
                          last_time_,
                          interval_,
                          double(scores_->next)};
    const std::size_t keep = std::min<std::size_t>(std::size_t(count_), cap_);
    s.push_back(double(keep));
    for (std::size_t j = 0; j < keep; ++j) s.push_back(ring_[pos_ + j]);  // newest first
    s.insert(s.end(), d2_.begin(), d2_.end());
    s.push_back(double(scores_->arrival.size()));
    for (const Key& k : scores_->arrival) {
        s.push_back(k.first);
        s.push_back(double(k.second));
    }
    return s;
}

std::unique_ptr<WindowedKnnDetector> WindowedKnnDetector::load(const double* p, std::size_t n) {
    std::size_t i = 0;
    auto get = [&]() {
        if (i >= n) throw std::invalid_argument("truncated detector state");
        return p[i++];
    };
    auto whole = [&](double lo, double hi) {
        const double v = get();
        if (!(v >= lo && v <= hi) || v != std::floor(v)) throw std::invalid_argument("corrupt detector state");
        return v;
    };
    if (get() != kStateTag) throw std::invalid_argument("not a windowed k-NN detector state");
    const double confidence = get();
    const int k = int(whole(1, 1e9)), min_windows = int(whole(-1e9, 1e9));
    const bool regular = get() != 0.0;
    const int w = int(whole(1, 1e9));
    const long history = long(whole(-1e15, 1e15));
    const auto interp = Interpolation(int(whole(0, 2)));
    auto det = std::make_unique<WindowedKnnDetector>(confidence, k, min_windows, regular, w, history, interp);
    const std::size_t cap = std::size_t(whole(1, 1e12));
    det->count_ = std::int64_t(whole(0, 1e15));
    det->since_refresh_ = std::int64_t(whole(0, 1e15));
    det->last_value_ = get();
    det->last_time_ = get();
    det->interval_ = get();
    det->scores_->next = std::uint64_t(whole(0, 1e15));
    const std::size_t keep = std::size_t(whole(0, double(cap)));
    if (keep != std::min<std::size_t>(std::size_t(det->count_), cap) || n < i + keep + cap + 1)
        throw std::invalid_argument("corrupt detector state");
    det->cap_ = cap;
    det->pos_ = 0;
    det->ring_.assign(2 * cap, 0.0);
    for (std::size_t j = 0; j < keep; ++j) det->ring_[j] = det->ring_[j + cap] = p[i++];
    det->d2_.assign(p + i, p + i + cap);
    i += cap;
    const std::size_t m = std::size_t(whole(0, 1e15));
    if (n != i + 2 * m) throw std::invalid_argument("corrupt detector state");
    for (std::size_t j = 0; j < m; ++j) {
        const double score = p[i++];
        const Key key{score, std::uint64_t(p[i++])};
        det->scores_->arrival.push_back(key);
        det->scores_->tree.insert(key);
    }
    return det;
}

}  // namespace velora::engine
