// Tests of the watchdog's steps, run in-process against stub programs in a private directory.
#include "quickstop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/watchdog.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "kvncdb_settings.h"
#include "quickstop_check.h"
#include "quickstop_spawn.h"

namespace quickstop {
namespace {

using std::chrono::milliseconds;
using clock = std::chrono::steady_clock;

/// The kernel operations of the watchdog, recorded in order with their times; the file
/// operations are done for real on the test's files, reboot(2) never. Removal and status can be
/// stalled until released, as on a file system that hangs.
class fake_system_t : public posix_system_t {
  public:
    // `what` is the text that the tests compare. `when` comes from the steady clock, so the
    // differences between events do not suffer when the wall clock is set.
    struct event_t {
        std::string what;
        clock::time_point when;
    };

    // A stalled call runs on a thread that can outlast the action that started it. The destructor
    // lets such calls go and waits until none is inside, because they still use this object's
    // mutex and lists.
    ~fake_system_t() override {
        release();
        std::unique_lock<std::mutex> hold(lock_);
        idle_.wait(hold, [&] { return busy_ == 0; });
    }
    // The stall flag is handed on by reference, so a later release() is seen by a call that is
    // already waiting.
    int file_status(const char *path) override {
        return stallable(stall_status_, "status",
                         [&] { return posix_system_t::file_status(path); });
    }
    int remove_file(const char *path) override {
        return stallable(stall_remove_, "remove",
                         [&] { return posix_system_t::remove_file(path); });
    }
    // The event is noted before the write. A trigger that takes no byte therefore still shows
    // "trigger b" in the list while its file stays empty.
    int write_trigger(int fd, char command) override {
        record(std::string("trigger ") + command);
        return posix_system_t::write_trigger(fd, command);
    }
    // Answers like a refused reboot(2). The caller has to cope with a reboot that returns, and the
    // test can look at the state afterwards.
    int reboot() override {
        record("reboot");
        return EPERM;
    }
    int open_watchdog(const char *path, int *error) override {
        record("open watchdog");
        return posix_system_t::open_watchdog(path, error);
    }
    // The descriptor is ignored because the device of the tests is a regular file, which knows no
    // watchdog requests. The timeout is recorded as asked for, before `driver_timeout` may change
    // it.
    int watchdog_ioctl(int, unsigned long request, int *value) override {
        record(request == WDIOC_SETTIMEOUT  ? "timeout " + std::to_string(*value)
               : request == WDIOC_KEEPALIVE ? std::string("keepalive")
                                            : "ioctl " + std::to_string(request));
        // WDIOC_SETTIMEOUT hands the timeout really set back through its argument. The fake does
        // the same, so a caller that reads `*value` afterwards sees the driver's choice.
        if (request == WDIOC_SETTIMEOUT && timeout_error == 0 && driver_timeout) {
            *value = driver_timeout(*value);
        }
        return request == WDIOC_SETTIMEOUT ? timeout_error : 0;
    }

    /// The kernel log is never the machine's: a pipe whose reading end the fake keeps, or none.
    int open_kernel_log(const char *, int *error) override {
        if (!kernel_log_opens) {
            *error = EACCES;
            return -1;
        }
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
            *error = errno;
            return -1;
        }
        // The reading end is stored in the fake, so the pipe keeps a reader while the caller holds
        // the writing end. A later open replaces it and closes the earlier one.
        kernel_log_reader_.reset(p[0]);
        *error = 0;
        return p[1];
    }
    int write_kernel_log(int, std::string_view record) override {
        // The parameter `record` hides the member function of that name, so the event goes through
        // record_event. The text is kept even when an error is returned, which lets a test count
        // the attempts.
        record_event("kmsg");
        std::lock_guard<std::mutex> hold(lock_);
        kernel_log_records_.emplace_back(record);
        return kernel_log_error;
    }
    std::vector<std::string> kernel_log_records() {
        std::lock_guard<std::mutex> hold(lock_);
        return kernel_log_records_;
    }

    // The stall flags are set without taking `lock_`, so a test has to set them before it starts
    // the action whose thread will read them.
    void stall_status() { stall_status_ = true; }
    void stall_remove() { stall_remove_ = true; }
    /// Lets stalled calls go on.
    void release() {
        // The flags change under the lock that the waiting calls hold while they look at them; a
        // release between their look and their sleep can therefore not be lost.
        std::lock_guard<std::mutex> hold(lock_);
        stall_status_ = stall_remove_ = false;
        gate_.notify_all();
    }
    // Returns a copy, so that a test can walk through the events while a late call on another
    // thread still adds one.
    std::vector<event_t> events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    /// The names of the events, one line each.
    std::string names() {
        std::string text;
        for (const event_t &e : events()) {
            text += e.what + "\n";
        }
        return text;
    }
    /// Time of the first event named `what`.
    std::optional<clock::time_point> time_of(const std::string &what) {
        for (const event_t &e : events()) {
            if (e.what == what) {
                return e.when;
            }
        }
        return std::nullopt;
    }

    // Error number for a request to set the timeout, 0 for success. The other requests succeed
    // whatever it holds.
    int timeout_error = 0;
    bool kernel_log_opens = true;
    int kernel_log_error = 0;
    /// The timeout the driver really sets for the one asked for (unchanged when unset).
    std::function<int(int)> driver_timeout;

  private:
    void record_event(const std::string &what) { record(what); }
    void record(const std::string &what) {
        std::lock_guard<std::mutex> hold(lock_);
        events_.push_back({what, clock::now()});
    }
    // Records the start, waits for as long as `stall` is set, makes the call and records its end.
    // "remove" without "remove done" in the list therefore means that the removal was still stuck
    // at that moment.
    template <typename F>
    int stallable(bool &stall, const std::string &what, F call) {
        record(what);
        {
            std::unique_lock<std::mutex> hold(lock_);
            ++busy_;
            gate_.wait(hold, [&] { return !stall; });
        }
        // The call and the records around it run without the lock. record() takes the same mutex,
        // which cannot be locked twice by one thread, and other events have to get through while a
        // call is slow.
        int rc = call();
        record(what + " done");
        std::lock_guard<std::mutex> hold(lock_);
        // The count drops last and under the lock. The destructor cannot see zero before this
        // thread has finished with the event list and the condition variable.
        --busy_;
        idle_.notify_all();
        return rc;
    }

    std::mutex lock_;
    std::condition_variable gate_, idle_;
    bool stall_status_ = false, stall_remove_ = false;
    int busy_ = 0;
    std::vector<event_t> events_;
    std::vector<std::string> kernel_log_records_;
    unique_fd kernel_log_reader_;
};

/// File system type of `path`.
long fs_type(const std::string &path) {
    // A path that cannot be asked about gives -1.
    struct statfs fs {};
    return ::statfs(path.c_str(), &fs) == 0 ? static_cast<long>(fs.f_type) : -1;
}

// The search does not respect word boundaries: "untrue" is accepted because it contains the
// letters in a row. Empty output, the usual result of a query for an unset key, means no.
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

/// Stub programs, marker, registry, trigger and hardware watchdog in a private directory; the
/// stubs append "NAME ARGS" lines to a call log. The trigger is a regular file there, accepted
/// by setting the file system type to the directory's.
/// A datagram socket bound to the abstract address `name` ("@..."), as NOTIFY_SOCKET names it;
/// empty when it cannot be bound.
unique_fd bind_abstract_datagram(const std::string &name) {
    // `name` must hold at least the leading "@" and fit into sun_path, since its length is used
    // below without a test.
    unique_fd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract address starts with a zero byte in the place of the "@". The structure was
    // zeroed, so copying the text behind the "@" to the second byte leaves that first byte as
    // needed.
    std::memcpy(address.sun_path + 1, name.data() + 1, name.size() - 1);
    // Each byte that the length covers is part of an abstract name, so the exact length is passed.
    // For "@ab" these are three bytes after the offset: the zero byte, "a" and "b". The whole
    // structure would bind another name.
    if (::bind(sock.get(), reinterpret_cast<sockaddr *>(&address),
               static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) != 0) {
        return unique_fd();
    }
    return sock;
}

/// A watchdog built in place by std::optional::emplace, which constructs with parentheses: the
/// constructor lets compilers that do not build aggregates from parentheses take that too.
struct test_watchdog_t : watchdog_t {
    test_watchdog_t(const watchdog_settings_t &watched, system_t &node)
        : watchdog_t{watched, node} {}
};

class WatchdogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/quickstop_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::mkdir((dir_ + "/bin").c_str(), 0755);
        ::mkdir((dir_ + "/etc").c_str(), 0755);
        // `paths_` owns the strings, while the settings hold bare pointers into them. The vector
        // is filled completely before the pointers are taken, and a test that assigns another
        // string to an element has to set its pointer again.
        paths_ = {dir_ + "/bin/kvncdb read linux_mpath_enabled",
                  dir_ + "/bin/vorl -I",
                  dir_ + "/bin/vorl-mp -I",
                  dir_ + "/bin/kvncdb read prop_linux_mpath_enabled",
                  dir_ + "/bin/vorl",
                  dir_ + "/bin/vorl-mp",
                  dir_ + "/etc/.do_not_panic",
                  dir_ + "/etc/.reserved_drives",
                  dir_ + "/trigger",
                  "prepare " + dir_ + "/etc/prepared",
                  dir_ + "/etc/kvncdb.conf",
                  dir_ + "/etc/.quickstop_boot",
                  dir_ + "/watchdog",
                  dir_ + "/run",
                  dir_ + "/run/initialised",
                  dir_ + "/boot_id",
                  dir_ + "/run/failed",
                  dir_ + "/etc/.registered_drives"};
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
        s_.store = paths_[10].c_str();
        s_.boot_mark = paths_[11].c_str();
        s_.hardware_watchdog = paths_[12].c_str();
        s_.init_flag_dir = paths_[13].c_str();
        s_.init_flag = paths_[14].c_str();
        s_.boot_id = paths_[15].c_str();
        s_.failed_flag = paths_[16].c_str();
        s_.registered_drives = paths_[17].c_str();
        // The type asked for is that of the test's own directory, so an ordinary file passes as
        // trigger. Tests of the refusal put the type of procfs here.
        s_.trigger_fs_type = fs_type(dir_);
        s_.pause = milliseconds(10);
        s_.command_bound = milliseconds(10000);
        // Short bounds let the tests wait out a stalled call: 300 ms each for the marker and the
        // removal, then 400 ms between the trigger and the reboot.
        s_.marker_bound = milliseconds(300);
        s_.removal_bound = milliseconds(300);
        s_.reboot_fallback = milliseconds(400);
        for (const char *name : {"vorl", "vorl-mp", "prepare"}) {
            stub(name, "exit 0");
        }
        // A failing query means no multipath, so a test that does not replace this stub runs the
        // plain program for the initialisation and for the checks.
        stub("kvncdb", "exit 1");
        write(s_.trigger, "");
        // An ordinary file in the place of the device keeps what is written to it, so a test can
        // read afterwards whether the closing "V" was sent.
        write(s_.hardware_watchdog, "");
        write(s_.boot_id, "6c1d9a52-0d6e-4a38-9b39-1f6f3e0c1a11\n");
        // getenv returns a pointer into the environment, which the setenv below may make invalid;
        // the text is therefore copied first. The stubs' directory goes in front, so their names
        // win over installed programs.
        const char *old_path = std::getenv("PATH");
        old_path_ = old_path != nullptr ? old_path : "";
        ::setenv("PATH", (dir_ + "/bin:" + old_path_).c_str(), 1);
        w_.emplace(s_, system_);
        // Generous for a loaded machine; the tests of the limit set their own.
        w_->check_limit = milliseconds(10000);
    }
    // The watchdog goes first, while the settings and the fake it was built on still exist.
    // Stalled calls are released before the directory is deleted, since they work on files inside
    // it.
    void TearDown() override {
        w_.reset();
        system_.release();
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
    // Replaces the whole content; the stream is closed when the statement ends, so programs
    // started afterwards see the complete text.
    void write(const std::string &path, const std::string &text) { std::ofstream(path) << text; }
    // A file that cannot be opened reads as "". An empty result alone does not tell an empty file
    // from an absent one, which is why some tests ask exists() as well.
    std::string read(const std::string &path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // access follows symbolic links, so a dangling link is reported as absent.
    bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }
    std::string calls() { return read(dir_ + "/calls"); }
    void store(const std::string &text) { write(s_.store, text); }
    /// Proves the private trigger, as the start does.
    void prove() {
        std::string error;
        // A failed ASSERT leaves just this helper. The calling test goes on, without an open
        // trigger, and is marked as failed.
        ASSERT_TRUE(prove_trigger(*w_, &error)) << error;
    }

    std::string dir_;
    std::vector<std::string> paths_;
    std::string old_path_;
    watchdog_settings_t s_;
    fake_system_t system_;
    // Declared after the settings and the fake: members are destroyed in reverse order, so the
    // watchdog goes before them even when TearDown did not run.
    std::optional<test_watchdog_t> w_;
};

TEST_F(WatchdogTest, RunCommandReturnsTheOutputOfASuccessfulRun) {
    stub("tool", "printf 'value\\n'");
    EXPECT_EQ(run_command(dir_ + "/bin/tool read key", milliseconds(10000)), "value\n");
    // Without a "/", the program is found through PATH.
    EXPECT_EQ(run_command("  tool   again ", milliseconds(10000)), "value\n");
    // The log holds the stub's own name in both lines, whether it was called by its full path or
    // through PATH, and the single blanks show that the words arrived one by one.
    EXPECT_EQ(calls(), "tool read key\ntool again\n");
}

// The first three stubs print a positive answer before they fail, and it must be thrown away. The
// two unknown programs differ in the search: one is sought in PATH, the other has a slash and
// fails when it is started.
TEST_F(WatchdogTest, RunCommandReportsEveryKindOfFailure) {
    stub("fails", "echo true; exit 2");
    stub("killed", "echo true; kill -KILL $$");
    stub("hangs", "echo true; exec sleep 1000");
    EXPECT_EQ(run_command("fails", milliseconds(10000)), std::nullopt);
    EXPECT_EQ(run_command("killed", milliseconds(10000)), std::nullopt);
    EXPECT_EQ(run_command("no-such-program", milliseconds(10000)), std::nullopt);
    EXPECT_EQ(run_command(dir_ + "/bin/no-such-program", milliseconds(10000)), std::nullopt);
    EXPECT_EQ(run_command("hangs", milliseconds(200)), std::nullopt);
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
        EXPECT_EQ(choose_check_program(s_), c.multipath ? s_.check_multipath : s_.check_plain);
        ::unlink((dir_ + "/calls").c_str());
        // The initialisation and the choice of the check program ask the store separately, with
        // different keys. This stub gives both the same answer, so each row tests the two
        // decisions against one body.
        initialise_host_key(s_);
        EXPECT_EQ(calls(), c.multipath ? "kvncdb read linux_mpath_enabled\nvorl-mp -I\n"
                                       : "kvncdb read linux_mpath_enabled\nvorl -I\n");
    }
    ::unlink((dir_ + "/bin/kvncdb").c_str());
    EXPECT_EQ(choose_check_program(s_), s_.check_plain);
}

TEST_F(WatchdogTest, RunsTheStepsInOrderAndChecksEveryCycle) {
    // The answer depends on the second argument, the key: true for the key of the initialisation,
    // false for that of the checks. Hence vorl-mp runs once with -I and vorl three times with -a.
    stub("kvncdb", "case $2 in linux_mpath_enabled) echo true ;; *) echo false ;; esac");
    EXPECT_EQ(run_watchdog(*w_, 3), 0);
    EXPECT_EQ(calls(), "prepare " + dir_ +
                           "/etc/prepared\n"
                           "kvncdb read linux_mpath_enabled\n"
                           "vorl-mp -I\n"
                           "kvncdb read prop_linux_mpath_enabled\n"
                           "vorl -a\nvorl -a\nvorl -a\n");
    EXPECT_EQ(read(s_.trigger), "");
    EXPECT_EQ(system_.names(), "");
}

TEST_F(WatchdogTest, FailuresOfPreparationAndInitialisationAreIgnored) {
    stub("prepare", "exit 1");
    // Status 6 is returned for -I alone, so the check that follows still passes. The start goes on
    // after each failed step, and the trigger stays empty.
    stub("vorl", "case $1 in -I) exit 6 ;; esac");
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    EXPECT_EQ(calls(), "prepare " + dir_ +
                           "/etc/prepared\n"
                           "kvncdb read linux_mpath_enabled\nvorl -I\n"
                           "kvncdb read prop_linux_mpath_enabled\nvorl -a\n");
    EXPECT_EQ(read(s_.trigger), "");
}

TEST_F(WatchdogTest, InitialisesOncePerBootAndARestartKeepsTheList) {
    // The -I stub deletes the list of reserved drives. An initialisation repeated in the same boot
    // would therefore show twice: in the call log and as a lost list.
    stub("vorl", "case $1 in -I) rm -f '" + std::string(s_.reserved_drives) + "' ;; esac");
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    EXPECT_EQ(read(dir_ + "/calls").find("vorl -I\n") != std::string::npos, true);
    EXPECT_TRUE(exists(s_.init_flag));
    // The mark holds the boot id itself, which is what lets a later start tell this boot from
    // another.
    EXPECT_EQ(read(s_.boot_mark), read(s_.boot_id));
    // The restarted watchdog within the same boot: the list of discs held stays and is checked.
    write(s_.reserved_drives, "/dev/sda\n");
    ::unlink((dir_ + "/calls").c_str());
    // A new watchdog object on the same files plays the restarted process: nothing in memory
    // carries over, just the flag and the mark.
    w_.emplace(s_, system_);
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    EXPECT_EQ(calls().find("vorl -I"), std::string::npos) << calls();
    EXPECT_NE(calls().find("vorl -a"), std::string::npos) << calls();
    EXPECT_EQ(read(s_.reserved_drives), "/dev/sda\n");
    // A new boot empties /run and has a new boot id: the key is initialised again.
    std::error_code ignored;
    std::filesystem::remove_all(s_.init_flag_dir, ignored);
    // Removing the flag is not enough for a new boot: the mark with the old id would still match.
    // Once the id differs too, the first call initialises and the second finds the fresh records.
    write(s_.boot_id, "0f0e0d0c-0000-4000-8000-000000000001\n");
    EXPECT_TRUE(initialise_host_key_once(s_));
    EXPECT_FALSE(initialise_host_key_once(s_));
}

/// How the records of the initialisation are found, and whether -I runs.
struct boot_record_case {
    const char *name;
    bool flag;           ///< the flag under /run exists
    const char *mark;    ///< content of the mark beside the list; nullptr: none
    bool run_writable;   ///< the flag can be made
    bool mark_writable;  ///< the mark can be written
    bool boot_id;        ///< the boot id can be read
    bool initialises;    ///< -I runs
    const char *log;     ///< a part of the line on standard error; "" for none
};

// The flag alone settles the matter; the mark does so only when it equals the current boot id. If
// neither holds, a record has to be made before -I may run, and one of the two is enough. Without
// either, -I is skipped and the list is kept.
TEST_F(WatchdogTest, TheInitialisationIsRecordedBeforeItRunsAndNeverRepeatedInTheBoot) {
    const std::string id = "6c1d9a52-0d6e-4a38-9b39-1f6f3e0c1a11";
    const std::string id_line = id + "\n";
    const boot_record_case cases[] = {
        {"first start of a boot", false, nullptr, true, true, true, true, ""},
        {"mark of an earlier boot", false, "0f0e0d0c-0000-4000-8000-000000000001\n", true, true,
         true, true, ""},
        {"flag present", true, nullptr, true, true, true, false, ""},
        {"flag lost, mark of this boot", false, id_line.c_str(), true, true, true, false,
         "records the initialisation of this boot; the reserved-drives list is kept"},
        {"no /run, mark written", false, nullptr, false, true, true, true,
         "alone records the initialisation of this boot"},
        {"no mark, flag made", false, nullptr, true, false, true, true,
         "alone records the initialisation of this boot"},
        {"no boot id, flag made", false, nullptr, true, true, false, true,
         "the boot id cannot be read"},
        {"neither record can be made", false, nullptr, false, false, true, false,
         "vorl -I is not run, so that no restart in this boot can empty the reserved-drives list"},
        {"no /run and no boot id", false, nullptr, false, true, false, false, "vorl -I is not run"},
    };
    for (const boot_record_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // A mark in a directory that does not exist reads as absent and cannot be written.
        paths_[11] = dir_ + (c.mark_writable ? "/etc" : "/absent") + "/.quickstop_boot";
        s_.boot_mark = paths_[11].c_str();
        std::filesystem::remove_all(s_.init_flag_dir, ignored);
        // Each round starts without flag, mark or call log, so that no row profits from the
        // records of the row before.
        std::filesystem::remove_all(s_.boot_mark, ignored);
        ::unlink((dir_ + "/calls").c_str());
        if (c.flag) {
            ::mkdir(s_.init_flag_dir, 0700);
            write(s_.init_flag, "");
        }
        if (c.mark != nullptr) {
            write(s_.boot_mark, c.mark);
        }
        if (!c.run_writable) {
            // A file where the directory of the flag should be: nothing can be made in it.
            write(s_.init_flag_dir, "");
        }
        // An empty file plays the unreadable boot id. No mark can then be compared or written, and
        // the flag remains as the one possible record.
        write(s_.boot_id, c.boot_id ? id_line : "");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(initialise_host_key_once(s_), c.initialises);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls().find("vorl -I") != std::string::npos, c.initialises) << calls();
        if (*c.log == '\0') {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        // The mark is expected when the key was initialised, its directory exists and the id is
        // known. The row with the flag present writes none, because it stops before that.
        if (c.initialises && c.mark_writable && c.boot_id) {
            EXPECT_EQ(read(s_.boot_mark), id_line);
        }
        // Whatever was recorded, a second start in the same boot never initialises.
        ::testing::internal::CaptureStderr();
        // In the rows that initialised, the record made before is found now. In those that could
        // make none, it is still impossible to make one, so -I is held back again.
        EXPECT_FALSE(initialise_host_key_once(s_));
        ::testing::internal::GetCapturedStderr();
        std::filesystem::remove_all(s_.init_flag_dir, ignored);
    }
}

// ENOTDIR is not ENOENT: the mark is not known to be absent. The doubt counts as already
// initialised, because one initialisation too many would empty the list of the discs to be
// watched.
TEST_F(WatchdogTest, AMarkThatCannotBeReadKeepsTheList) {
    // A path through a regular file: the mark cannot be looked at (ENOTDIR).
    write(dir_ + "/file", "");
    paths_[11] = dir_ + "/file/.quickstop_boot";
    s_.boot_mark = paths_[11].c_str();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(initialise_host_key_once(s_));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("whether the key was initialised in this boot is unknown"),
              std::string::npos)
        << log;
    // Even the query that chooses between the two programs has not been made.
    EXPECT_FALSE(exists(dir_ + "/calls"));
}

TEST_F(WatchdogTest, WritingTheMarkRemovesTheCopiesOfKilledWriters) {
    // The pid of a process that is gone.
    const pid_t child = ::fork();
    if (child == 0) {
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string copies = std::string(s_.boot_mark) + ".new.";
    const std::string dead = copies + std::to_string(child);
    // For a child with pid 4321 the names end in 4321, 1, 04321, 4321x and 14321. Just the first
    // is removed: the second names a running process, the next two are not a pid in its plain
    // form, and the last is a directory.
    const struct {
        std::string path;
        bool directory;
        int age_s;
        bool removed;
    } cases[] = {
        {dead, false, 60, true},
        {copies + "1", false, 60, false},                          // its writer runs
        {copies + "0" + std::to_string(child), false, 60, false},  // no pid
        {dead + "x", false, 60, false},
        {copies + "1" + std::to_string(child), true, 60, false},  // not a regular file
    };
    for (const auto &c : cases) {
        if (c.directory) {
            ASSERT_EQ(::mkdir(c.path.c_str(), 0700), 0);
        } else {
            write(c.path, "6c1d9a52");
        }
        // The times are set back by a minute after the files are written, since writing them would
        // make them new again. The copies thus look long abandoned, and their age gives no reason
        // to spare them.
        const timespec when{::time(nullptr) - c.age_s, 0};
        const timespec times[2] = {when, when};
        ASSERT_EQ(::utimensat(AT_FDCWD, c.path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
    // A copy of this process's own pid is its own leftover, replaced by the new write.
    write(copies + std::to_string(::getpid()), "partial");
    EXPECT_TRUE(initialise_host_key_once(s_));
    EXPECT_EQ(read(s_.boot_mark), read(s_.boot_id));
    for (const auto &c : cases) {
        EXPECT_EQ(exists(c.path), !c.removed) << c.path;
    }
    EXPECT_FALSE(exists(copies + std::to_string(::getpid())));
}

struct trigger_case {
    const char *path;   ///< the trigger; DIR stands for the test's directory
    bool on_procfs;     ///< the file system type asked for is procfs, else the directory's
    const char *error;  ///< nullptr when it is accepted
};

// Two conditions have to hold, a regular file and the required file system, and each refusal names
// the one that failed. With /dev/null the file system matches, so the other condition is what
// decides.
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
    auto in_dir = [&](std::string text) {
        if (text.find("DIR") != std::string::npos) {
            text.replace(text.find("DIR"), 3, dir_);
        }
        return text;
    };
    for (const trigger_case &c : cases) {
        SCOPED_TRACE(c.path);
        std::string path = in_dir(c.path);
        // `path` lives for one round only. The settings point into it, so the trigger is set anew
        // in each round and the watchdog rebuilt.
        s_.trigger = path.c_str();
        s_.trigger_fs_type =
            c.on_procfs ? PROC_SUPER_MAGIC : fs_type(path == "/dev/null" ? "/dev" : dir_);
        w_.emplace(s_, system_);
        std::string error;
        EXPECT_EQ(prove_trigger(*w_, &error), c.error == nullptr);
        // A refused trigger leaves no descriptor behind; a failure action could otherwise write
        // its byte to the wrong file.
        EXPECT_EQ(static_cast<bool>(w_->trigger), c.error == nullptr);
        EXPECT_EQ(error, c.error != nullptr ? in_dir(c.error) : "");
    }
    // The trigger is opened without being created, so the refused path still does not exist.
    EXPECT_FALSE(exists(dir_ + "/missing"));
    EXPECT_EQ(system_.names(), "");
}

[[noreturn]] void run_and_exit(watchdog_t &w) {
    std::_Exit(run_watchdog(w, 1));
}

TEST_F(WatchdogTest, RefusesToStartWithoutTheKernelsTrigger) {
    // The trigger is an ordinary file on the directory's file system, and asking for procfs is
    // enough to make it unacceptable. The start then ends with status 2, which differs from the 1
    // of the exit with the marker set.
    s_.trigger_fs_type = PROC_SUPER_MAGIC;
    EXPECT_EXIT(
        run_and_exit(*w_), ::testing::ExitedWithCode(2),
        "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} quickstop: .*/trigger is not "
        "the kernel's reboot trigger \\(not on procfs\\); not started\n$");
    EXPECT_FALSE(exists(dir_ + "/calls"));
}

TEST_F(WatchdogTest, TheFailureActionRemovesTheListWritesBAndRebootsIfStillRunning) {
    // The failure action writes to the descriptor that the proof opened and does not open the path
    // again. A test that calls the action directly therefore has to prove the trigger first.
    prove();
    write(s_.reserved_drives, "/dev/sda\n");
    write(s_.trigger, "");
    run_failure_action(*w_);
    EXPECT_FALSE(exists(s_.reserved_drives));
    EXPECT_EQ(read(s_.trigger), "b");
    // The marker is asked about first, because it can call the reset off. Then the list goes, and
    // the trigger is written when the removal is done. The reboot call comes last, for a node that
    // is still running.
    EXPECT_EQ(system_.names(), "status\nstatus done\nremove\nremove done\ntrigger b\nreboot\n");
    // The fallback waits for the trigger to act first.
    EXPECT_GE(*system_.time_of("reboot") - *system_.time_of("trigger b"), s_.reboot_fallback);
    // A stop is taken again once the action is over.
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    EXPECT_FALSE(sigismember(&mask, SIGTERM));
}

// stat follows the link and finds nothing, so the answer is ENOENT, the same as for an absent
// marker, and the node is reset.
TEST_F(WatchdogTest, TheFailureActionTreatsADanglingMarkerAsAbsent) {
    prove();
    ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), s_.marker), 0);
    run_failure_action(*w_);
    EXPECT_EQ(read(s_.trigger), "b");
}

TEST_F(WatchdogTest, ARemovalThatBlocksDoesNotHoldTheRebootBack) {
    prove();
    write(s_.reserved_drives, "/dev/sda\n");
    system_.stall_remove();
    const clock::time_point start = clock::now();
    run_failure_action(*w_);
    EXPECT_EQ(read(s_.trigger), "b");
    // "remove done" does not occur: the removal was started and left behind on its own thread, and
    // the later steps went on without it.
    EXPECT_EQ(system_.names(), "status\nstatus done\nremove\ntrigger b\nreboot\n");
    // The trigger was written once the removal's bound had passed, with the removal still stuck.
    auto written = *system_.time_of("trigger b") - start;
    EXPECT_GE(written, s_.removal_bound);
    // The lower limit shows that the removal got its full 300 ms, the upper one that it got no
    // more than that and some slack for a loaded machine.
    EXPECT_LT(written, s_.removal_bound + milliseconds(3000));
    system_.release();
    // The abandoned removal goes on once it is released. Up to 500 rounds of 10 ms give it about 5
    // s to take the file away.
    for (int i = 0; i < 500 && exists(s_.reserved_drives); ++i) {
        sleep_for(milliseconds(10));
    }
    EXPECT_FALSE(exists(s_.reserved_drives));
}

// The marker exists, but its status gives no answer within 300 ms. That counts as no marker: an
// unanswered question must not leave a failed node running.
TEST_F(WatchdogTest, AMarkerThatCannotBeAnsweredDoesNotHoldTheRebootBack) {
    prove();
    write(s_.marker, "");
    system_.stall_status();
    const clock::time_point start = clock::now();
    run_failure_action(*w_);
    EXPECT_EQ(read(s_.trigger), "b");
    EXPECT_GE(*system_.time_of("trigger b") - start, s_.marker_bound);
    EXPECT_TRUE(system_.time_of("reboot").has_value());
}

TEST_F(WatchdogTest, TheFailureActionRebootsWhenTheTriggerCannotBeWritten) {
    prove();
    // A descriptor open for reading only: the write of "b" fails.
    w_->trigger.reset(::open(s_.trigger, O_RDONLY | O_CLOEXEC));
    write(s_.reserved_drives, "/dev/sda\n");
    run_failure_action(*w_);
    EXPECT_FALSE(exists(s_.reserved_drives));
    // The event "trigger b" below stands for the attempt; the empty file shows that the byte did
    // not arrive. The reboot call is then what resets the node.
    EXPECT_EQ(read(s_.trigger), "");
    EXPECT_EQ(system_.names(), "status\nstatus done\nremove\nremove done\ntrigger b\nreboot\n");
}

// Date, time and the text, from the beginning to the end of the output, so a further line on
// standard error would not match.
constexpr const char *panicked_line =
    "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Should have panicked!\n$";

TEST_F(WatchdogTest, TheFailureActionWithTheMarkerExitsWithOneAndKeepsTheList) {
    prove();
    write(s_.marker, "");
    write(s_.reserved_drives, "/dev/sda\n");
    // The action ends the process, so it runs in the one that EXPECT_EXIT starts. Its effects on
    // files would still be visible here: the list and the trigger are both as before.
    EXPECT_EXIT(run_failure_action(*w_), ::testing::ExitedWithCode(1), panicked_line);
    EXPECT_TRUE(exists(s_.reserved_drives));
    EXPECT_EQ(read(s_.trigger), "");
}

// Only a marker that is found keeps the node up. An error of the lookup, here ENOTDIR, is treated
// like an absent marker, so the action goes through to the reboot.
TEST_F(WatchdogTest, AMarkerThatCannotBeLookedAtIsNoMarker) {
    prove();
    // A marker path through a regular file gives ENOTDIR, not ENOENT: no request to stay up.
    write(dir_ + "/file", "");
    paths_[6] = dir_ + "/file/.do_not_panic";
    s_.marker = paths_[6].c_str();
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
        // After 100 ms the action is inside the stalled removal. The signal is sent before the
        // release, so it arrives in the middle of the action and not after it.
        sleep_for(milliseconds(100));
        ::kill(::getpid(), SIGTERM);
        system.release();
    }).detach();
    run_failure_action(w);
    // Reached only when the stop was lost: the action is over and the signal should have ended the
    // process with status 0 before this line.
    std::_Exit(7);
}

TEST_F(WatchdogTest, AStopDuringTheFailureActionDoesNotCutItShort) {
    prove();
    // The removal is released after about 100 ms. A bound of 1 s leaves it time to finish before
    // the trigger is written, so the list is certain to be gone at the end.
    s_.removal_bound = milliseconds(1000);
    write(s_.reserved_drives, "/dev/sda\n");
    // The stop is taken once the action is over, and ends the process with status 0.
    EXPECT_EXIT(stop_during_failure_action(*w_, system_), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read(s_.trigger), "b");
    EXPECT_FALSE(exists(s_.reserved_drives));
}

class CheckTest : public WatchdogTest {
  protected:
    // These tests call check_once without run_watchdog, which would otherwise have proved the
    // trigger. The list gets an entry, so that its removal by a failure action can be seen.
    void SetUp() override {
        WatchdogTest::SetUp();
        prove();
        write(s_.reserved_drives, "/dev/sda\n");
    }
};

TEST_F(CheckTest, ASuccessfulCheckChangesNothing) {
    check_result_t r = check_once(*w_, s_.check_plain);
    EXPECT_TRUE(r.passed);
    EXPECT_EQ(read(s_.trigger), "");
    EXPECT_TRUE(exists(s_.reserved_drives));
    EXPECT_EQ(calls(), "vorl -a\n");
    // A passed check alone causes no kernel operation, and without an armed hardware watchdog
    // there is no keepalive either.
    EXPECT_EQ(system_.names(), "");
}

TEST_F(CheckTest, AMissingCheckProgramRunsTheFailureActionTwice) {
    ::unlink(s_.check_plain);
    EXPECT_FALSE(check_once(*w_, s_.check_plain).passed);
    // One call of check_once led to two runs of the action. Both bytes went through the same open
    // descriptor, so they stand one after the other.
    EXPECT_EQ(read(s_.trigger), "bb");
    EXPECT_FALSE(exists(s_.reserved_drives));
}

TEST_F(CheckTest, ACheckThatFailsOrIsKilledRunsTheFailureActionOnce) {
    for (const char *body : {"exit 1", "exit 6", "kill -SEGV $$"}) {
        SCOPED_TRACE(body);
        stub("vorl", body);
        write(s_.reserved_drives, "/dev/sda\n");
        write(s_.trigger, "");
        // The trigger is emptied and proved again in each round, so the single "b" expected below
        // is the byte written in this round.
        prove();
        EXPECT_FALSE(check_once(*w_, s_.check_plain).passed);
        EXPECT_EQ(read(s_.trigger), "b");
        EXPECT_FALSE(exists(s_.reserved_drives));
    }
}

TEST_F(CheckTest, AHangingCheckIsKilledAtItsLimit) {
    w_->check_limit = milliseconds(500);
    // `exec` replaces the shell by the sleep and keeps the process id, so the number in the file
    // is that of the process which the limit has to end.
    stub("vorl", "echo $$ > '" + dir_ + "/pid'; exec sleep 1000");
    check_result_t r = check_once(*w_, s_.check_plain);
    EXPECT_FALSE(r.passed);
    EXPECT_GE(r.took, milliseconds(500));
    EXPECT_EQ(read(s_.trigger), "b");
    EXPECT_FALSE(exists(s_.reserved_drives));
    pid_t pid = std::atoi(read(dir_ + "/pid").c_str());
    ASSERT_GT(pid, 0);
    // The killed check is reaped, now or by the next cycle.
    for (int i = 0; i < 500 && leftover_children() > 0; ++i) {
        sleep_for(milliseconds(10));
        reap_leftover_children();
    }
    EXPECT_EQ(leftover_children(), 0u);
    // Signal 0 merely asks whether the process exists. A zombie would still answer, so -1 proves
    // that the check was collected and not just killed.
    EXPECT_EQ(::kill(pid, 0), -1);
}

struct budget_case {
    const char *kvncdb;  ///< the stub's body
    long limit_ms;
};

// The limit is the budget plus a margin of 5000 ms: 2500 gives 7500. An absent, empty, zero,
// malformed or too large value falls back to a budget of 10000 and so to 15000, while 86400000, a
// whole day, is still accepted.
TEST_F(WatchdogTest, TheCheckLimitFollowsTheBudgetVorlReads) {
    // The store's value by vorl's own rule (kvncdb::read_assert_limits), plus the margin.
    const std::pair<const char *, long> cases[] = {
        {"assert_budget_ms=2500\n", 7500},
        {"assert_budget_ms=30000\n", 35000},
        {"", 15000},
        {"assert_budget_ms=\n", 15000},
        {"assert_budget_ms=0\n", 15000},
        {"assert_budget_ms=10s\n", 15000},
        {"assert_budget_ms= 3000\n", 15000},
        {"assert_budget_ms=2147483647\n", 15000},
        {"assert_budget_ms=86400000\n", 86405000},
    };
    for (const auto &[text, limit] : cases) {
        SCOPED_TRACE(text);
        store(text);
        w_.emplace(s_, system_);
        ::testing::internal::CaptureStderr();
        refresh_from_files(*w_);
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(w_->check_limit, milliseconds(limit));
        // The same file is read a second time by the other reader of the setting. The row fails if
        // the two ever judge a value differently, which the fixed numbers alone would not show.
        EXPECT_EQ(milliseconds(kvncdb::read_assert_limits(s_.store).budget_ms) + s_.check_margin,
                  milliseconds(limit));
    }
    // Read again before every check: a change applies to the next one, not from the next start.
    store("assert_budget_ms=1200\n");
    write(s_.reserved_drives, "/dev/sda\n/dev/sdb\n/dev/sdc\n");
    w_.emplace(s_, system_);
    // The check itself rewrites the store while it runs, which is the earliest moment at which a
    // change can follow the reading for that check.
    stub("vorl", "[ \"$1\" = -a ] && printf 'assert_budget_ms=3400\\n' > '" + paths_[10] + "'");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    // The store said 1200 when the check began, hence 1200 + 5000. The 3400 written during the
    // check has no effect yet; the next run picks it up and gives 8400.
    EXPECT_EQ(w_->check_limit, milliseconds(6200));
    EXPECT_EQ(run_watchdog(*w_, 2), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w_->check_limit, milliseconds(8400));
    EXPECT_NE(log.find("assert_budget_ms is now 3400 ms; a check may take 8400 ms"),
              std::string::npos)
        << log;
}

TEST_F(WatchdogTest, AStoreThatCannotBeReadIsReportedOnceAndKeepsTheLimit) {
    store("assert_budget_ms=2000\n");
    ::testing::internal::CaptureStderr();
    refresh_from_files(*w_);
    ASSERT_EQ(w_->check_limit, milliseconds(7000));
    ::unlink(s_.store);
    ::mkdir(s_.store, 0700);  // cannot be read as a file
    // The second failed reading in a row must not repeat the message. The limit stays at the last
    // value that could be read and does not fall back to the default.
    refresh_from_files(*w_);
    refresh_from_files(*w_);
    EXPECT_EQ(w_->check_limit, milliseconds(7000));
    ::rmdir(s_.store);
    store("assert_budget_ms=2000\n");
    refresh_from_files(*w_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line = "cannot read the configuration store " + paths_[10] +
                             ": Is a directory; the check limit stays 7000 ms";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and the last place of the text are the same, so it occurs just once.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "reported more than once: " << log;
    EXPECT_NE(log.find("readable again"), std::string::npos) << log;
}

TEST_F(WatchdogTest, TheHardwareWatchdogIsArmedOnlyWhenTheStoreAsksForIt) {
    // Without the setting, and with 0, the device is not even opened. Opening a real one could
    // start its countdown.
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    EXPECT_EQ(system_.names(), "");
    store("quickstop_hw_watchdog_timeout=0\n");
    w_.emplace(s_, system_);
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    EXPECT_EQ(system_.names(), "");
    store("quickstop_hw_watchdog_timeout=40\n");
    w_.emplace(s_, system_);
    // A timeout of 40 s is longer than the gap of about 17 s between two good checks, so it is
    // taken as it stands. Two cycles give three keepalives, one of them from the arming.
    EXPECT_EQ(run_watchdog(*w_, 2), 0);
    // Opened, timed, petted at once and after each good check.
    EXPECT_EQ(system_.names(), "open watchdog\ntimeout 40\nkeepalive\nkeepalive\nkeepalive\n");
    EXPECT_TRUE(w_->hardware);
    EXPECT_EQ(w_->hardware_timeout, 40);
}

// The timer must not run out while a check is still within its own limit, or a slow but good check
// would reset the node. The gap is rounded up to whole seconds, the unit of the device.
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
    // 18 s are asked for; (18 + 59) / 60 * 60 makes 60 in whole numbers. Zero cycles suffice,
    // because the device is armed at the start.
    EXPECT_EQ(run_watchdog(*w_, 0), 0);
    EXPECT_EQ(w_->hardware_timeout, 60);
    // A driver that sets less than the gap: refused, the device disarmed again.
    system_.driver_timeout = [](int) { return 10; };
    w_.emplace(s_, system_);
    write(s_.hardware_watchdog, "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 0), 2);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("took a timeout of 10 s for 18 s, shorter than the 18 s between two good "
                       "checks; not started"),
              std::string::npos)
        << log;
    // The "V" written before the close tells the driver to stop its timer. Without it the refused
    // start would leave a running countdown that nobody feeds.
    EXPECT_EQ(read(s_.hardware_watchdog), "V");
    EXPECT_FALSE(w_->hardware);
}

TEST_F(WatchdogTest, ALongerBudgetLengthensTheArmedHardwareWatchdog) {
    store("quickstop_hw_watchdog_timeout=20\n");
    // With the default budget the gap is 17.01 s, so 20 s need no raising.
    EXPECT_EQ(run_watchdog(*w_, 0), 0);
    EXPECT_EQ(w_->hardware_timeout, 20);
    store("quickstop_hw_watchdog_timeout=20\nassert_budget_ms=30000\n");
    ::testing::internal::CaptureStderr();
    // The device is already open and armed. The new budget makes a longer gap possible, so the
    // timeout is set again on the open descriptor, before a check that may take that long begins.
    refresh_from_files(*w_);
    ::testing::internal::GetCapturedStderr();
    // 35 s + 0.01 s + 2 s.
    EXPECT_EQ(w_->hardware_timeout, 38);
    EXPECT_NE(system_.names().find("timeout 38\n"), std::string::npos) << system_.names();
}

TEST_F(WatchdogTest, AHardwareSettingThatCannotBeUsedIsReported) {
    // A unit, a number just above the range and a leading blank: the whole value has to be a plain
    // number. None of them stops the start; the watch runs without the hardware.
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
    // After the arming there is no further keepalive, neither for the failed check nor afterwards,
    // so the hardware's own countdown can reset a node on which all else had no effect.
    EXPECT_EQ(system_.names(),
              "open watchdog\ntimeout 30\nkeepalive\n"
              "status\nstatus done\nremove\nremove done\ntrigger b\nreboot\n"
              "status\nstatus done\nremove\nremove done\ntrigger b\nreboot\n");
    // No "V" was written: the timer is left running on purpose.
    EXPECT_EQ(read(s_.hardware_watchdog), "");
    // The second call went straight to the failure action and did not start the program, although
    // the stub would have succeeded.
    EXPECT_EQ(calls(), "vorl -a\n");
}

// A removed list leaves nothing to check, so a further check would pass and hide the failure. That
// is why one failure holds for the rest of the boot: in memory for this process, in the flag file
// for the next.
TEST_F(WatchdogTest, AFailureActionWithoutEffectIsRepeatedAndNeverReportsAGoodCheck) {
    const std::string name = "@quickstop_test_failed." + std::to_string(::getpid());
    unique_fd sock = bind_abstract_datagram(name);
    ASSERT_TRUE(sock);
    write(s_.reserved_drives, "/dev/sda\n");
    w_->notifier = service_notifier(name);
    stub("vorl", "[ \"$1\" = -a ] && exit 1");
    ::testing::internal::CaptureStderr();
    // Three cycles: the first runs the check and the action, the other two repeat the action.
    EXPECT_EQ(run_watchdog(*w_, 3), 0);
    std::string log = ::testing::internal::GetCapturedStderr();
    // One check; the action three times (the list is gone, so a check would pass: none runs).
    EXPECT_EQ(calls().find("vorl -a"), calls().rfind("vorl -a")) << calls();
    EXPECT_EQ(read(s_.trigger), "bbb");
    EXPECT_TRUE(exists(s_.failed_flag));
    EXPECT_NE(log.find("the node did not reset"), std::string::npos) << log;
    std::vector<std::string> messages;
    char buf[512];
    ssize_t n;
    // MSG_DONTWAIT ends the loop with -1 once the messages already queued have been read; the
    // socket would otherwise wait for the next one.
    while ((n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        messages.emplace_back(buf, static_cast<size_t>(n));
    }
    // WATCHDOG=1 is the message that feeds the service manager's timer. Withholding it lets that
    // timer run out and have the service killed.
    for (const std::string &m : messages) {
        EXPECT_EQ(m.find("WATCHDOG=1"), std::string::npos) << m;
    }
    // A restart in the same boot (after the service watchdog's kill) repeats the action at once.
    ::unlink((dir_ + "/calls").c_str());
    // The trigger is emptied and the call log removed, so what is read below comes from the
    // restarted watchdog alone. The flag file stays, as it would within one boot.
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

TEST_F(WatchdogTest, AHardwareWatchdogThatTakesNoTimeoutIsDisarmedAndRefused) {
    system_.timeout_error = EINVAL;
    std::string error;
    // The device opens but rejects the timeout. It is then disarmed and closed, because a
    // countdown of unknown length must not be left running.
    EXPECT_FALSE(arm_hardware_watchdog(*w_, 30, &error));
    EXPECT_EQ(error, "cannot set the timeout of the hardware watchdog " + dir_ +
                         "/watchdog to 30 s: Invalid argument");
    EXPECT_EQ(read(s_.hardware_watchdog), "V");
    EXPECT_FALSE(w_->hardware);
    // A second way to fail: the path does not exist, and the message names the opening and not the
    // timeout.
    paths_[12] = dir_ + "/no-watchdog";
    s_.hardware_watchdog = paths_[12].c_str();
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
    // The stop happens in the process started by EXPECT_EXIT. The device is a file in the shared
    // directory, so the "V" can be read from here.
    EXPECT_EXIT(arm_then_stop(*w_), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read(s_.hardware_watchdog), "V");
}

// The same signal as in the test before, but the "V" must not be written now. After a failed check
// a stop would otherwise take away the last means of resetting the node.
TEST_F(WatchdogTest, AStopAfterAFailedCheckLeavesTheHardwareArmed) {
    prove();
    stub("vorl", "exit 1");
    EXPECT_EXIT(fail_then_stop(*w_), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read(s_.trigger), "b");
    EXPECT_EQ(read(s_.hardware_watchdog), "");
}

TEST_F(WatchdogTest, TellsTheServiceManagerWhenReadyAndAfterEveryGoodCheck) {
    const std::string name = "@quickstop_test." + std::to_string(::getpid());
    unique_fd sock = bind_abstract_datagram(name);
    ASSERT_TRUE(sock);
    // The empty line between the two names is not counted, so the status speaks of 2 discs.
    write(s_.reserved_drives, "/dev/sda\n\n/dev/sdb\n");
    w_->notifier = service_notifier(name);
    EXPECT_EQ(run_watchdog(*w_, 2), 0);
    std::vector<std::string> messages;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        messages.emplace_back(buf, static_cast<size_t>(n));
    }
    // One message when the start is complete and one for each of the two good checks.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "READY=1\nSTATUS=2 discs watched; checks started");
    const std::string fed = "WATCHDOG=1\nSTATUS=2 discs watched; last check passed in ";
    for (size_t i = 1; i < 3; ++i) {
        // The text after `fed` must be digits up to the final " ms". For "12 ms" the first
        // character that is no digit stands three places before the end, and the test of the
        // length demands at least one digit.
        const std::string &m = messages[i];
        // The time of the check, in whole milliseconds.
        bool well_formed = m.size() > fed.size() + 3 && m.compare(0, fed.size(), fed) == 0 &&
                           m.compare(m.size() - 3, 3, " ms") == 0 &&
                           m.find_first_not_of("0123456789", fed.size()) == m.size() - 3;
        EXPECT_TRUE(well_formed) << m;
    }
    // A failed check feeds nothing.
    stub("vorl", "exit 1");
    check_once(*w_, s_.check_plain);
    // Nothing is queued, so the call returns -1 instead of a further message.
    EXPECT_EQ(::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT), -1);
}

TEST_F(WatchdogTest, LengthensAServiceWatchdogShorterThanTheLongestGapBetweenChecks) {
    const std::string name = "@quickstop_test_usec." + std::to_string(::getpid());
    unique_fd sock = bind_abstract_datagram(name);
    ASSERT_TRUE(sock);
    // A budget of 30 s: checks may come 35 s (limit) + 10 ms (pause) apart, plus 5 s of slack.
    store("assert_budget_ms=30000\n");
    // The longest gap is 35 + 0.01 + 5 = 40.01 s, or 40010000 microseconds. 30000000 is shorter
    // and is raised in the ready message. 40010000 is just enough, and 0 means that no timer is
    // set; neither asks for a change.
    const std::pair<long long, const char *> cases[] = {
        {30000000, "READY=1\nSTATUS=0 discs watched; checks started\nWATCHDOG_USEC=40010000"},
        {40010000, "READY=1\nSTATUS=0 discs watched; checks started"},
        {0, "READY=1\nSTATUS=0 discs watched; checks started"},
    };
    for (const auto &[usec, ready] : cases) {
        SCOPED_TRACE(usec);
        w_.emplace(s_, system_);
        w_->notifier = service_notifier(name, usec);
        EXPECT_EQ(run_watchdog(*w_, 0), 0);
        char buf[512];
        ssize_t n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
        EXPECT_EQ(n > 0 ? std::string(buf, static_cast<size_t>(n)) : "", ready);
    }
}

// Lines are counted and not distinct discs, so a name that stands twice counts twice. A last line
// without a newline counts; a line of blanks and tabs does not.
TEST_F(WatchdogTest, CountsTheNonBlankLinesOfTheList) {
    const std::pair<std::string, size_t> cases[] = {
        {"", 0},
        {"/dev/sda\n", 1},
        {"/dev/sda", 1},
        {"/dev/sda\n\n  \t\n/dev/sdb", 2},
        {"/dev/sda\n/dev/sda\n/dev/mapper/mpatha\n", 3},
    };
    for (const auto &[text, count] : cases) {
        write(s_.reserved_drives, text);
        // A start value that no row expects shows whether the function really stored a result.
        size_t counted = 99;
        EXPECT_EQ(count_listed_discs(s_.reserved_drives, &counted), 0);
        EXPECT_EQ(counted, count) << "list: '" << text << "'";
    }
    size_t counted = 99;
    ::unlink(s_.reserved_drives);
    // An absent list is an empty one: the count is 0 and no error is reported.
    EXPECT_EQ(count_listed_discs(s_.reserved_drives, &counted), 0);
    EXPECT_EQ(counted, 0u);
    // Beyond the size limit the count stops, and says so.
    std::string big;
    while (big.size() < list_count_limit + 4096) {
        big += "/dev/sdx\n";
    }
    write(s_.reserved_drives, big);
    EXPECT_EQ(count_listed_discs(s_.reserved_drives, &counted), EFBIG);
    // Each line takes 9 bytes with its newline, so the part read holds at most limit / 9 whole
    // lines and one cut off at its end.
    EXPECT_LE(counted, list_count_limit / 9 + 1);
    ::unlink(s_.reserved_drives);
    ::mkdir(s_.reserved_drives, 0700);
    EXPECT_EQ(count_listed_discs(s_.reserved_drives, &counted), EISDIR);
}

TEST_F(WatchdogTest, AListThatCannotBeCountedNeitherStopsNorPassesTheWatch) {
    const std::string name = "@quickstop_test_count." + std::to_string(::getpid());
    unique_fd sock = bind_abstract_datagram(name);
    ASSERT_TRUE(sock);
    w_->notifier = service_notifier(name);
    // An earlier reading still blocked on a stalled file system: the cycle does not wait for it
    // and starts no second one.
    std::promise<void> release;
    // The job gets a copy of the shared future, so it can go on waiting after the thread that
    // handed it over has ended.
    std::shared_future<void> released = release.get_future().share();
    // With a bound of zero the caller returns at once while the job goes on waiting. That leaves
    // the reader busy, just as a read on a stalled file system would.
    std::thread blocked([&] {
        w_->file_reader.call<int>(
            [released] {
                released.wait();
                return 0;
            },
            milliseconds(0));
    });
    // Gives the job about 1 s to start; the ASSERT after the join makes sure that it did.
    for (int i = 0; i < 500 && !w_->file_reader.busy(); ++i) {
        sleep_for(milliseconds(2));
    }
    blocked.join();
    ASSERT_TRUE(w_->file_reader.busy());
    write(s_.reserved_drives, "/dev/sda\n");
    ::testing::internal::CaptureStderr();
    // The reader is occupied, so the counts get no answer and become unknown. The check below
    // still runs and passes, because its result does not depend on them.
    refresh_from_files(*w_);
    EXPECT_TRUE(check_once(*w_, s_.check_plain).passed);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(w_->reserved_discs.has_value());
    EXPECT_NE(log.find("gave no answer within 500 ms"), std::string::npos) << log;
    char buf[512];
    ssize_t n = ::recv(sock.get(), buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    const std::string unknown = "WATCHDOG=1\nSTATUS=discs watched: ? reserved, ? registered; las";
    // Compares just the beginning of the message, as the duration of the check follows it.
    // WATCHDOG=1 is sent all the same: an unknown count does not stop the feeding.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)).substr(0, unknown.size()), unknown);
    // The job can end now and the loop waits for the reader to become free. Otherwise the next
    // refresh could still find it busy.
    release.set_value();
    for (int i = 0; i < 500 && w_->file_reader.busy(); ++i) {
        sleep_for(milliseconds(2));
    }
    ::testing::internal::CaptureStderr();
    refresh_from_files(*w_);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(w_->reserved_discs, std::optional<size_t>(1));
}

// Each list has its own count, which is empty as long as it is unknown. A failure of one leaves
// the other as it is, as the later expectations show.
TEST_F(WatchdogTest, BothListsAreCountedAndAFailedCountIsReportedOnceAndStopsNothing) {
    write(s_.reserved_drives, "/dev/sda\n");
    write(s_.registered_drives, "/dev/sdb\n/dev/sdc\n");
    ::testing::internal::CaptureStderr();
    refresh_from_files(*w_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(w_->reserved_discs, std::optional<size_t>(1));
    EXPECT_EQ(w_->registered_discs, std::optional<size_t>(2));
    // A registered-drives list that cannot be read: unknown, said once, the checks go on.
    ::unlink(s_.registered_drives);
    ::mkdir(s_.registered_drives, 0700);
    ::testing::internal::CaptureStderr();
    // Three cycles with the same error must give one message, or a lasting fault would fill the
    // log.
    for (int i = 0; i < 3; ++i) {
        refresh_from_files(*w_);
        EXPECT_TRUE(check_once(*w_, s_.check_plain).passed);
    }
    std::string log = ::testing::internal::GetCapturedStderr();
    const std::string said =
        std::string("cannot count the discs of ") + s_.registered_drives + ": Is a directory";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    EXPECT_EQ(w_->reserved_discs, std::optional<size_t>(1));
    EXPECT_FALSE(w_->registered_discs.has_value());
    EXPECT_EQ(read(s_.trigger), "");
    // Readable again: counted again.
    ::rmdir(s_.registered_drives);
    ::testing::internal::CaptureStderr();
    refresh_from_files(*w_);
    ::testing::internal::GetCapturedStderr();
    // The directory is gone and no file took its place. That is a known count of 0, not an unknown
    // one.
    EXPECT_EQ(w_->registered_discs, std::optional<size_t>(0));
}

/// Runs `/bin/true` through `run_command`; the exit status tells whether that worked.
[[noreturn]] void exit_with_run_command_result() {
    std::_Exit(run_command("/bin/true", milliseconds(10000)).has_value() ? 0 : 3);
}

// With SIGCHLD ignored, the kernel collects ended children by itself and a wait for them fails
// with ECHILD. The setting survives exec, so a program can inherit it from whatever started it.
void ignore_sigchld() {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ign, nullptr);
}

TEST(PrepareProcess, UndoesAnInheritedIgnoredSigchld) {
    // Without the preparation the kernel reaps the child and the wait fails.
    EXPECT_EXIT((ignore_sigchld(), exit_with_run_command_result()), ::testing::ExitedWithCode(3),
                "");
    // The comma operator runs the steps from left to right in the process of the exit test: first
    // the inherited state, then the preparation, then the command.
    EXPECT_EXIT((ignore_sigchld(), prepare_process(), exit_with_run_command_result()),
                ::testing::ExitedWithCode(0), "");
}

// A descriptor opened later takes the lowest free number. With 0 or 1 closed, a file or a pipe
// could end up as standard input or output.
[[noreturn]] void close_then_prepare() {
    ::close(0);
    ::close(1);
    prepare_process();
    // F_GETFD fails on a closed descriptor and has no effect on an open one.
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
    // Standard error is now a pipe without a reader, and a write to it raises SIGPIPE. Unless the
    // preparation deals with that signal, the message before the fatal exit would kill the process
    // before it could return its status.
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
    // Status 1 is that of the exit with the marker set. Death by a signal would not count as an
    // exit at all, and 5 would mean that the action returned.
    EXPECT_EXIT(marker_exit_into_a_closed_pipe(), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace quickstop

namespace quickstop {
namespace {

TEST_F(WatchdogTest, TheReasonGoesToTheKernelLogJustBeforeTheReset) {
    write(s_.reserved_drives, "/dev/sdb\n");
    // The stub succeeds for -I and, for -a, prints two lines before it fails. The quotes around
    // the apostrophe in "host's" close the shell's string, add the character and open the string
    // again.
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
    // From each line the text after "***" is used, without the time and the program name in front,
    // and the pieces are joined by ": ". The "<2>" at the start gives the record the kernel's
    // priority for critical messages.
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

// Both ways in which the log can fail are tried, a refused write and a refused opening. The reason
// of the reset is then lost to the kernel's log, but the trigger is still written.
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
    // The list was removed by the first failure, so it is filled again. The flag of that failure
    // has gone too; with it the new watchdog would repeat the old action instead of running a
    // check.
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
    // The one record is from the first run: the fake keeps the text even though it reported an
    // error. The second run had no descriptor to write to and added none.
    EXPECT_EQ(system_.kernel_log_records().size(), 1u);
}

TEST_F(WatchdogTest, TheLastRecordedResetIsShownAtStart) {
    ::mkdir((dir_ + "/pstore").c_str(), 0700);
    write(dir_ + "/pstore/dmesg-ramoops-0",
          "<2>[ 9.1] quickstop: RESET: check vorl -a exited with status 1; resetting this node "
          "now\n");
    paths_.push_back(dir_ + "/pstore");
    s_.pstore = paths_.back().c_str();
    w_.emplace(s_, system_);
    ::testing::internal::CaptureStderr();
    // No cycle is needed, as the recorded reset is looked up at the start. In the expected text
    // the message follows "): " directly, so the kernel's level and time stamp have been removed.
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

/// Parses `path` with the Prometheus client's own parser of the text format (Debian's
/// python3-prometheus-client, for the system's interpreter) and returns one line
/// "family type sample{labels} value" per sample; empty when it cannot.
std::string parse_with_prometheus_client(const std::string &path) {
    // The labels are sorted before they are joined, so the text of a sample does not depend on
    // their order in the file. Error messages go to the same pipe as the output and so show up
    // when a test fails.
    const std::string command =
        "/usr/bin/python3 -c '\n"
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
        "    for s in f.samples:\n"
        "        labels = \",\".join(k + \"=\" + v for k, v in sorted(s.labels.items()))\n"
        "        print(f.name, f.type, s.name + \"{\" + labels + \"}\", s.value)\n"
        "' " +
        path + " 2>&1";
    std::string out;
    FILE *pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    // The output is read to its end before pclose waits for the parser; otherwise the parser could
    // block on a full pipe or die of SIGPIPE.
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) {
        out.append(buf, n);
    }
    // A parser that ends with an error gives a text that starts with "parser failed:". No expected
    // line is found in it, and the failed expectation prints the reason.
    return ::pclose(pipe) == 0 ? out : "parser failed: " + out;
}

TEST_F(WatchdogTest, MetricsInTheTextFormatThatPrometheusReads) {
    const std::string metrics = dir_ + "/metrics";
    ::mkdir(metrics.c_str(), 0755);
    store("quickstop_metrics_dir=" + metrics + "\nassert_budget_ms=2500\n");
    write(s_.reserved_drives, "/dev/sda\n/dev/sdb\n");
    write(s_.registered_drives, "/dev/sdc\n/dev/sdd\n/dev/mapper/mpathe\n");
    // The check hands back its counters on the descriptor named in its environment, and only
    // there: its output stays empty.
    stub("vorl", "[ \"$1\" = -a ] && echo 'reissued=2 checked=5' >&$VORL_COUNTS_FD; exit 0");
    // An interval of zero makes each cycle write the file, so the values after the last check can
    // be compared without waiting.
    s_.metrics_interval = milliseconds(0);
    w_.emplace(s_, system_);
    EXPECT_EQ(run_watchdog(*w_, 3), 0);
    const std::string parsed = parse_with_prometheus_client(metrics + "/quickstop.prom");
    // The stub reports 2 and 5 in each of three checks. The first is a counter and adds up to 6,
    // the second describes the last check and stays 5. The budget of 2500 ms appears as 2.5 s and
    // the limit as 7.5 s.
    for (const char *line : {
             "quickstop_discs_watched gauge quickstop_discs_watched{list=reserved} 2.0\n",
             "quickstop_discs_watched gauge quickstop_discs_watched{list=registered} 3.0\n",
             "quickstop_checks counter quickstop_checks_total{} 3.0\n",
             "quickstop_check_failures counter quickstop_check_failures_total{} 0.0\n",
             "quickstop_check_duration_seconds histogram "
             "quickstop_check_duration_seconds_bucket{le=+Inf} 3.0\n",
             "quickstop_check_duration_seconds histogram "
             "quickstop_check_duration_seconds_count{} 3.0\n",
             "quickstop_assert_budget_seconds gauge quickstop_assert_budget_seconds{} 2.5\n",
             "quickstop_check_limit_seconds gauge quickstop_check_limit_seconds{} 7.5\n",
             "quickstop_hardware_watchdog_armed gauge quickstop_hardware_watchdog_armed{} 0.0\n",
             "quickstop_failure_action_ran gauge quickstop_failure_action_ran{} 0.0\n",
             // Summed over the three checks.
             "quickstop_transient_answers_reissued counter "
             "quickstop_transient_answers_reissued_total{} 6.0\n",
             "quickstop_last_check_discs gauge quickstop_last_check_discs{} 5.0\n",
         }) {
        EXPECT_NE(parsed.find(line), std::string::npos) << line << "in:\n" << parsed;
    }
    EXPECT_NE(parsed.find("quickstop_last_good_check_timestamp_seconds gauge "
                          "quickstop_last_good_check_timestamp_seconds{} 1"),
              std::string::npos)
        << parsed;
    // Replaced whole: no temporary file is left beside it.
    size_t files = 0;
    // A file that is renamed into place leaves one entry behind. A second one would be a temporary
    // copy, which a collector might read half written.
    for (const auto &entry : std::filesystem::directory_iterator(metrics)) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(files, 1u);
    // A failed check is counted, and the failure action shown, at the next write. It hands back
    // no counters: the sum stays, the discs of the last check are unknown.
    stub("vorl", "[ \"$1\" = -a ] && exit 1");
    ::testing::internal::CaptureStderr();
    // The first call fails and runs the action. The second repeats the action without a check, so
    // the number of failures stays at 1 while the file written by then shows both facts.
    check_once(*w_, s_.check_plain);
    check_once(*w_, s_.check_plain);
    ::testing::internal::GetCapturedStderr();
    const std::string after = parse_with_prometheus_client(metrics + "/quickstop.prom");
    EXPECT_NE(after.find("quickstop_check_failures counter quickstop_check_failures_total{} 1.0"),
              std::string::npos)
        << after;
    EXPECT_NE(after.find("quickstop_failure_action_ran gauge quickstop_failure_action_ran{} 1.0"),
              std::string::npos)
        << after;
    EXPECT_NE(after.find("quickstop_transient_answers_reissued_total{} 6.0"), std::string::npos)
        << after;
    // The failed check gave no number of discs. NaN says that it is unknown, where 0 would claim
    // that there was nothing to check.
    EXPECT_NE(after.find("quickstop_last_check_discs{} nan"), std::string::npos) << after;
}

TEST_F(WatchdogTest, MetricsThatCannotBeWrittenAreReportedOnceAndStopNothing) {
    store("quickstop_metrics_dir=" + dir_ + "/no-such-dir\n");
    s_.metrics_interval = milliseconds(0);
    w_.emplace(s_, system_);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_watchdog(*w_, 3), 0);
    const std::string log = ::testing::internal::GetCapturedStderr();
    const std::string line = "cannot write the metrics file " + dir_ +
                             "/no-such-dir/quickstop.prom: No such file or directory";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    // Each "vorl -a" line has 8 characters with its newline, and 3 times 8 makes 24. The first one
    // standing 24 characters before the end means that all three checks ran and nothing else came
    // after them.
    EXPECT_EQ(calls().find("vorl -a"), calls().size() - 24) << calls();
}

/// Runs the dry run with standard output captured; returns its exit status.
int dry_run_captured(watchdog_t &w, std::string *out) {
    ::testing::internal::CaptureStdout();
    // The report goes to standard output and is captured around this call alone, so `out` holds
    // nothing else.
    const int status = dry_run(w);
    *out = ::testing::internal::GetCapturedStdout();
    return status;
}

TEST_F(WatchdogTest, TheDryRunChecksOnceAndActsOnNothing) {
    // The limit is 2500 + 5000 ms. With the pause of 10 ms and 2 s of slack the gap is 9.51 s, so
    // the 5 s asked for are raised to 10.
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
    // A dry run may be made beside a watchdog on duty, so it must leave no trace: no kernel
    // operation here, and below neither of the two records that would keep -I from running at the
    // next start.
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
    // Status 1 stands for a node that would have been reset. The output of the check is shown with
    // "  | " in front of each line, and the verdict repeats the part after "***" as the reason.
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
    // The list is still there and the trigger empty: the failed check was reported without running
    // the failure action.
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
    // The check passes now, so status 2 comes from the trigger alone. A watchdog that would not
    // start protects nothing, and a good check must not hide that.
    EXPECT_EQ(dry_run_captured(*w_, &out), 2) << out;
    EXPECT_NE(out.find("verdict: the watchdog would refuse to start"), std::string::npos) << out;
}

}  // namespace
}  // namespace quickstop
