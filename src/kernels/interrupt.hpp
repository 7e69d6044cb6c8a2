// Stopping a long kernel loop from outside (Ctrl-C), without Python in the kernels.
//
// A kernel that may run for long takes an `Interrupt` and calls `check()` once per
// iteration of an outer loop. The check costs a counter increment; every `stride` calls it
// reads the clock, and at most once per `period` it asks the caller's `poll` function
// whether to stop. When the answer is yes, check() throws `Interrupted`, which unwinds the
// kernel (its buffers are RAII-owned) up to the binding. The bindings' poll asks the
// interpreter for pending signals (support/interrupt.h). A default-made Interrupt never
// stops: C++ callers and tests pass nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>

namespace velora::kernels {

/// Thrown by Interrupt::check() when the caller asked the loop to stop.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "interrupted"; }
};

class Interrupt {
  public:
    /// Asked now and then: true when the loop should stop.
    using Poll = bool (*)(void* context);
    using Clock = std::chrono::steady_clock;

    Interrupt() = default;
    explicit Interrupt(Poll poll, void* context = nullptr,
                       std::chrono::microseconds period = std::chrono::milliseconds(20), std::uint32_t stride = 64)
        : poll_(poll), context_(context), period_(period), stride_(stride ? stride : 1), last_(Clock::now()) {}

    /// True when the caller asks the loop to stop (polled at most once per period).
    bool requested() {
        if (!poll_ || ++count_ < stride_) return false;
        count_ = 0;
        const Clock::time_point now = Clock::now();
        if (now - last_ < period_) return false;
        last_ = now;
        return poll_(context_);
    }

    /// Throws Interrupted when the caller asks the loop to stop.
    void check() {
        if (requested()) throw Interrupted();
    }

  private:
    Poll poll_ = nullptr;
    void* context_ = nullptr;
    std::chrono::microseconds period_{0};
    std::uint32_t stride_ = 1, count_ = 0;
    Clock::time_point last_{};
};

}  // namespace velora::kernels
