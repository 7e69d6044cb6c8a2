// The saved form of the engine's models: a flat vector of doubles, written and read in order.
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "kernels/engine/arma.hpp"
#include "kernels/engine/ets.hpp"
#include "kernels/engine/smoothing.hpp"
#include "kernels/engine/statespace.hpp"

namespace velora::engine {

/// First value of every saved model.
constexpr double kStateMagic = 7104.0;
/// Layout version of saved models: 1 wrote classic smoothing states and two-stage BATS;
/// 2 writes the state-space forms; 3 adds the season given to ARIMA, BATS and the automatic model
/// and the Theta member. Earlier states still load and run as they were fitted.
constexpr double kStateVersion = 3.0;
/// True for a layout version this build reads.
inline bool known_state_version(double v) {
    return v == 1.0 || v == 2.0 || v == 3.0;
}

/// Flat serialisation helpers (the pickle form of a model is a vector of doubles).
struct Writer {
    std::vector<double> out;
    void put(double v) { out.push_back(v); }
    void put(const std::vector<double>& v) {
        out.push_back(double(v.size()));
        out.insert(out.end(), v.begin(), v.end());
    }
    /// Several values in order.
    template <class A, class B, class... More> void put(const A& a, const B& b, const More&... more) {
        put(a);
        put(b);
        (put(more), ...);
    }
};
struct Reader {
    const double* p;
    std::size_t n, i = 0;
    double get() {
        if (i >= n) throw std::invalid_argument("truncated model state");
        return p[i++];
    }
    /// Several plain values in order.
    template <class... T> void read(T&... v) { ((v = get()), ...); }
    /// A flag (any value but 0 is true).
    bool flag() { return get() != 0; }
    /// A whole number within [lo, hi] (sizes, indices, orders).
    double integer(double lo = -1e12, double hi = 1e12) {
        double v = get();
        if (!(v >= lo && v <= hi) || v != std::floor(v)) throw std::invalid_argument("corrupt model state");
        return v;
    }
    /// A whole number within [lo, hi] that an int holds (orders, season lengths, kinds).
    int int32(double lo = -2147483647.0, double hi = 2147483647.0) {
        return int(integer(std::max(lo, -2147483647.0), std::min(hi, 2147483647.0)));
    }
    std::vector<double> vec() {
        const double k = get();
        // a whole length no larger than what is left (checked as a double: a corrupt one may be huge)
        if (!(k >= 0 && k <= double(n - i)) || k != std::floor(k)) throw std::invalid_argument("corrupt model state");
        std::vector<double> v(p + i, p + i + std::size_t(k));
        i += std::size_t(k);
        return v;
    }
};

/// The error `corrupt model state` unless `ok`.
inline void check_state(bool ok) {
    if (!ok) throw std::invalid_argument("corrupt model state");
}

/// The saved forms of the building blocks the models share.
void put_arma(Writer& w, const ArmaModel& m, const ArmaState& s);
void get_arma(Reader& r, ArmaModel& m, ArmaState& s);
void put_smoothing(Writer& w, const SmoothingConfig& sp, const SmoothingParams& p, const SmoothingState& s);
void get_smoothing(Reader& r, SmoothingConfig& sp, SmoothingParams& p, SmoothingState& s);
void put_linear(Writer& w, const LinearSSM& m, const std::vector<double>& x);
void get_linear(Reader& r, LinearSSM& m, std::vector<double>& x);
void put_ets(Writer& w, const EtsModel& m, const std::vector<double>& x);
void get_ets(Reader& r, EtsModel& m, std::vector<double>& x);

}  // namespace velora::engine
