// The initialisation of the host key once per boot: the flag under /run, the boot mark beside the
// list, and what happens when either cannot be read or made.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>

#include "quickstop_test_fixture.h"

namespace quickstop {
namespace {

TEST_F(WatchdogTest, InitialisesOncePerBootAndARestartKeepsTheList) {
    stub("vorl", "case $1 in -I) rm -f '" + std::string(s_.reserved_drives) + "' ;; esac");
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    EXPECT_EQ(read(dir_ + "/calls").find("vorl -I\n") != std::string::npos, true);
    EXPECT_TRUE(exists(s_.init_flag));
    EXPECT_EQ(read(s_.boot_mark), read(s_.boot_id));
    // The restarted watchdog within the same boot: the list of discs held stays and is checked.
    write(s_.reserved_drives, "/dev/sda\n");
    forget_calls();
    w_.emplace(s_, system_);
    EXPECT_EQ(run_watchdog(*w_, 1), 0);
    EXPECT_EQ(calls().find("vorl -I"), std::string::npos) << calls();
    EXPECT_NE(calls().find("vorl -a"), std::string::npos) << calls();
    EXPECT_EQ(read(s_.reserved_drives), "/dev/sda\n");
    // A new boot empties /run and has a new boot id: the key is initialised again.
    std::error_code ignored;
    std::filesystem::remove_all(s_.init_flag_dir, ignored);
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

/// The boot id the fixture writes, as the kernel gives it.
constexpr const char *this_boot = "6c1d9a52-0d6e-4a38-9b39-1f6f3e0c1a11\n";

class BootRecordTest : public WatchdogTest {
  protected:
    /// Lays out the flag, the mark and the boot id as `c` says, with no call logged yet.
    void lay_out(const boot_record_case &c) {
        std::error_code ignored;
        // A mark in a directory that does not exist reads as absent and cannot be written.
        s_.boot_mark = keep(dir_ + (c.mark_writable ? "/etc" : "/absent") + "/.quickstop_boot");
        std::filesystem::remove_all(s_.init_flag_dir, ignored);
        std::filesystem::remove_all(s_.boot_mark, ignored);
        forget_calls();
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
        write(s_.boot_id, c.boot_id ? this_boot : "");
        // vorl -I says whether a record of the initialisation was already there when it ran.
        stub("vorl", "[ \"$1\" = -I ] && { [ -e '" + std::string(s_.init_flag) +
                         "' ] || grep -qx 6c1d9a52-0d6e-4a38-9b39-1f6f3e0c1a11 '" + s_.boot_mark +
                         "' 2>/dev/null; } && echo 'recorded before -I' >> '" + dir_ +
                         "/calls'; exit 0");
    }

    /// One start as `c` lays it out, then a second start in the same boot.
    void expect_start(const boot_record_case &c) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(initialise_host_key_once(s_), c.initialises);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls().find("vorl -I") != std::string::npos, c.initialises) << calls();
        EXPECT_EQ(calls().find("recorded before -I") != std::string::npos, c.initialises)
            << calls();
        if (*c.log == '\0') {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
        }
        if (c.initialises && c.mark_writable && c.boot_id) {
            EXPECT_EQ(read(s_.boot_mark), this_boot);
        }
        // Whatever was recorded, a second start in the same boot never initialises.
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(initialise_host_key_once(s_));
        ::testing::internal::GetCapturedStderr();
        std::error_code ignored;
        std::filesystem::remove_all(s_.init_flag_dir, ignored);
    }
};

TEST_F(BootRecordTest, TheInitialisationIsRecordedBeforeItRunsAndNeverRepeatedInTheBoot) {
    const boot_record_case cases[] = {
        {"first start of a boot", false, nullptr, true, true, true, true, ""},
        {"mark of an earlier boot", false, "0f0e0d0c-0000-4000-8000-000000000001\n", true, true,
         true, true, ""},
        {"flag present", true, nullptr, true, true, true, false, ""},
        {"flag lost, mark of this boot", false, this_boot, true, true, true, false,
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
        lay_out(c);
        expect_start(c);
    }
}

TEST_F(WatchdogTest, AMarkThatCannotBeReadKeepsTheList) {
    // A path through a regular file: the mark cannot be looked at (ENOTDIR).
    write(dir_ + "/file", "");
    s_.boot_mark = keep(dir_ + "/file/.quickstop_boot");
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(initialise_host_key_once(s_));
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("whether the key was initialised in this boot is unknown"),
              std::string::npos)
        << log;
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

}  // namespace
}  // namespace quickstop
