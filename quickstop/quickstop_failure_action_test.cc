// The failure action: the marker, the removal of the list, the trigger and the fallback reboot,
// each bounded; a stop during the action; the reason in the kernel log; an action without effect.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "quickstop_test_fixture.h"

namespace quickstop {
namespace {

TEST_F(WatchdogTest, TheFailureActionRemovesTheListWritesBAndRebootsIfStillRunning) {
    prove();
    write(s_.reserved_drives, "/dev/sda\n");
    write(s_.trigger, "");
    run_failure_action(*w_);
    EXPECT_FALSE(exists(s_.reserved_drives));
    EXPECT_EQ(read(s_.trigger), "b");
    EXPECT_EQ(system_.names(), "status\nstatus done\nremove\nremove done\ntrigger b\nreboot\n");
    // The fallback waits for the trigger to act first.
    EXPECT_GE(*system_.time_of("reboot") - *system_.time_of("trigger b"), s_.reboot_fallback);
    // A stop is taken again once the action is over.
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

TEST_F(WatchdogTest, TheFailureActionTreatsADanglingMarkerAsAbsent) {
    prove();
    ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), s_.marker), 0);
    run_failure_action(*w_);
    EXPECT_EQ(read(s_.trigger), "b");
}

TEST_F(WatchdogTest, ARemovalThatBlocksDoesNotHoldTheRebootBack) {
    prove();
    write(s_.reserved_drives, "/dev/sda\n");
    s_.removal_bound = milliseconds(300);
    system_.stall_remove();
    const clock::time_point start = clock::now();
    run_failure_action(*w_);
    EXPECT_EQ(read(s_.trigger), "b");
    EXPECT_EQ(system_.names(), "status\nstatus done\nremove\ntrigger b\nreboot\n");
    // The trigger was written once the removal's bound had passed, with the removal still stuck.
    auto written = *system_.time_of("trigger b") - start;
    EXPECT_GE(written, s_.removal_bound);
    EXPECT_LT(written, s_.removal_bound + milliseconds(3000));
    system_.release();
    for (int i = 0; i < 500 && exists(s_.reserved_drives); ++i) {
        sleep_for(milliseconds(10));
    }
    EXPECT_FALSE(exists(s_.reserved_drives));
}

TEST_F(WatchdogTest, AMarkerThatCannotBeAnsweredDoesNotHoldTheRebootBack) {
    prove();
    write(s_.marker, "");
    s_.marker_bound = milliseconds(300);
    system_.stall_status();
    const clock::time_point start = clock::now();
    run_failure_action(*w_);
    EXPECT_EQ(read(s_.trigger), "b");
    EXPECT_GE(*system_.time_of("trigger b") - start, s_.marker_bound);
    EXPECT_TRUE(system_.time_of("reboot").has_value());
}

TEST_F(WatchdogTest, ACallThatRunsOutOfMemoryOnItsThreadDoesNotHoldTheRebootBack) {
    // The marker's look and the list's removal run on threads of their own: memory that runs
    // out there must end that call only, never the process before the trigger is written.
    struct row_t {
        const char *call;
        const char *events;
    };
    const row_t rows[] = {
        {"status", "status\nremove\nremove done\ntrigger b\nreboot\n"},
        {"remove", "status\nstatus done\nremove\ntrigger b\nreboot\n"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.call);
        EXPECT_EXIT(
            {
                prove();
                write(s_.reserved_drives, "/dev/sda\n");
                system_.out_of_memory_in = row.call;
                run_failure_action(*w_);
                const bool reset = read(s_.trigger) == "b" && system_.names() == row.events;
                std::_Exit(reset ? 7 : 8);
            },
            ::testing::ExitedWithCode(7), "");
    }
}

TEST_F(WatchdogTest, TheFailureActionRebootsWhenTheTriggerCannotBeWritten) {
    prove();
    // A descriptor open for reading only: the write of "b" fails.
    w_->trigger.reset(::open(s_.trigger, O_RDONLY | O_CLOEXEC));
    write(s_.reserved_drives, "/dev/sda\n");
    run_failure_action(*w_);
    EXPECT_FALSE(exists(s_.reserved_drives));
    EXPECT_EQ(read(s_.trigger), "");
    EXPECT_EQ(system_.names(), "status\nstatus done\nremove\nremove done\ntrigger b\nreboot\n");
}

constexpr const char *panicked_line =
    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Should have panicked!\n$";

TEST_F(WatchdogTest, TheFailureActionWithTheMarkerExitsWithOneAndKeepsTheList) {
    prove();
    write(s_.marker, "");
    write(s_.reserved_drives, "/dev/sda\n");
    EXPECT_EXIT(run_failure_action(*w_), ::testing::ExitedWithCode(1), panicked_line);
    EXPECT_TRUE(exists(s_.reserved_drives));
    EXPECT_EQ(read(s_.trigger), "");
}

TEST_F(WatchdogTest, AMarkerThatCannotBeLookedAtIsNoMarker) {
    prove();
    // A marker path through a regular file gives ENOTDIR, not ENOENT: no request to stay up.
    write(dir_ + "/file", "");
    s_.marker = keep(dir_ + "/file/.do_not_panic");
    run_failure_action(*w_);
    EXPECT_EQ(read(s_.trigger), "b");
    EXPECT_TRUE(system_.time_of("reboot").has_value());
}

/// A stop signal sent while the list removal hangs; the action must still write the trigger.
[[noreturn]] void stop_during_failure_action(watchdog_t &w, fake_system_t &system) {
    prepare_process();
    system.stall_remove();
    std::thread([&system] {
        // Sent from a thread that does not take the signal itself.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
        sleep_for(milliseconds(100));
        ::kill(::getpid(), SIGTERM);
        system.release();
    }).detach();
    run_failure_action(w);
    std::_Exit(7);
}

TEST_F(WatchdogTest, AStopDuringTheFailureActionDoesNotCutItShort) {
    prove();
    s_.removal_bound = milliseconds(1000);
    write(s_.reserved_drives, "/dev/sda\n");
    // The stop is taken once the action is over, and ends the process with status 0.
    EXPECT_EXIT(stop_during_failure_action(*w_, system_), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read(s_.trigger), "b");
    EXPECT_FALSE(exists(s_.reserved_drives));
}

TEST_F(WatchdogTest, AFailureActionWithoutEffectIsRepeatedAndNeverReportsAGoodCheck) {
    const std::string name = "@quickstop_test_failed." + std::to_string(::getpid());
    unique_fd sock = bind_abstract_datagram(name);
    ASSERT_TRUE(sock);
    write(s_.reserved_drives, "/dev/sda\n");
    w_->notifier = service_notifier(name);
    stub("vorl", "[ \"$1\" = -a ] && exit 1");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 3), 0);
    std::string log = ::testing::internal::GetCapturedStderr();
    // One check; the action three times (the list is gone, so a check would pass: none runs).
    EXPECT_EQ(calls().find("vorl -a"), calls().rfind("vorl -a")) << calls();
    EXPECT_EQ(read(s_.trigger), "bbb");
    EXPECT_TRUE(exists(s_.failed_flag));
    EXPECT_NE(log.find("the node did not reset"), std::string::npos) << log;
    const std::vector<std::string> messages = received_messages(sock.get());
    for (const std::string &m : messages) {
        EXPECT_EQ(m.find("WATCHDOG=1"), std::string::npos) << m;
    }
    // A restart in the same boot (after the service watchdog's kill) repeats the action at once.
    forget_calls();
    write(s_.trigger, "");
    w_.emplace(s_, system_);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 2), 0);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(exists(dir_ + "/calls")) << calls();
    EXPECT_EQ(read(s_.trigger), "bb");
    EXPECT_NE(log.find("a failure action ran earlier in this boot"), std::string::npos) << log;
    // The flag kept the reason: the repeated action names it again.
    EXPECT_NE(system_.kernel_log_records().back().find(
                  "RESET: failure action repeated, the node did not reset after: check " +
                  std::string(s_.check_plain) + " -a exited with status 1; resetting"),
              std::string::npos)
        << system_.kernel_log_records().back();
}

TEST_F(WatchdogTest, TheReasonGoesToTheKernelLogJustBeforeTheReset) {
    write(s_.reserved_drives, "/dev/sdb\n");
    stub("vorl",
         "[ \"$1\" = -a ] || exit 0\n"
         "echo '[Fri Dec 18 06:40:01] VORL(7): *** RESERVATION TAKEN: device [/dev/sdb] is "
         "reserved under key [b0:b1:b2:b3:b4:b5:b6:b7], not this host'\"'\"'s'\n"
         "echo '[Fri Dec 18 06:40:01] VORL(7): *** RESERVATION CONFLICT: lost reservation on "
         "device [/dev/sdb]'\nexit 1");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::vector<std::string> records = system_.kernel_log_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], "<2>quickstop: RESET: check " + std::string(s_.check_plain) +
                              " -a exited with status 1: RESERVATION TAKEN: device [/dev/sdb] "
                              "is reserved under key [b0:b1:b2:b3:b4:b5:b6:b7], not this host's: "
                              "RESERVATION CONFLICT: lost reservation on device [/dev/sdb]; "
                              "resetting this node now\n");
    // Written once the list is gone, right before the trigger; a write that costs no waiting.
    EXPECT_EQ(system_.names(),
              "status\nstatus done\nremove\nremove done\nkmsg\ntrigger b\nreboot\n");
    EXPECT_EQ(read(s_.trigger), "b");
    // Standard error has it too, once the trigger had its chance.
    EXPECT_NE(log.find("quickstop: RESET: check "), std::string::npos) << log;
}

TEST_F(WatchdogTest, AKernelLogThatFailsNeverStopsTheReset) {
    write(s_.reserved_drives, "/dev/sdb\n");
    stub("vorl", "[ \"$1\" = -a ] && exit 1");
    // A kernel log that takes no writes.
    system_.kernel_log_error = EIO;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(read(s_.trigger), "b");
    // One that cannot even be opened: said at start, and the reset goes on without it.
    system_.kernel_log_opens = false;
    ::unlink(s_.failed_flag);
    write(s_.reserved_drives, "/dev/sdb\n");
    write(s_.trigger, "");
    w_.emplace(s_, system_);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cannot open the kernel log /dev/kmsg: Permission denied; the reason of a "
                       "reset will not reach the console or pstore"),
              std::string::npos)
        << log;
    EXPECT_EQ(read(s_.trigger), "b");
    EXPECT_EQ(system_.kernel_log_records().size(), 1u);
}

/// Where the failure action can record itself, and what it and a restart in the same boot do.
struct failure_record_case {
    const char *name;
    bool run_writable;   ///< the failed flag under /run can be made
    bool mark_writable;  ///< the failed mark beside the list can be written
    bool list_removed;   ///< the action removed the list
    const char *log;     ///< a part of the action's lines on standard error; "" for none
};

TEST_F(WatchdogTest, TheFailureActionIsRecordedBeforeTheListGoesAndARestartRepeatsIt) {
    const failure_record_case cases[] = {
        {"flag under /run", true, true, true, ""},
        {"no /run: the mark beside the list", false, true, true,
         "alone records the failure action"},
        {"neither record can be made", false, false, false,
         "the reserved-drives list is kept, so that a restart checks its discs again"},
    };
    stub("vorl", "[ \"$1\" = -a ] && exit 1; exit 0");
    for (const failure_record_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove_all(s_.init_flag_dir, ignored);
        // A file where the directory of the flag should be, a mark in a directory that is not.
        if (!c.run_writable) {
            write(s_.init_flag_dir, "");
        }
        s_.failed_mark = keep(dir_ + (c.mark_writable ? "/etc" : "/absent") + "/.quickstop_failed");
        ::unlink(s_.failed_mark);
        write(s_.reserved_drives, "/dev/sda\n");
        write(s_.trigger, "");
        w_.emplace(s_, system_);
        prove();
        w_->failure_reason = "check lost /dev/sda";
        ::testing::internal::CaptureStderr();
        run_failure_action(*w_);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(!exists(s_.reserved_drives), c.list_removed);
        EXPECT_EQ(read(s_.trigger), "b");
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        if (c.run_writable) {
            EXPECT_EQ(read(s_.failed_flag), "check lost /dev/sda\n");
        } else if (c.mark_writable) {
            EXPECT_EQ(read(s_.failed_mark), read(s_.boot_id) + "check lost /dev/sda\n");
        }
        // The node did not reset and the watchdog starts again in the same boot: with a record
        // it repeats the action and never checks the emptied list; without one it checks the
        // list it kept, which fails again.
        forget_calls();
        write(s_.trigger, "");
        w_.emplace(s_, system_);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run_watchdog(*w_, 1), 0);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls().find("vorl -a") != std::string::npos, !c.list_removed) << calls();
        EXPECT_EQ(read(s_.trigger), "b");
        std::filesystem::remove_all(s_.init_flag_dir, ignored);
    }
}

TEST_F(WatchdogTest, AFailedMarkOfAnotherBootIsNoRecordAndOneThatCannotBeReadIsOne) {
    std::string reason;
    write(s_.failed_mark, "0f0e0d0c-0000-4000-8000-000000000001\ncheck failed\n");
    EXPECT_FALSE(failure_action_recorded(s_, &reason));
    write(s_.failed_mark, read(s_.boot_id) + "check lost /dev/sdb\n");
    EXPECT_TRUE(failure_action_recorded(s_, &reason));
    EXPECT_EQ(reason, "check lost /dev/sdb");
    // A mark that is there but cannot be read may be the only record: the action ran.
    ::unlink(s_.failed_mark);
    ASSERT_EQ(::mkdir(s_.failed_mark, 0700), 0);
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(failure_action_recorded(s_, &reason));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("cannot tell whether a failure action ran earlier in this boot"),
              std::string::npos)
        << log;
}

// A record that is no regular file is looked at without waiting for a writer that never comes:
// the start is not held, and what is there counts as a record.
TEST_F(WatchdogTest, ARecordThatIsAFifoIsReadWithoutWaiting) {
    const struct {
        const char *name;
        const char *path;
    } rows[] = {{"failed flag", s_.failed_flag}, {"failed mark", s_.failed_mark}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string reason;
        ::mkdir(s_.init_flag_dir, 0700);
        ASSERT_EQ(::mkfifo(row.path, 0600), 0);
        ::testing::internal::CaptureStderr();
        const bool recorded = failure_action_recorded(s_, &reason);
        ::testing::internal::GetCapturedStderr();
        // The flag is there: recorded. An empty mark names no boot: none.
        EXPECT_EQ(recorded, row.path == s_.failed_flag);
        ::unlink(row.path);
    }
}

}  // namespace
}  // namespace quickstop
