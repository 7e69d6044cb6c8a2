// kernels::Interrupt: how often a long loop asks its caller whether to stop.
#include "kernels/interrupt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using velora::kernels::Interrupt;
using velora::kernels::Interrupted;

namespace {
struct Asker {
    int asked = 0;
    bool stop = false;
    static bool poll(void* self) {
        Asker* a = static_cast<Asker*>(self);
        ++a->asked;
        return a->stop;
    }
};
}  // namespace

TEST(Interrupt, DefaultNeverStops) {
    Interrupt never;
    for (int i = 0; i < 100000; ++i) ASSERT_FALSE(never.requested());
    EXPECT_NO_THROW(never.check());
}

TEST(Interrupt, AsksOncePerStrideAndPeriod) {
    Asker asker;
    Interrupt interrupt(Asker::poll, &asker, std::chrono::microseconds(0), 10);
    for (int i = 0; i < 95; ++i) interrupt.check();
    EXPECT_EQ(asker.asked, 9);  // every 10th call, the period being 0

    Asker slow;
    Interrupt rare(Asker::poll, &slow, std::chrono::hours(1), 1);
    for (int i = 0; i < 1000; ++i) rare.check();
    EXPECT_EQ(slow.asked, 0);  // the period has not passed since the Interrupt was made
}

TEST(Interrupt, StopsOnceThePeriodHasPassed) {
    Asker asker;
    asker.stop = true;
    Interrupt interrupt(Asker::poll, &asker, std::chrono::milliseconds(5), 1);
    EXPECT_FALSE(interrupt.requested());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_THROW(interrupt.check(), Interrupted);
    EXPECT_EQ(asker.asked, 1);
}
