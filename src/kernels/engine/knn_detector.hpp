// Windowed k-nearest-neighbour anomaly detector over a stream of values.
//
// Every new value closes a window of the last `window` values. Its score is the
// mean Euclidean distance to its k nearest windows among the `history` windows
// before it that do not overlap it (lags window .. history). The point is an
// anomaly when enough windows exist and its score lies above the running
// `confidence` quantile of the earlier scores (of at most `history` of them).
//
// Squared distances are kept per lag and moved along the diagonals of the
// distance matrix as each value arrives,
//   d(t, t-l) = d(t-1, t-1-l) + (x_t - x_{t-l})^2 - (x_{t-w} - x_{t-l-w})^2,
// which costs O(history) per value; they are recomputed exactly every
// kRefresh values so rounding cannot accumulate. The values sit in a mirrored
// ring, newest first, so every lag range is one contiguous run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kernels/interrupt.hpp"

namespace velora::engine {

enum class Interpolation : int { None = 0, Linear = 1, Previous = 2 };

struct KnnOutcome {
    bool anomaly;
    double score;      // NaN until enough windows exist
    double threshold;  // NaN until a threshold exists
};

class WindowedKnnDetector {
  public:
    /// history <= 0: every earlier window (the history grows without bound).
    WindowedKnnDetector(double confidence, int k, int min_windows, bool regular_interval, int window, long history,
                        Interpolation interpolation);
    WindowedKnnDetector(const WindowedKnnDetector&);
    WindowedKnnDetector& operator=(const WindowedKnnDetector&) = delete;
    ~WindowedKnnDetector();

    /// Learns the value observed at time t and judges it. A non-finite value is taken
    /// as a repeat of the last value and not judged. With a regular interval and an
    /// interpolation, steps missing between the last time and t are filled first (at most
    /// the history length, or 100000 without one). A t that is not finite leaves the last
    /// time as it is and fills nothing.
    /// A fill as long as a large history can be stopped through `interrupt`.
    KnnOutcome update(double t, double value, kernels::Interrupt& interrupt);
    KnnOutcome update(double t, double value) {
        kernels::Interrupt never;
        return update(t, value, never);
    }

    /// Forgets every value, distance and score; keeps the configuration.
    void reset();

    std::vector<double> save() const;
    static std::unique_ptr<WindowedKnnDetector> load(const double* p, std::size_t n);

    double confidence() const { return confidence_; }
    int k() const { return k_; }
    int min_windows() const { return min_windows_; }
    bool regular_interval() const { return regular_; }
    int window() const { return w_; }
    long history() const { return history_; }
    Interpolation interpolation() const { return interp_; }
    std::int64_t count() const { return count_; }
    double last_time() const { return last_time_; }
    double interval() const { return interval_; }

    static constexpr std::int64_t kRefresh = 1024;

  private:
    struct Scores;  // order statistics of the recent scores

    KnnOutcome learn(double value, bool judge);
    void push(double value);
    void grow(std::size_t capacity);
    std::size_t ring_limit() const;  // the largest ring the history needs
    long max_lag() const;            // largest lag with a complete window, or w_ - 1 when none
    double exact(long lag) const;
    double quantile() const;

    // configuration
    double confidence_;
    int k_, min_windows_;
    bool regular_;
    int w_;
    long history_;
    Interpolation interp_;
    // state
    std::size_t cap_ = 0, pos_ = 0;  // ring of 2*cap_ values, newest at pos_
    std::vector<double> ring_;
    std::vector<double> d2_;  // squared distance per lag
    std::vector<double> scratch_;
    std::int64_t count_ = 0, since_refresh_ = 0;
    double last_value_, last_time_, interval_;
    std::unique_ptr<Scores> scores_;
};

}  // namespace velora::engine
