// The dry run (quickstop --check): one check, what it saw and the verdict, and no action.
#include "quickstop_dry_run.h"

#include <linux/magic.h>

#include <string>

#include "quickstop_test_fixture.h"

namespace quickstop {
namespace {

/// Runs the dry run with standard output captured; returns its exit status.
int dry_run_captured(watchdog_t &w, std::string *out) {
    ::testing::internal::CaptureStdout();
    const int status = dry_run(w);
    *out = ::testing::internal::GetCapturedStdout();
    return status;
}

TEST_F(WatchdogTest, TheDryRunChecksOnceAndActsOnNothing) {
    store("assert_budget_ms=2500\nquickstop_hw_watchdog_timeout=5\n");
    write(s_.reserved_drives, "/dev/sda\n");
    std::string out;
    EXPECT_EQ(dry_run_captured(*w_, &out), 0) << out;
    for (const std::string &part :
         {std::string("reboot trigger: ") + s_.trigger + ": the kernel's\n",
          std::string("assert_budget_ms: 2500 ms; a check may take 7500 ms\n"),
          std::string("hardware watchdog: 5 s, raised to 10 s (not opened by the dry run)\n"),
          std::string("reserved-drives list: ") + s_.reserved_drives + ": 1 discs\n",
          std::string("running: ") + s_.check_plain + " -a\n",
          std::string("verdict: all well; the watchdog would go on watching\n")}) {
        EXPECT_NE(out.find(part), std::string::npos) << part << "in:\n" << out;
    }
    // The queries and one check; never -I, the trigger, the hardware watchdog, the kernel log.
    EXPECT_EQ(calls(),
              "kvncdb read linux_mpath_enabled\nkvncdb read prop_linux_mpath_enabled\n"
              "vorl -a\n");
    EXPECT_EQ(read(s_.trigger), "");
    EXPECT_EQ(system_.names(), "");
    EXPECT_FALSE(exists(s_.init_flag));
    EXPECT_FALSE(exists(s_.boot_mark));
}

TEST_F(WatchdogTest, TheDryRunSaysWhatWouldHaveFencedTheNode) {
    write(s_.reserved_drives, "/dev/sdb\n");
    stub("vorl",
         "[ \"$1\" = -a ] || exit 0\n"
         "echo '[x] VORL(7): *** RESERVATION GONE: device [/dev/sdb] has no reservation "
         "holder'\nexit 1");
    std::string out;
    EXPECT_EQ(dry_run_captured(*w_, &out), 1) << out;
    EXPECT_NE(out.find("  | [x] VORL(7): *** RESERVATION GONE: device [/dev/sdb] has no "
                       "reservation holder\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("verdict: the watchdog would have reset this node: check " +
                       std::string(s_.check_plain) +
                       " -a exited with status 1: RESERVATION GONE: device [/dev/sdb] has no "
                       "reservation holder\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(read(s_.trigger), "");
    EXPECT_TRUE(exists(s_.reserved_drives));
    EXPECT_EQ(system_.names(), "");
    // With the marker the verdict says the node would have stayed up; still status 1.
    write(s_.marker, "");
    EXPECT_EQ(dry_run_captured(*w_, &out), 1) << out;
    EXPECT_NE(out.find("verdict: the watchdog would have ended with status 1 and left the node up "
                       "(marker set)"),
              std::string::npos)
        << out;
    // A trigger that is not the kernel's: the watchdog would not start.
    s_.trigger_fs_type = PROC_SUPER_MAGIC;
    stub("vorl", "exit 0");
    EXPECT_EQ(dry_run_captured(*w_, &out), 2) << out;
    EXPECT_NE(out.find("verdict: the watchdog would refuse to start"), std::string::npos) << out;
}

}  // namespace
}  // namespace quickstop
