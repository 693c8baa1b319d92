#include "vocabulary/coarse_clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vorl {

namespace {

using std::chrono::steady_clock;

// Deadlines made with steady_clock are compared with coarse readings: the two must share the
// epoch and the unit, the coarse one behind by no more than a tick.
TEST(CoarseClock, ReadsTheMonotonicClockAtMostATickBehind) {
    const steady_clock::time_point before = steady_clock::now();
    const coarse_clock::time_point reading = coarse_clock::now();
    const steady_clock::time_point after = steady_clock::now();
    EXPECT_LE(reading, after);
    // A tick is at most 10 ms (HZ 100); a second leaves room for a stalled test machine and
    // still tells a wrong epoch or unit.
    EXPECT_GT(reading, before - std::chrono::seconds(1));
}

TEST(CoarseClock, NeverGoesBack) {
    coarse_clock::time_point last = coarse_clock::now();
    for (int i = 0; i < 10000; ++i) {
        const coarse_clock::time_point now = coarse_clock::now();
        ASSERT_GE(now, last);
        last = now;
    }
}

}  // namespace

}  // namespace vorl
