// The counters a check hands back: the line's parsing and the pipe they come through.
#include "quickstop_run_counts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace quickstop {
namespace {

TEST(RunCounts, ParsesOnlyTheCountersLine) {
    const struct {
        const char *text;
        bool valid;
        uint64_t reissued, checked;
    } cases[] = {
        {"reissued=0 checked=0\n", true, 0, 0},
        {"reissued=7 checked=16", true, 7, 16},
        {"checked=3 reissued=2\n", true, 2, 3},
        // A word added later is left out.
        {"reissued=1 checked=2 opened=2\n", true, 1, 2},
        {"reissued=18446744073709551615 checked=1\n", true, 18446744073709551615ull, 1},
        {"", false, 0, 0},
        {"\n", false, 0, 0},
        {"reissued=1\n", false, 0, 0},
        {"reissued=1 checked=\n", false, 0, 0},
        {"reissued=-1 checked=2\n", false, 0, 0},
        {"reissued=1x checked=2\n", false, 0, 0},
        {"reissued=1  checked=2\n", false, 0, 0},
        {"reissued 1 checked 2\n", false, 0, 0},
        {"reissued=99999999999999999999 checked=1\n", false, 0, 0},
        // Two lines: two runs wrote, neither belongs to this check alone.
        {"reissued=1 checked=2\nreissued=1 checked=2\n", false, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<run_counts_t> counts = parse_run_counts(c.text);
        ASSERT_EQ(counts.has_value(), c.valid);
        if (c.valid) {
            EXPECT_EQ(counts->reissued, c.reissued);
            EXPECT_EQ(counts->checked, c.checked);
        }
    }
}

TEST(RunCounts, TheChannelHandsBackWhatWasWrittenOnceAndNeverWaits) {
    run_counts_channel channel;
    EXPECT_EQ(channel.write_end(), -1);
    EXPECT_FALSE(channel.take().has_value());
    ASSERT_TRUE(channel.open());
    const int fd = channel.write_end();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(channel.open());
    EXPECT_EQ(channel.write_end(), fd);  // one pipe for the life of the watchdog
    // Nothing written: no wait, no counters.
    EXPECT_FALSE(channel.take().has_value());
    const std::string line = "reissued=4 checked=2\n";
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const std::optional<run_counts_t> counts = channel.take();
    ASSERT_TRUE(counts.has_value());
    EXPECT_EQ(counts->reissued, 4u);
    EXPECT_EQ(counts->checked, 2u);
    EXPECT_FALSE(channel.take().has_value());
    // Far more than a line: drained whole and not taken for counters.
    const std::string flood(70000, 'x');
    EXPECT_GT(::write(fd, flood.data(), flood.size()), 0);
    EXPECT_FALSE(channel.take().has_value());
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_TRUE(channel.take().has_value());
}

}  // namespace
}  // namespace quickstop
