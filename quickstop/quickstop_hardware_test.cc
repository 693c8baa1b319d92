// The hardware watchdog: armed only when the store asks, its timeout never shorter than the gap
// between two pets, fed after good checks only, disarmed by a deliberate stop alone.
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "quickstop_test_fixture.h"

namespace quickstop {
namespace {

TEST_F(WatchdogTest, TheHardwareWatchdogIsArmedOnlyWhenTheStoreAsksForIt) {
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    EXPECT_EQ(system_.names(), "");
    store("quickstop_hw_watchdog_timeout=0\n");
    w_.emplace(s_, system_);
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    EXPECT_EQ(system_.names(), "");
    store("quickstop_hw_watchdog_timeout=40\n");
    w_.emplace(s_, system_);
    EXPECT_EQ(run_watchdog(*w_, 2), 0);
    // Opened, timed, petted at once and after each good check.
    EXPECT_EQ(system_.names(), "open watchdog\ntimeout 40\nkeepalive\nkeepalive\nkeepalive\n");
    EXPECT_TRUE(w_->hardware);
    EXPECT_EQ(w_->hardware_timeout, 40);
}

TEST_F(WatchdogTest, AHardwareTimeoutShorterThanTheGapBetweenPetsIsRaised) {
    // Budget 10 s: a check may take 15 s, plus the pause and 2 s of slack: 17.01 s, so 18 s.
    store("quickstop_hw_watchdog_timeout=7\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(system_.names(), "open watchdog\ntimeout 18\nkeepalive\nkeepalive\n");
    EXPECT_EQ(w_->hardware_timeout, 18);
    EXPECT_NE(log.find("quickstop_hw_watchdog_timeout 7 s is shorter than the longest gap between "
                       "two good checks; the hardware watchdog is set to 18 s"),
              std::string::npos)
        << log;
    // The driver rounds up to whole minutes: the value it set is the one kept.
    system_.driver_timeout = [](int asked) { return (asked + 59) / 60 * 60; };
    w_.emplace(s_, system_);
    EXPECT_EQ(run_watchdog(*w_, 0), 0);
    EXPECT_EQ(w_->hardware_timeout, 60);
    // A driver that sets less than the gap: refused, the device disarmed again.
    system_.driver_timeout = [](int) { return 10; };
    w_.emplace(s_, system_);
    write(s_.hardware_watchdog, "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("took a timeout of 10 s for 18 s, shorter than the 18 s between two good "
                       "checks; watching without the hardware watchdog"),
              std::string::npos)
        << log;
    EXPECT_EQ(read(s_.hardware_watchdog), "V");
    EXPECT_FALSE(w_->hardware);
    // The discs are watched all the same.
    EXPECT_NE(calls().find("vorl -a"), std::string::npos) << calls();
}

TEST_F(WatchdogTest, AStoreUnreadableAtStartArmsTheHardwareOnceItCanBeRead) {
    ::unlink(s_.store);
    ::mkdir(s_.store, 0700);  // cannot be read as a file
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    EXPECT_FALSE(w_->hardware);
    ::rmdir(s_.store);
    store("quickstop_hw_watchdog_timeout=20\n");
    refresh_from_files(*w_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("a hardware watchdog it asks for is armed once the store can be read"),
              std::string::npos)
        << log;
    EXPECT_TRUE(w_->hardware);
    EXPECT_EQ(w_->hardware_timeout, 20);
    // Armed once: later readings leave it as it is.
    refresh_from_files(*w_);
    const std::string names = system_.names();
    EXPECT_EQ(names.find("open watchdog"), names.rfind("open watchdog")) << names;
}

TEST_F(WatchdogTest, ALongerBudgetLengthensTheArmedHardwareWatchdog) {
    store("quickstop_hw_watchdog_timeout=20\n");
    EXPECT_EQ(run_watchdog(*w_, 0), 0);
    EXPECT_EQ(w_->hardware_timeout, 20);
    store("quickstop_hw_watchdog_timeout=20\nassert_budget_ms=30000\n");
    ::testing::internal::CaptureStderr();
    refresh_from_files(*w_);
    ::testing::internal::GetCapturedStderr();
    // 35 s + 0.01 s + 2 s.
    EXPECT_EQ(w_->hardware_timeout, 38);
    EXPECT_NE(system_.names().find("timeout 38\n"), std::string::npos) << system_.names();
}

TEST_F(WatchdogTest, AHardwareSettingThatCannotBeUsedIsReported) {
    for (const char *value : {"7s", "65536", " 20"}) {
        SCOPED_TRACE(value);
        store(std::string("quickstop_hw_watchdog_timeout=") + value + "\n");
        w_.emplace(s_, system_);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(run_watchdog(*w_, 0), 0);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("quickstop_hw_watchdog_timeout is not a number of seconds from 0 to "
                           "65535; the hardware watchdog is not armed"),
                  std::string::npos)
            << log;
    }
    EXPECT_EQ(system_.names(), "");
}

TEST_F(WatchdogTest, AFailedCheckNeverDisarmsTheHardwareAndStopsItsFeeding) {
    prove();
    std::string error;
    ASSERT_TRUE(arm_hardware_watchdog(*w_, 30, &error)) << error;
    stub("vorl", "exit 1");
    check_once(*w_, s_.check_plain);
    stub("vorl", "exit 0");
    // The action did not take effect (the fake neither restarts nor reboots): no check counts as
    // good any more, the action is repeated and nothing is petted.
    EXPECT_FALSE(check_once(*w_, s_.check_plain).passed);
    EXPECT_EQ(system_.names(),
              "open watchdog\ntimeout 30\nkeepalive\n"
              "status\nstatus done\nremove\nremove done\ntrigger b\nreboot\n"
              "status\nstatus done\nremove\nremove done\ntrigger b\nreboot\n");
    EXPECT_EQ(read(s_.hardware_watchdog), "");
    EXPECT_EQ(calls(), "vorl -a\n");
}

TEST_F(WatchdogTest, AHardwareWatchdogThatTakesNoTimeoutIsDisarmedAndRefused) {
    system_.timeout_error = EINVAL;
    std::string error;
    EXPECT_FALSE(arm_hardware_watchdog(*w_, 30, &error));
    EXPECT_EQ(error, "cannot set the timeout of the hardware watchdog " + dir_ +
                         "/watchdog to 30 s: Invalid argument");
    EXPECT_EQ(read(s_.hardware_watchdog), "V");
    EXPECT_FALSE(w_->hardware);
    s_.hardware_watchdog = keep(dir_ + "/no-watchdog");
    EXPECT_FALSE(arm_hardware_watchdog(*w_, 30, &error));
    EXPECT_EQ(error, "cannot open the hardware watchdog " + dir_ +
                         "/no-watchdog: No such file or directory");
}

/// A deliberate stop of an armed watchdog.
[[noreturn]] void arm_then_stop(watchdog_t &w) {
    prepare_process();
    std::string error;
    if (!arm_hardware_watchdog(w, 30, &error)) {
        std::_Exit(3);
    }
    ::raise(SIGTERM);
    std::_Exit(4);
}

/// A stop after a failed check of an armed watchdog.
[[noreturn]] void fail_then_stop(watchdog_t &w) {
    prepare_process();
    std::string error;
    if (!arm_hardware_watchdog(w, 30, &error)) {
        std::_Exit(3);
    }
    check_once(w, w.settings.check_plain);
    ::raise(SIGTERM);
    std::_Exit(4);
}

TEST_F(WatchdogTest, ADeliberateStopDisarmsTheHardwareWithTheMagicClose) {
    EXPECT_EXIT(arm_then_stop(*w_), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read(s_.hardware_watchdog), "V");
}

TEST_F(WatchdogTest, AStopAfterAFailedCheckLeavesTheHardwareArmed) {
    prove();
    stub("vorl", "exit 1");
    EXPECT_EXIT(fail_then_stop(*w_), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read(s_.trigger), "b");
    EXPECT_EQ(read(s_.hardware_watchdog), "");
}

}  // namespace
}  // namespace quickstop
