// The clock of an assertion's pace and deadlines.
#pragma once

#include <time.h>

#include <chrono>

namespace vorl {

/// CLOCK_MONOTONIC at the resolution of the kernel's tick (a few milliseconds), which the vDSO
/// reads from memory whatever the clock source. The assertion reads the clock around every
/// command to every listed disc, every second; where the clock source is one the vDSO cannot read
/// (a virtual machine on hpet or acpi_pm), each steady_clock reading is a system call and a
/// device register read. Its time points are steady_clock's: the two share the epoch, and this
/// one lags by at most a tick, which no deadline of the assertion is fine enough to notice.
struct coarse_clock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::steady_clock::time_point;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec ts{};
        if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) {
            // Every kernel since 2.6.32 has it; without it, the precise clock.
            return std::chrono::steady_clock::now();
        }
        return time_point(std::chrono::duration_cast<duration>(
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    }
};

}  // namespace vorl
