// The process state the watchdog relies on (prepare_process).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <optional>

#include "quickstop_test_fixture.h"

namespace quickstop {
namespace {

/// Runs `/bin/true` through `run_command`; the exit status tells whether that worked.
[[noreturn]] void exit_with_run_command_result() {
    std::_Exit(run_command("/bin/true", milliseconds(10000)).has_value() ? 0 : 3);
}

void ignore_sigchld() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ign, nullptr);
}

TEST(PrepareProcess, UndoesAnInheritedIgnoredSigchld) {
    // Without the preparation the kernel reaps the child and the wait fails.
    EXPECT_EXIT((ignore_sigchld(), exit_with_run_command_result()), ::testing::ExitedWithCode(3),
                "");
    EXPECT_EXIT((ignore_sigchld(), prepare_process(), exit_with_run_command_result()),
                ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void close_then_prepare() {
    ::close(0);
    ::close(1);
    prepare_process();
    bool open = ::fcntl(0, F_GETFD) >= 0 && ::fcntl(1, F_GETFD) >= 0;
    std::_Exit(open ? 0 : 3);
}

TEST(PrepareProcess, OpensMissingStandardDescriptors) {
    EXPECT_EXIT(close_then_prepare(), ::testing::ExitedWithCode(0), "");
}

[[noreturn]] void marker_exit_into_a_closed_pipe() {
    int p[2];
    if (::pipe(p) != 0) {
        std::_Exit(4);
    }
    ::close(p[0]);
    ::dup2(p[1], 2);
    prepare_process();
    watchdog_settings_t s;
    s.marker = "/";  // exists: the fatal exit
    // Nothing real is ever touched, even if the marker were not found: no trigger is open and
    // the fake refuses to reboot.
    s.reserved_drives = "/nonexistent/quickstop_test/.reserved_drives";
    s.registered_drives = "/nonexistent/quickstop_test/.registered_drives";
    fake_system_t system;
    watchdog_t w{s, system};
    run_failure_action(w);
    std::_Exit(5);
}

TEST(PrepareProcess, KeepsTheFatalExitStatusWithAClosedStandardErrorPipe) {
    EXPECT_EXIT(marker_exit_into_a_closed_pipe(), ::testing::ExitedWithCode(1), "");
}

/// 1 when the calling thread has SIGTERM blocked, 0 when not.
int stop_blocked_here() {
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return sigismember(&mask, SIGTERM);
}

TEST(BoundedCalls, RunWithEverySignalBlockedAndLeaveTheCallersMaskAsItWas) {
    // A helper left stuck on a file system must never take the stop that the main thread holds
    // back during the failure action: the process would end before the trigger.
    ASSERT_EQ(stop_blocked_here(), 0);
    EXPECT_EQ(call_bounded(&stop_blocked_here, milliseconds(10000)), std::optional<int>(1));
    one_at_a_time reader;
    EXPECT_EQ(reader.call<int>(&stop_blocked_here, milliseconds(10000)), std::optional<int>(1));
    EXPECT_EQ(stop_blocked_here(), 0);
}

/// An operation that runs out of memory on its thread.
int runs_out_of_memory() {
    throw std::bad_alloc();
}

TEST(BoundedCalls, AnOperationThatThrowsGivesNoAnswerAndLeavesTheProcessRunning) {
    EXPECT_EXIT(
        {
            const bool none = !call_bounded(&runs_out_of_memory, milliseconds(10000));
            one_at_a_time reader;
            const bool none_either = !reader.call<int>(&runs_out_of_memory, milliseconds(10000));
            std::_Exit(none && none_either ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quickstop
