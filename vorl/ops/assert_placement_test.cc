// Where the assertion's checks run: a short list on the processor the run began on (its main
// thread and watcher kept there), helpers started for a slow check on every processor again, and
// a long list shared from the start across every processor. Each command the software units
// answer is recorded with the number of processors its sending thread may run on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "assert_fixture.h"
#include "transport/sg/sg_transport.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kTypeWERO;

sg_io_request_fn g_units_request = nullptr;

int processors_of_this_thread() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

/// Appends "sent on N processors" to the report, then lets the units answer.
int recording_request(int fd, unsigned long request, void *arg) {
    char line[64];
    const int length =
        std::snprintf(line, sizeof line, "sent on %d processors\n", processors_of_this_thread());
    const int report = ::open(g_report_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (report >= 0) {
        if (::write(report, line, static_cast<size_t>(length)) != length) {
            std::_Exit(91);
        }
        ::close(report);
    }
    return g_units_request(fd, request, arg);
}

class AssertPlacementTest : public AssertTest {
  protected:
    /// Runs the assertion in the death-test child with every command recorded; its exit status.
    void run_recorded(int status) {
        EXPECT_EXIT(
            {
                g_units_request = replace_sg_io_request(&recording_request);
                run_assertion({});
            },
            ::testing::ExitedWithCode(status), "");
    }

    /// How many commands were sent from threads on `processors` processors.
    static size_t sent_on(int processors) {
        size_t sent = 0;
        for (const std::string &line : report()) {
            sent += line == "sent on " + std::to_string(processors) + " processors" ? 1 : 0;
        }
        return sent;
    }

    const int all = processors_of_this_thread();
};

TEST_F(AssertPlacementTest, ShortListIsCheckedOnTheProcessorTheRunBeganOn) {
    std::vector<std::string> paths;
    const auto units = held_discs(4, paths);
    write_reserved_drives(paths);
    run_recorded(0);
    // The holder and the path probe of each disc, from the main thread, kept on one processor
    // (on a busy machine a check may run long enough to call helpers, which may run anywhere).
    EXPECT_GE(sent_on(1), 2u);
    EXPECT_EQ(sent_on(1) + (all > 1 ? sent_on(all) : 0), 8u);
}

TEST_F(AssertPlacementTest, HelpersOfASlowCheckRunOnEveryProcessor) {
    if (all < 2) {
        GTEST_SKIP() << "one processor: nothing to keep the run on";
    }
    std::vector<std::string> paths;
    const auto units = held_discs(4, paths);
    // The first disc checked (the file's last line) answers its holder query after 600 ms: the
    // watcher starts helpers for the three others meanwhile.
    units[3]->hang(std::chrono::milliseconds(600), 1, soft_scsi::match_prin());
    write_reserved_drives(paths);
    write_store("assert_budget_ms=5000\n");
    run_recorded(0);
    // The slow disc's commands (the first one given up and asked again) by the main thread;
    // the three others' holder and path probe by helpers.
    EXPECT_GE(sent_on(1), 2u);
    EXPECT_EQ(sent_on(all), 6u);
}

TEST_F(AssertPlacementTest, LongListIsSharedAcrossEveryProcessor) {
    std::vector<std::string> paths;
    const auto units = held_discs(40, paths);
    write_reserved_drives(paths);
    run_recorded(0);
    EXPECT_EQ(sent_on(all), 80u);
}

}  // namespace

}  // namespace vorl
