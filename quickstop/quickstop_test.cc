// Tests of the watchdog's steps, run in-process against stub programs in a private directory.
#include "quickstop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quickstop_spawn.h"

namespace quickstop {
namespace {

using std::chrono::milliseconds;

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

/// Stub programs, marker, registry and trigger in a private directory; the stubs append
/// "NAME ARGS" lines to a call log.
class WatchdogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quickstop_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::mkdir((dir_ + "/bin").c_str(), 0755);
        ::mkdir((dir_ + "/etc").c_str(), 0755);
        paths_ = {dir_ + "/bin/kvncdb read linux_mpath_enabled",
                  dir_ + "/bin/vorl -I",
                  dir_ + "/bin/vorl-mp -I",
                  dir_ + "/bin/kvncdb read prop_linux_mpath_enabled",
                  dir_ + "/bin/vorl",
                  dir_ + "/bin/vorl-mp",
                  dir_ + "/etc/.do_not_panic",
                  dir_ + "/etc/.reserved_drives",
                  dir_ + "/trigger",
                  "prepare " + dir_ + "/etc/prepared"};
        s_.init_query = paths_[0].c_str();
        s_.init_plain = paths_[1].c_str();
        s_.init_multipath = paths_[2].c_str();
        s_.check_query = paths_[3].c_str();
        s_.check_plain = paths_[4].c_str();
        s_.check_multipath = paths_[5].c_str();
        s_.marker = paths_[6].c_str();
        s_.reserved_drives = paths_[7].c_str();
        s_.trigger = paths_[8].c_str();
        s_.prepare_command = paths_[9].c_str();
        s_.pause = milliseconds(10);
        s_.command_bound = milliseconds(10000);
        // Generous for a loaded machine; the tests of the limit set their own.
        s_.check_startup = milliseconds(5000);
        s_.check_per_disc = milliseconds(5000);
        for (const char *name : {"vorl", "vorl-mp", "prepare"}) {
            stub(name, "exit 0");
        }
        stub("kvncdb", "exit 1");
        const char *old_path = std::getenv("PATH");
        old_path_ = old_path != nullptr ? old_path : "";
        ::setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    /// Writes the stub `name`: it logs its call, then runs `body`.
    void stub(const std::string &name, const std::string &body) {
        std::string path = dir_ + "/bin/" + name;
        std::ofstream(path) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << dir_ << "/calls'\n"
                            << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
    std::string read(const std::string &path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }
    std::string calls() { return read(dir_ + "/calls"); }

    std::string dir_;
    std::vector<std::string> paths_;
    std::string old_path_;
    watchdog_settings_t s_;
};

TEST_F(WatchdogTest, EjecutaReturnsTheOutputOfASuccessfulRun) {
    stub("tool", "printf 'value\\n'");
    EXPECT_EQ(Ejecuta(dir_ + "/bin/tool read key", milliseconds(10000)), "value\n");
    // Without a "/", the program is found through PATH.
    EXPECT_EQ(Ejecuta("  tool   again ", milliseconds(10000)), "value\n");
    EXPECT_EQ(calls(), "tool read key\ntool again\n");
}

TEST_F(WatchdogTest, EjecutaReportsEveryKindOfFailure) {
    stub("fails", "echo true; exit 2");
    stub("killed", "echo true; kill -KILL $$");
    stub("hangs", "echo true; exec sleep 1000");
    EXPECT_EQ(Ejecuta("fails", milliseconds(10000)), std::nullopt);
    EXPECT_EQ(Ejecuta("killed", milliseconds(10000)), std::nullopt);
    EXPECT_EQ(Ejecuta("no-such-program", milliseconds(10000)), std::nullopt);
    EXPECT_EQ(Ejecuta(dir_ + "/bin/no-such-program", milliseconds(10000)), std::nullopt);
    EXPECT_EQ(Ejecuta("hangs", milliseconds(200)), std::nullopt);
    EXPECT_EQ(leftover_children(), 0u);
}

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
        EXPECT_EQ(SelectPersist(s_), c.multipath ? s_.check_multipath : s_.check_plain);
        ::unlink((dir_ + "/calls").c_str());
        initialise_vorl(s_);
        EXPECT_EQ(calls(), c.multipath ? "kvncdb read linux_mpath_enabled\nvorl-mp -I\n"
                                       : "kvncdb read linux_mpath_enabled\nvorl -I\n");
    }
    ::unlink((dir_ + "/bin/kvncdb").c_str());
    EXPECT_EQ(SelectPersist(s_), s_.check_plain);
}

TEST_F(WatchdogTest, RunsTheStepsInOrderAndChecksEveryCycle) {
    stub("kvncdb", "case $2 in linux_mpath_enabled) echo true ;; *) echo false ;; esac");
    run_watchdog(s_, 3);
    EXPECT_EQ(calls(), "prepare " + dir_ +
                           "/etc/prepared\n"
                           "kvncdb read linux_mpath_enabled\n"
                           "vorl-mp -I\n"
                           "kvncdb read prop_linux_mpath_enabled\n"
                           "vorl -a\nvorl -a\nvorl -a\n");
    EXPECT_FALSE(exists(s_.trigger));
}

TEST_F(WatchdogTest, FailuresOfPreparationAndInitialisationAreIgnored) {
    stub("prepare", "exit 1");
    stub("vorl", "case $1 in -I) exit 6 ;; esac");
    run_watchdog(s_, 1);
    EXPECT_EQ(calls(), "prepare " + dir_ +
                           "/etc/prepared\n"
                           "kvncdb read linux_mpath_enabled\nvorl -I\n"
                           "kvncdb read prop_linux_mpath_enabled\nvorl -a\n");
    EXPECT_FALSE(exists(s_.trigger));
}

TEST_F(WatchdogTest, PanicRemovesTheRegistryAndWritesBToTheTrigger) {
    write(s_.reserved_drives, "/dev/sda\n");
    write(s_.trigger, "old text");
    panic(s_);
    EXPECT_FALSE(exists(s_.reserved_drives));
    EXPECT_EQ(read(s_.trigger), "b");
    struct stat st {};
    ASSERT_EQ(::stat(s_.trigger, &st), 0);
}

TEST_F(WatchdogTest, PanicCreatesTheTriggerAndTreatsADanglingMarkerAsAbsent) {
    ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), s_.marker), 0);
    panic(s_);
    EXPECT_EQ(read(s_.trigger), "b");
}

TEST_F(WatchdogTest, PanicReturnsWhenTheTriggerCannotBeOpened) {
    paths_[8] = dir_ + "/no-dir/trigger";
    s_.trigger = paths_[8].c_str();
    write(s_.reserved_drives, "/dev/sda\n");
    panic(s_);
    EXPECT_FALSE(exists(s_.reserved_drives));
}

constexpr const char *panicked_line =
    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Should have panicked!\n$";

TEST_F(WatchdogTest, PanicWithTheMarkerExitsWithOneAndKeepsTheRegistry) {
    write(s_.marker, "");
    write(s_.reserved_drives, "/dev/sda\n");
    EXPECT_EXIT(panic(s_), ::testing::ExitedWithCode(1), panicked_line);
    EXPECT_TRUE(exists(s_.reserved_drives));
    EXPECT_FALSE(exists(s_.trigger));
}

TEST_F(WatchdogTest, PanicExitsWhenTheMarkerCannotBeLookedAt) {
    // A marker path through a regular file gives ENOTDIR, not ENOENT.
    write(dir_ + "/file", "");
    paths_[6] = dir_ + "/file/.do_not_panic";
    s_.marker = paths_[6].c_str();
    EXPECT_EXIT(panic(s_), ::testing::ExitedWithCode(1), panicked_line);
    EXPECT_FALSE(exists(s_.trigger));
}

/// Catches the bytes written to the trigger, however often it is opened: the trigger is a FIFO
/// held open for reading.
class TriggerPipeTest : public WatchdogTest {
  protected:
    void SetUp() override {
        WatchdogTest::SetUp();
        ASSERT_EQ(::mkfifo(s_.trigger, 0600), 0);
        reader_ = ::open(s_.trigger, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(reader_, 0);
        write(s_.reserved_drives, "/dev/sda\n");
    }
    void TearDown() override {
        ::close(reader_);
        WatchdogTest::TearDown();
    }
    std::string written() {
        char buf[64];
        ssize_t n = ::read(reader_, buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }
    int reader_ = -1;
};

TEST_F(TriggerPipeTest, ASuccessfulCheckChangesNothing) {
    check_once(s_, s_.check_plain);
    EXPECT_EQ(written(), "");
    EXPECT_TRUE(exists(s_.reserved_drives));
    EXPECT_EQ(calls(), "vorl -a\n");
}

TEST_F(TriggerPipeTest, AMissingCheckProgramPanicsTwice) {
    ::unlink(s_.check_plain);
    check_once(s_, s_.check_plain);
    EXPECT_EQ(written(), "bb");
    EXPECT_FALSE(exists(s_.reserved_drives));
}

TEST_F(TriggerPipeTest, ACheckThatFailsOrIsKilledPanicsOnce) {
    for (const char *body : {"exit 1", "exit 6", "kill -SEGV $$"}) {
        SCOPED_TRACE(body);
        stub("vorl", body);
        write(s_.reserved_drives, "/dev/sda\n");
        check_once(s_, s_.check_plain);
        EXPECT_EQ(written(), "b");
        EXPECT_FALSE(exists(s_.reserved_drives));
    }
}

TEST_F(TriggerPipeTest, AHangingCheckIsKilledAtItsLimit) {
    s_.check_startup = milliseconds(500);
    s_.check_per_disc = milliseconds(500);
    stub("vorl", "echo $$ > '" + dir_ + "/pid'; exec sleep 1000");
    check_once(s_, s_.check_plain);
    EXPECT_EQ(written(), "b");
    EXPECT_FALSE(exists(s_.reserved_drives));
    pid_t pid = std::atoi(read(dir_ + "/pid").c_str());
    ASSERT_GT(pid, 0);
    // The killed check is reaped, now or by the next cycle.
    for (int i = 0; i < 500 && leftover_children() > 0; ++i) {
        sleep_for(milliseconds(10));
        reap_leftover_children();
    }
    EXPECT_EQ(leftover_children(), 0u);
    EXPECT_EQ(::kill(pid, 0), -1);
}

TEST_F(TriggerPipeTest, TheLimitGrowsWithTheListedDiscs) {
    // Limit: 0.5 s plus 3 s per listed disc (3.5 s for one, 9.5 s for three); the check takes
    // 6 s, with seconds to spare either way on a loaded machine.
    s_.check_startup = milliseconds(500);
    s_.check_per_disc = milliseconds(3000);
    stub("vorl", "sleep 6");
    write(s_.reserved_drives, "/dev/sda\n/dev/sdb\n/dev/sdc\n");
    check_once(s_, s_.check_plain);
    EXPECT_EQ(written(), "");
    write(s_.reserved_drives, "/dev/sda\n");
    check_once(s_, s_.check_plain);
    EXPECT_EQ(written(), "b");
}

TEST_F(WatchdogTest, CountsTheNonBlankLinesOfTheList) {
    const std::pair<const char *, size_t> cases[] = {
        {"", 0},
        {"/dev/sda\n", 1},
        {"/dev/sda", 1},
        {"/dev/sda\n\n  \t\n/dev/sdb", 2},
        {"/dev/sda\n/dev/sda\n/dev/mapper/mpatha\n", 3},
    };
    for (const auto &[text, count] : cases) {
        write(s_.reserved_drives, text);
        EXPECT_EQ(count_listed_discs(s_.reserved_drives), count) << "list: '" << text << "'";
    }
    ::unlink(s_.reserved_drives);
    EXPECT_EQ(count_listed_discs(s_.reserved_drives), 0u);
}

/// Runs `/bin/true` through `Ejecuta`; the exit status tells whether that worked.
[[noreturn]] void exit_with_ejecuta_result() {
    std::_Exit(Ejecuta("/bin/true", milliseconds(10000)).has_value() ? 0 : 3);
}

void ignore_sigchld() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ign, nullptr);
}

TEST(PrepareProcess, UndoesAnInheritedIgnoredSigchld) {
    // Without the preparation the kernel reaps the child and the wait fails.
    EXPECT_EXIT((ignore_sigchld(), exit_with_ejecuta_result()), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT((ignore_sigchld(), prepare_process(), exit_with_ejecuta_result()),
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

[[noreturn]] void panic_into_a_closed_pipe() {
    int p[2];
    if (::pipe(p) != 0) {
        std::_Exit(4);
    }
    ::close(p[0]);
    ::dup2(p[1], 2);
    prepare_process();
    watchdog_settings_t s;
    s.marker = "/";  // exists: the fatal exit
    // Nothing real is ever touched, even if the marker were not found.
    s.reserved_drives = "/nonexistent/quickstop_test/.reserved_drives";
    s.trigger = "/nonexistent/quickstop_test/trigger";
    panic(s);
    std::_Exit(5);
}

TEST(PrepareProcess, KeepsTheFatalExitStatusWithAClosedStandardErrorPipe) {
    EXPECT_EXIT(panic_into_a_closed_pipe(), ::testing::ExitedWithCode(1), "");
}

TEST(CheckBound, AllowsStartUpAndEachListedDisc) {
    const watchdog_settings_t s;
    // A disc is always allowed for: an empty or unreadable list may have changed since.
    EXPECT_EQ(check_bound(s, 0), check_bound(s, 1));
    EXPECT_EQ(check_bound(s, 4) - check_bound(s, 1), 3 * s.check_per_disc);
    // Every disc's READ RESERVATION may take its full SG_IO timeout and still succeed.
    EXPECT_GE(s.check_per_disc, milliseconds(60000));
}

}  // namespace
}  // namespace quickstop
