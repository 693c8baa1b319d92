// Tests of command-line splitting, the program search and the child processes of the watchdog.
#include "quickstop_spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace quickstop {
namespace {

using std::chrono::milliseconds;
using strings = std::vector<std::string>;

// One row of the splitting table. `words` is empty both for an empty line and for a line of white
// space alone, because splitting must not produce an empty word.
struct split_case {
    const char *line;
    strings words;
};

// The rows with runs prove that neighbouring separators, and those at either end, count as one
// break. The row "a\tb\nc\v d\f\re" puts tab, newline, vertical tab, space, form feed and carriage
// return between words and still gives exactly five.
TEST(SplitCommandLine, SplitsAtRunsOfWhiteSpace) {
    const split_case cases[] = {
        {"mkdir -p /opt/ZOT/KVN-3/etc", {"mkdir", "-p", "/opt/ZOT/KVN-3/etc"}},
        {"  /opt/ZOT/KVN-3/bin/vorl   -I  ", {"/opt/ZOT/KVN-3/bin/vorl", "-I"}},
        {"a\tb\nc\v d\f\re", {"a", "b", "c", "d", "e"}},
        {"single", {"single"}},
        {"", {}},
        {" \t\n ", {}},
    };
    for (const split_case &c : cases) {
        EXPECT_EQ(split_command_line(c.line), c.words) << "line: '" << c.line << "'";
    }
}

/// A private directory tree, removed afterwards.
class TempDirTest : public ::testing::Test {
  protected:
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a string literal. `dir_` takes its copy only after that.
    void SetUp() override {
        char tmpl[] = "/tmp/quickstop_spawn_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // The overload with an error_code does not report a failed removal by throwing, so cleaning up
    // cannot turn a passed test into a failed one.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Creates `rel` below the test's directory with its parent directories and returns the full
    // path: "a/prog" first makes "a". The mode is set by chmod after the text is written, so the
    // umask takes no bits away from it.
    std::string make_file(const std::string &rel, mode_t mode, const std::string &text = "") {
        std::string path = dir_ + "/" + rel;
        std::string parent = path.substr(0, path.rfind('/'));
        std::error_code ignored;
        std::filesystem::create_directories(parent, ignored);
        // The stream is a temporary, closed at the end of this statement; the text is therefore in
        // the file before its mode changes.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::string dir_;
};

using FindInPathTest = TempDirTest;

// Before "c" the search has to pass a file without execute permission, a directory that has
// execute bits but is no regular file, and a directory that does not exist. The entry "c/" ends in
// a slash, yet the result holds just one.
TEST_F(FindInPathTest, TakesTheFirstExecutableRegularFile) {
    make_file("a/prog", 0644);  // not executable
    ::mkdir((dir_ + "/b").c_str(), 0755);
    ::mkdir((dir_ + "/b/prog").c_str(), 0755);  // a directory
    make_file("c/prog", 0755);
    make_file("d/prog", 0755);
    std::string path =
        dir_ + "/a:" + dir_ + "/b:" + dir_ + "/missing:" + dir_ + "/c/:" + dir_ + "/d";
    EXPECT_EQ(find_in_path("prog", path.c_str()), dir_ + "/c/prog");
    // With "d" listed before "c" the answer changes, so the order of the entries decides and not
    // the order of names or creation.
    EXPECT_EQ(find_in_path("prog", (dir_ + "/d:" + dir_ + "/c").c_str()), dir_ + "/d/prog");
}

// A word with a slash is not looked up and not tested for existence: "/no/such/program" comes back
// as it is, and its absence shows only when it is started.
TEST_F(FindInPathTest, UsesAWordWithASlashUnchanged) {
    EXPECT_EQ(find_in_path("/no/such/program", "/bin"), "/no/such/program");
    EXPECT_EQ(find_in_path("./prog", "/bin"), "./prog");
}

TEST_F(FindInPathTest, FindsNothingForUnknownOrEmptyWords) {
    make_file("a/prog", 0755);
    EXPECT_EQ(find_in_path("other", (dir_ + "/a").c_str()), std::nullopt);
    EXPECT_EQ(find_in_path("", (dir_ + "/a").c_str()), std::nullopt);
    EXPECT_EQ(find_in_path("prog", ""), std::nullopt);
}

// By convention an empty PATH entry means the working directory. The test moves into the directory
// that holds an executable "prog", so a search that followed the convention would find it.
TEST_F(FindInPathTest, SkipsEmptyEntriesInsteadOfTheWorkingDirectory) {
    make_file("prog", 0755);
    char old_cwd[4096];
    ASSERT_NE(::getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    // Empty entries stand at the front and at the end here; the one named directory does not
    // exist, so nothing else can supply a match.
    auto found = find_in_path("prog", ":/nonexistent::");
    // The working directory belongs to the whole process, so it is put back before the result is
    // judged and before the directory is removed.
    ASSERT_EQ(::chdir(old_cwd), 0);
    EXPECT_EQ(found, std::nullopt);
}

// A null PATH is not the same as an empty one: "" finds nothing, as tested above, while nullptr
// means that the variable is unset and a default path is searched.
TEST_F(FindInPathTest, FallsBackToTheSystemPathWithoutPATH) {
    EXPECT_EQ(find_in_path("sh", nullptr), "/bin/sh");
}

/// Runs `script` with /bin/sh and waits at most `bound` for it.
/// Runs the program at `path` with `argv`, no shell between; its status, and its output in
/// `*output`.
child_status_t run_program(const std::string &path, const strings &argv, std::string *output,
                           milliseconds bound = milliseconds(10000)) {
    int error = 0;
    auto child = spawn_child(path, argv, output != nullptr, &error);
    EXPECT_TRUE(child.has_value()) << std::strerror(error);
    // EXPECT_TRUE records the failure but does not leave the function, so the empty optional has
    // to be caught before it is dereferenced.
    if (!child) {
        return {};
    }
    return child->wait_until(clock_type::now() + bound, output);
}

child_status_t run_shell(const std::string &script, std::string *output,
                         milliseconds bound = milliseconds(10000)) {
    int error = 0;
    auto child = spawn_child("/bin/sh", {"sh", "-c", script}, output != nullptr, &error);
    EXPECT_TRUE(child.has_value()) << std::strerror(error);
    if (!child) {
        return {};
    }
    return child->wait_until(clock_type::now() + bound, output);
}

TEST(SpawnChild, CapturesStandardOutputAndTheExitStatus) {
    std::string out;
    child_status_t st = run_shell("printf 'one\\ntwo'; echo err >&2; exit 0", &out);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(out, "one\ntwo");  // standard error went to /dev/null

    // The child ended by itself but with status 3: `end` says exited and ok() is still false, so
    // ok() asks for status 0 as well.
    st = run_shell("echo partial; exit 3", &out);
    EXPECT_EQ(st.end, child_end_t::exited);
    EXPECT_EQ(st.code, 3);
    EXPECT_FALSE(st.ok());
}

TEST(SpawnChild, ReportsAnEndThroughASignal) {
    child_status_t st = run_shell("kill -TERM $$", nullptr);
    EXPECT_EQ(st.end, child_end_t::signalled);
    EXPECT_EQ(st.code, SIGTERM);
    EXPECT_FALSE(st.ok());
}

TEST(SpawnChild, GivesTheChildOnlyNullInputAndTheStandardDescriptors) {
    // A descriptor the watchdog left inheritable must still not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);
    // A number of 3 or more shows that 0 to 2 were already taken, so a leak would appear as an
    // additional number in the child's list.
    ASSERT_GE(leaked, 3);
    std::string out;
    // `cat` ends at once because its input is at end of file, and adds nothing to the output. `$$`
    // names the shell, so the list shows the shell's descriptors and not those opened by `ls`.
    child_status_t st = run_shell("cat; ls /proc/$$/fd | tr '\\n' ' '", &out);
    ::close(leaked);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(out, "0 1 2 ");
}

TEST(SpawnChild, StartsWithDefaultSignalsAndAnEmptyMask) {
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    // A blocked signal and an ignored one both survive fork and exec. Setting them in the parent
    // proves that the child's clean state comes from spawn_child and not from the test's own
    // surroundings.
    ASSERT_EQ(::sigprocmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ign {
    }, old_int{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ign, &old_int);
    std::string out;
    // No shell: the process that reads its status is the spawned child itself, not a shell that
    // may fork and wait with signals of its own blocked.
    child_status_t st =
        run_program("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, &out);
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    EXPECT_TRUE(st.ok());
    unsigned long long blocked = 1, ignored = 1;
    // The space in the format matches the newline between the two lines of output. Both numbers
    // are hexadecimal masks in which signal n is bit n-1.
    ASSERT_EQ(std::sscanf(out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << out;
    EXPECT_EQ(blocked, 0u);
    // The C library's own real-time signals (32 and 33) are out of reach of any program.
    EXPECT_EQ(ignored & 0x7fffffffULL, 0u);
}

TEST(SpawnChild, FailsToStartAMissingProgram) {
    int error = 0;
    auto child = spawn_child("/nonexistent/vorl", {"vorl", "-a"}, false, &error);
    EXPECT_FALSE(child.has_value());
    EXPECT_EQ(error, ENOENT);
}

// The child writes 3000000 bytes, more than is kept. If reading stopped at the limit, `head` would
// block on a full pipe or die of SIGPIPE and ok() would be false; the surplus is read and dropped.
TEST(SpawnChild, KeepsReadingPastTheOutputLimit) {
    std::string out;
    child_status_t st = run_shell("head -c 3000000 /dev/zero", &out);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(out.size(), child_process::output_limit);
}

// The background sleep inherits the writing end of the pipe, so end of file would come only after
// 30 s. The bound is 20 s: waiting for end of file instead of the shell's own exit would time out.
TEST(SpawnChild, DoesNotWaitForADescendantHoldingTheOutput) {
    std::string out;
    child_status_t st = run_shell("sleep 30 & echo $!", &out, milliseconds(20000));
    ASSERT_TRUE(st.ok());
    pid_t sleeper = std::atoi(out.c_str());
    ASSERT_GT(sleeper, 0);
    ::kill(sleeper, SIGKILL);
}

// Polls up to 200 times, 10 ms apart, so for about 2 s. A zombie counts as gone, since the process
// has ended and merely waits for its parent; the state letter follows the name in parentheses,
// hence ") Z ".
bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        if (!std::getline(stat, text) || text.find(") Z ") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
}

TEST(SpawnChild, KillsAChildThatOutlivesItsDeadlineWithItsHelpers) {
    int error = 0;
    // The shell reports the pid of its helper, then both wait for ever.
    auto child = spawn_child("/bin/sh", {"sh", "-c", "sleep 1000 & echo $!; wait"}, true, &error);
    ASSERT_TRUE(child.has_value());
    std::string out;
    // Reaching the deadline reports timed_out but leaves the child running, and the output read so
    // far is still handed over. That is how the helper's pid gets here before the kill.
    child_status_t st = child->wait_until(clock_type::now() + milliseconds(300), &out);
    EXPECT_EQ(st.end, child_end_t::timed_out);
    pid_t helper = std::atoi(out.c_str());
    ASSERT_GT(helper, 0);
    pid_t pid = child->pid();
    child->kill(milliseconds(5000));
    EXPECT_EQ(leftover_children(), 0u);
    // Reaped: no such child any more.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // The helper is the shell's child and not the test's, so waitpid cannot answer for it and
    // /proc is asked instead.
    EXPECT_TRUE(process_gone(helper));
}

TEST(SpawnChild, ReapsAKilledChildLaterWhenItIsSlowToDie) {
    int error = 0;
    auto child = spawn_child("/bin/sh", {"sh", "-c", "exec sleep 1000"}, false, &error);
    ASSERT_TRUE(child.has_value());
    // With a bound of zero the kill may return before the child is dead. Such a child is kept as a
    // leftover, and the loop below collects it within about 5 s.
    child->kill(milliseconds(0));
    for (int i = 0; i < 500 && leftover_children() > 0; ++i) {
        std::this_thread::sleep_for(milliseconds(10));
        reap_leftover_children();
    }
    EXPECT_EQ(leftover_children(), 0u);
}

/// Makes pidfd_open fail with ENOSYS in this process, as on kernels before 5.3.
bool refuse_pidfd_open() {
    // The filter loads the system call number and compares it. On a match it goes on to the next
    // statement, which returns ENOSYS; otherwise it skips that one and allows the call.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program = {static_cast<unsigned short>(std::size(filter)), filter};
    // no_new_privs has to come first, because without it an unprivileged process may not install a
    // filter.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

/// Exit status 0 when output, statuses and limits work without process descriptors.
[[noreturn]] void spawn_without_pidfd() {
    // Status 2 means that the filter could not be put in place, status 3 below that the spawning
    // went wrong. The direct call proves that the filter really refuses.
    if (!refuse_pidfd_open() || ::syscall(SYS_pidfd_open, ::getpid(), 0) != -1) {
        std::_Exit(2);
    }
    std::string out;
    child_status_t st = run_shell("echo hello; exit 4", &out);
    bool good = st.end == child_end_t::exited && st.code == 4 && out == "hello\n";
    int error = 0;
    auto child = spawn_child("/bin/sh", {"sh", "-c", "exec sleep 1000"}, false, &error);
    good = good && child &&
           child->wait_until(clock_type::now() + milliseconds(200), nullptr).end ==
               child_end_t::timed_out;
    if (child) {
        child->kill(milliseconds(5000));
    }
    good = good && leftover_children() == 0;
    std::_Exit(good ? 0 : 3);
}

TEST(SpawnChild, WorksWithoutProcessDescriptors) {
    // The filter cannot be taken off again, so it is installed in the process that EXPECT_EXIT
    // starts and the other tests keep their process descriptors.
    EXPECT_EXIT(spawn_without_pidfd(), ::testing::ExitedWithCode(0), "");
}

TEST(SpawnChild, WaitingForAReapedChildFails) {
    int error = 0;
    auto child = spawn_child("/bin/true", {"true"}, false, &error);
    ASSERT_TRUE(child.has_value());
    EXPECT_TRUE(child->wait_until(clock_type::now() + milliseconds(10000), nullptr).ok());
    // The first wait consumed the child's status. A second one must report wait_failed, not repeat
    // the old success and not run into its deadline.
    child_status_t again = child->wait_until(clock_type::now() + milliseconds(10), nullptr);
    EXPECT_EQ(again.end, child_end_t::wait_failed);
}

}  // namespace
}  // namespace quickstop
