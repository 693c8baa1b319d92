// The process state the watchdog relies on (prepare_process).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "quickstop_log.h"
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

/// Makes standard error a stream socket whose reader takes nothing and whose buffer is full, as
/// a journal that has stalled; false when that cannot be set up.
bool stderr_into_a_journal_that_reads_nothing() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    const std::string block(4096, 'x');
    while (::send(ends[0], block.data(), block.size(), MSG_DONTWAIT) > 0) {
    }
    return errno == EAGAIN && ::dup2(ends[0], 2) == 2;
}

[[noreturn]] void failure_action_into_a_stalled_journal() {
    if (!stderr_into_a_journal_that_reads_nothing()) {
        std::_Exit(4);
    }
    watchdog_settings_t s;
    // Nothing real is touched: no trigger is open, the fake refuses to reboot, and the marker's
    // directory does not exist.
    s.marker = "/nonexistent/quickstop_test/.do_not_panic";
    s.reserved_drives = "/nonexistent/quickstop_test/.reserved_drives";
    s.registered_drives = "/nonexistent/quickstop_test/.registered_drives";
    s.init_flag_dir = "/nonexistent/quickstop_test/run";
    s.failed_flag = "/nonexistent/quickstop_test/run/failed";
    s.failed_mark = "/nonexistent/quickstop_test/.quickstop_failed";
    s.reboot_fallback = milliseconds(0);
    fake_system_t system;
    watchdog_t w{s, system};
    log_line("quickstop: a line the journal does not take");
    run_failure_action(w);
    std::_Exit(system.time_of("reboot") ? 0 : 3);
}

TEST(LogLine, AJournalThatTakesNothingHoldsNeitherTheWatchNorTheRebootBack) {
    // Lines are written on the way to reboot(2) (the failure action's own, the reset line): a
    // journal that has stalled must not keep the fallback from running.
    EXPECT_EXIT(failure_action_into_a_stalled_journal(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quickstop
