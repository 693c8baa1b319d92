// The start of the watchdog: its command runs, the queries that choose the programs, the order
// of its steps, the proof of the kernel's trigger and the last reset recorded by the kernel.
#include <linux/magic.h>

#include <cstdlib>
#include <string>

#include "quickstop_spawn.h"
#include "quickstop_test_fixture.h"

namespace quickstop {
namespace {

// The four letters are searched for anywhere in the output, without regard to case. "untrue"
// therefore counts as true, while "1", "yes" and "enabled" do not, nor does "t r u e", whose
// letters are not adjacent.
TEST(SaysTrue, LooksForTrueInAnyCase) {
    const std::pair<const char *, bool> cases[] = {
        {"true\n", true}, {"TRUE", true},   {"the value is True\n", true},
        {"TrUe", true},   {"untrue", true}, {"false\n", false},
        {"", false},      {"tru", false},   {"t r u e", false},
        {"yes\n", false}, {"1", false},     {"enabled", false},
    };
    for (const auto &[output, expected] : cases) {
        EXPECT_EQ(says_true(output), expected) << "output: '" << output << "'";
    }
}

TEST_F(WatchdogTest, RunCommandReturnsTheOutputOfASuccessfulRun) {
    stub("tool", "printf 'value\\n'");
    EXPECT_EQ(run_command(dir_ + "/bin/tool read key", milliseconds(10000)), "value\n");
    // Without a "/", the program is found through PATH.
    EXPECT_EQ(run_command("  tool   again ", milliseconds(10000)), "value\n");
    // Both forms run the same program. The second line shows that the blanks around and between
    // the words are gone once the command has been split.
    EXPECT_EQ(calls(), "tool read key\ntool again\n");
}

// Each stub prints "true" before it fails, so output kept from a failed run would be taken for a
// positive answer. A status other than 0, a signal, an unknown program and a timeout must all give
// no value.
TEST_F(WatchdogTest, RunCommandReportsEveryKindOfFailure) {
    stub("fails", "echo true; exit 2");
    stub("killed", "echo true; kill -KILL $$");
    stub("hangs", "echo true; exec sleep 1000");
    EXPECT_EQ(run_command("fails", milliseconds(10000)), std::nullopt);
    EXPECT_EQ(run_command("killed", milliseconds(10000)), std::nullopt);
    EXPECT_EQ(run_command("no-such-program", milliseconds(10000)), std::nullopt);
    EXPECT_EQ(run_command(dir_ + "/bin/no-such-program", milliseconds(10000)), std::nullopt);
    EXPECT_EQ(run_command("hangs", milliseconds(200)), std::nullopt);
    // The run that timed out was killed; no child may be left waiting to be collected.
    EXPECT_EQ(leftover_children(), 0u);
}

// One answer of the store and the program family it must lead to. Output counts only when the
// query ended with status 0.
struct query_case {
    const char *body;  ///< what the kvncdb stub does
    bool multipath;
};

TEST_F(WatchdogTest, QueriesChooseTheProgramsIndependently) {
    const query_case cases[] = {
        {"echo TRUE", true},
        {"echo 'is True'", true},
        {"echo false", false},
        {"exit 0", false},
        {"echo true; exit 1", false},
        {"exec cat", false},  // standard input is /dev/null: empty output
    };
    for (const query_case &c : cases) {
        SCOPED_TRACE(c.body);
        stub("kvncdb", c.body);
        EXPECT_EQ(choose_check_program(s_), c.multipath ? s_.check_multipath : s_.check_plain);
        // choose_check_program has just made a query of its own. Its call is dropped from the log,
        // so that the comparison below covers the initialisation alone.
        forget_calls();
        initialise_host_key(s_);
        EXPECT_EQ(calls(), c.multipath ? "kvncdb read linux_mpath_enabled\nvorl-mp -I\n"
                                       : "kvncdb read linux_mpath_enabled\nvorl -I\n");
    }
    ::unlink((dir_ + "/bin/kvncdb").c_str());
    EXPECT_EQ(choose_check_program(s_), s_.check_plain);
}

TEST_F(WatchdogTest, RunsTheStepsInOrderAndChecksEveryCycle) {
    // The stub answers the two keys differently, so the key is initialised by vorl-mp while the
    // checks run vorl. One shared answer for both choices would break the expected order of calls.
    stub("kvncdb", "case $2 in linux_mpath_enabled) echo true ;; *) echo false ;; esac");
    EXPECT_EQ(run_watchdog(*w_, 3), 0);
    EXPECT_EQ(calls(), "prepare " + dir_ +
                           "/etc/prepared\n"
                           "kvncdb read linux_mpath_enabled\n"
                           "vorl-mp -I\n"
                           "kvncdb read prop_linux_mpath_enabled\n"
                           "vorl -a\nvorl -a\nvorl -a\n");
    EXPECT_EQ(read(s_.trigger), "");
    // As long as the checks pass, none of the recorded kernel operations happens: the marker is
    // not looked up and the list is not removed.
    EXPECT_EQ(system_.names(), "");
}

TEST_F(WatchdogTest, FailuresOfPreparationAndInitialisationAreIgnored) {
    stub("prepare", "exit 1");
    // Just `-I` fails here; `-a` still succeeds. The empty trigger at the end shows that a failed
    // initialisation is not treated like a failed check.
    stub("vorl", "case $1 in -I) exit 6 ;; esac");
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    EXPECT_EQ(calls(), "prepare " + dir_ +
                           "/etc/prepared\n"
                           "kvncdb read linux_mpath_enabled\nvorl -I\n"
                           "kvncdb read prop_linux_mpath_enabled\nvorl -a\n");
    EXPECT_EQ(read(s_.trigger), "");
}

struct trigger_case {
    const char *path;   ///< the trigger; DIR stands for the test's directory
    bool on_procfs;     ///< the file system type asked for is procfs, else the directory's
    const char *error;  ///< nullptr when it is accepted
};

TEST_F(WatchdogTest, TheTriggerMustBeARegularFileOnTheRequiredFileSystem) {
    // /proc/self/comm stands in for the kernel's trigger: a regular file on procfs that is only
    // opened here, never written.
    const trigger_case cases[] = {
        {"/proc/self/comm", true, nullptr},
        {"DIR/trigger", true, "DIR/trigger is not the kernel's reboot trigger (not on procfs)"},
        {"DIR/missing", true,
         "cannot open the reboot trigger DIR/missing: No such file or directory"},
        {"DIR/missing", false,
         "cannot open the reboot trigger DIR/missing: No such file or directory"},
        {"/dev/null", false, "/dev/null is not the kernel's reboot trigger (not a regular file)"},
        {"/proc/self", true, "cannot open the reboot trigger /proc/self: Is a directory"},
    };
    // Replaces the first DIR by the test's directory, which is enough because no text in the table
    // holds more than one.
    auto in_dir = [&](std::string text) {
        if (text.find("DIR") != std::string::npos) {
            text.replace(text.find("DIR"), 3, dir_);
        }
        return text;
    };
    for (const trigger_case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string path = in_dir(c.path);
        s_.trigger = path.c_str();
        // For /dev/null the type of /dev is asked for, so the file system matches and it is the
        // test for a regular file that has to refuse it.
        s_.trigger_fs_type =
            c.on_procfs ? PROC_SUPER_MAGIC : fs_type(path == "/dev/null" ? "/dev" : dir_);
        w_.emplace(s_, system_);
        std::string error;
        EXPECT_EQ(prove_trigger(*w_, &error), c.error == nullptr);
        EXPECT_EQ(static_cast<bool>(w_->trigger), c.error == nullptr);
        EXPECT_EQ(error, c.error != nullptr ? in_dir(c.error) : "");
    }
    // Trying a trigger that does not exist must not create it: an ordinary file of that name would
    // take the "b" without any effect.
    EXPECT_FALSE(exists(dir_ + "/missing"));
    EXPECT_EQ(system_.names(), "");
}

[[noreturn]] void run_and_exit(watchdog_t &w) {
    // _Exit ends the process at once with the status of the run, without exit handlers or
    // destructors of the test program.
    std::_Exit(run_watchdog(w, 1));
}

TEST_F(WatchdogTest, RefusesToStartWithoutTheKernelsTrigger) {
    s_.trigger_fs_type = PROC_SUPER_MAGIC;
    EXPECT_EXIT(
        run_and_exit(*w_), ::testing::ExitedWithCode(2),
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} quickstop: .*/trigger is not "
        "the kernel's reboot trigger \\(not on procfs\\); not started\n$");
    // The stubs log each call, so the absent log shows that the refusal comes before the
    // preparation, the queries and the checks.
    EXPECT_FALSE(exists(dir_ + "/calls"));
}

TEST_F(WatchdogTest, TheLastRecordedResetIsShownAtStart) {
    ::mkdir((dir_ + "/pstore").c_str(), 0700);
    // The stored line starts with the kernel's own prefix "<2>[ 9.1] ". The message expected below
    // begins at "quickstop:", so that prefix has to be cut off.
    write(dir_ + "/pstore/dmesg-ramoops-0",
          "<2>[ 9.1] quickstop: RESET: check vorl -a exited with status 1; resetting this node "
          "now\n");
    s_.pstore = keep(dir_ + "/pstore");
    w_.emplace(s_, system_);
    ::testing::internal::CaptureStderr();
    // With zero cycles just the steps of the start run, and this is where the recorded reset is
    // reported.
    EXPECT_EQ(run_watchdog(*w_, 0), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("quickstop: the last reset recorded by the kernel (" + dir_ +
                       "/pstore/dmesg-ramoops-0, "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("): quickstop: RESET: check vorl -a exited with status 1; resetting this "
                       "node now\n"),
              std::string::npos)
        << log;
}

}  // namespace
}  // namespace quickstop
