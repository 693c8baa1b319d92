// Which threads the assertion's checks run on: a short list of discs that answer at once in the
// main thread alone (no other thread is started), helpers started after a slow check for the
// discs left, and a long list shared from the start. Each command the software units answer is
// recorded with whether the main thread sent it and how many threads the process had then.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "assert_fixture.h"
#include "transport/sg/sg_transport.h"

namespace vorl {

namespace {

using namespace pgr3_test;

sg_io_request_fn g_units_request = nullptr;

/// Set when the main thread's commands wait for a helper's first one (at most 20 s), so that a
/// test of a shared list does not depend on whether a busy machine ran the helper in time.
bool g_main_waits_for_helper = false;
std::atomic<bool> g_helper_sent{false};

/// Threads of this process, from /proc/self/status; -1 when it cannot be read.
int threads_of_this_process() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Threads:")) {
            return std::atoi(line.c_str() + 8);
        }
    }
    return -1;
}

/// Writes "sent by the main thread|a helper of N threads" into the report (standard output,
/// whose file offset the run's own lines share), then lets the units answer.
int recording_request(int fd, unsigned long request, void *arg) {
    const bool main_thread = ::syscall(SYS_gettid) == ::getpid();
    if (!main_thread) {
        g_helper_sent.store(true);
    } else if (g_main_waits_for_helper) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!g_helper_sent.load() && std::chrono::steady_clock::now() < until) {
            ::usleep(1000);
        }
    }
    char line[80];
    const int length =
        std::snprintf(line, sizeof line, "sent by %s of %d threads\n",
                      main_thread ? "the main thread" : "a helper", threads_of_this_process());
    if (::write(STDOUT_FILENO, line, static_cast<size_t>(length)) != length) {
        std::_Exit(91);
    }
    return g_units_request(fd, request, arg);
}

class AssertPlacementTest : public AssertTest {
  protected:
    /// Runs the assertion in the death-test child with every command recorded; its exit status.
    void run_recorded(int status, bool main_waits_for_helper = false) {
        EXPECT_EXIT(
            {
                g_main_waits_for_helper = main_waits_for_helper;
                g_units_request = replace_sg_io_request(&recording_request);
                run_assertion({});
            },
            ::testing::ExitedWithCode(status), "");
    }

    /// How many commands were sent with `text` ("by the main thread of 1 threads", ...).
    static size_t sent(const std::string &text) {
        size_t count = 0;
        for (const std::string &line : report()) {
            count += line == "sent " + text ? 1 : 0;
        }
        return count;
    }

    /// How many commands a helper sent.
    static size_t sent_by_helpers() {
        size_t count = 0;
        for (const std::string &line : report()) {
            count += line.starts_with("sent by a helper") ? 1 : 0;
        }
        return count;
    }

    static int processors() {
        cpu_set_t set;
        return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }
};

TEST_F(AssertPlacementTest, ShortListOfPromptDiscsStartsNoThread) {
    std::vector<std::string> paths;
    const auto units = held_discs(4, paths);
    write_reserved_drives(paths);
    // A generous budget: on a busy machine a check of 50 ms would call helpers.
    write_store("assert_budget_ms=60000\n");
    debug_level_guard debug(1);
    run_recorded(0);
    // The holder and the path probe of each disc, from the main thread, alone in the process
    // (unless one check ran slow on a loaded machine: then the helpers are named).
    const auto lines = report();
    if (std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
            return line.starts_with("Checks running long");
        })) {
        GTEST_SKIP() << "a check ran long on this machine";
    }
    EXPECT_EQ(sent("by the main thread of 1 threads"), 8u) << testing::PrintToString(report());
}

TEST_F(AssertPlacementTest, DiscsAfterASlowCheckGoToHelpers) {
    std::vector<std::string> paths;
    const auto units = held_discs(4, paths);
    // The first disc checked (the file's last line) answers its holder query after 600 ms,
    // timed out and asked again: the main thread then calls helpers for the three others.
    units[3]->hang(std::chrono::milliseconds(600), 1, soft_scsi::match_prin());
    write_reserved_drives(paths);
    write_store("assert_budget_ms=5000\n");
    debug_level_guard debug(1);
    run_recorded(0);
    const auto lines = report();
    EXPECT_TRUE(has_message(lines, "Checks running long - starting helpers for 3 discs"))
        << testing::PrintToString(lines);
    // The slow disc's three commands from the main thread while it was alone (it may check
    // others after the helpers ended); every disc's holder and path probe sent once.
    EXPECT_GE(sent("by the main thread of 1 threads"), 3u);
    size_t all = 0;
    for (const std::string &line : lines) {
        all += line.starts_with("sent ") ? 1 : 0;
    }
    EXPECT_EQ(all, 9u);
}

TEST_F(AssertPlacementTest, LongListIsSharedFromTheStart) {
    if (processors() < 2) {
        GTEST_SKIP() << "one processor: a long list is not shared";
    }
    std::vector<std::string> paths;
    const auto units = held_discs(40, paths);
    write_reserved_drives(paths);
    // Room for the main thread's wait for the helper on a busy machine.
    write_store("assert_budget_ms=60000\n");
    run_recorded(0, true);
    // Each disc's two commands once, a helper beside the main thread from the start.
    size_t all = 0;
    for (const std::string &line : report()) {
        all += line.starts_with("sent ") ? 1 : 0;
    }
    EXPECT_EQ(all, 80u);
    EXPECT_GT(sent_by_helpers(), 0u);
}

}  // namespace

}  // namespace vorl
