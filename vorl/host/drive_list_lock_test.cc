// The lock of the reserved-drives file under contention: many writers, stalled writers, two
// breakers of one stale lock, and a clock stepped back. Writers are child processes that go
// through the public functions, as separate runs of vorl would.
#include "host/drive_list_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/drive_list_changes.h"
#include "host/reserved_drives.h"
#include "test_files.h"
#include "transport/device.h"
#include "vocabulary/fatal.h"
#include "vocabulary/paths.h"

namespace vorl {

namespace {

/// Sets the modification time of `path` to `age` seconds ago (negative: in the future).
void age_file(const char *path, long age) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    times[1] = times[0];
    utimensat(AT_FDCWD, path, times, 0);
}

// What the stall hook of a child does; set in the child before it merges.
const char *stall_point = nullptr;
enum class stall_t { none, age_own_lock, stop_self, sleep } stall_action = stall_t::none;
int stalls_left = 0;

void stall_hook(const char *point) {
    if (stall_point == nullptr || std::strcmp(point, stall_point) != 0 || stalls_left == 0) {
        return;
    }
    --stalls_left;
    switch (stall_action) {
        case stall_t::none:
            break;
        case stall_t::age_own_lock:
            // To the others this lock now looks like that of a process stalled for 20 s.
            age_file(file_paths.reserved_drives_lock, 20);
            break;
        case stall_t::stop_self:
            raise(SIGSTOP);
            break;
        case stall_t::sleep:
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            break;
    }
}

struct writer_t {
    std::string disc;
    const char *point = nullptr;
    stall_t action = stall_t::none;
};

class ReservedDrivesLock : public ::testing::Test {
  protected:
    void SetUp() override {
        file_ = temp_.path() + "/.reserved_drives";
        lock_ = temp_.path() + "/.reserved_drives.new";
        saved_ = file_paths;
        file_paths.reserved_drives = file_.c_str();
        file_paths.reserved_drives_lock = lock_.c_str();
        reserved_drives_stall_hook = stall_hook;
    }
    void TearDown() override {
        reserved_drives_stall_hook = nullptr;
        file_paths = saved_;
    }

    /// Starts a child that records `w.disc` as reserved and merges; its output goes to
    /// out.<disc number>.
    pid_t start(const writer_t &w, int number) {
        const pid_t child = fork();
        if (child != 0) {
            return child;
        }
        const std::string out = temp_.path() + "/out." + std::to_string(number);
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, STDOUT_FILENO);
        stall_point = w.point;
        stall_action = w.action;
        stalls_left = 1;
        drive_list_changes_t changes(drive_list_kind_t::reserved);
        changes.mark_reserved(w.disc.c_str());
        int status = 0;
        try {
            changes.merge_locked(false);
        } catch (const fatal_error &fatal) {
            status = exit_code_for(fatal.failure());
        }
        fflush(stdout);
        _exit(status);
    }

    static int wait_for(pid_t child) {
        int status = 0;
        waitpid(child, &status, 0);
        return status;
    }

    std::multiset<std::string> listed() const {
        std::istringstream lines(read_file(file_));
        std::multiset<std::string> seen;
        for (std::string line; std::getline(lines, line);) {
            seen.insert(line);
        }
        return seen;
    }

    std::string output(int number) const {
        return read_file(temp_.path() + "/out." + std::to_string(number));
    }

    TempDir temp_{"vorl_resdrv_lock_"};
    std::string file_, lock_;
    file_paths_t saved_;
};

TEST_F(ReservedDrivesLock, ManyWritersWithStallsLoseNoEntry) {
    // Every third writer looks stalled past the stale limit right after taking the lock, so the
    // others break it while it is still merging; every fifth is slow while holding it. A writer
    // that cannot get the lock in time ends with 2 and the lock line, publishing nothing; every
    // writer that ends with 0 is listed, and nothing else is.
    constexpr int kWriters = 24;
    constexpr int kRounds = 3;
    write_file(file_, "/dev/keep\n");
    std::multiset<std::string> expected{"/dev/keep"};
    int succeeded = 0;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<pid_t> children;
        std::vector<std::string> discs;
        for (int i = 0; i < kWriters; ++i) {
            writer_t w{"/dev/r" + std::to_string(round) + "d" + std::to_string(i)};
            if (i % 3 == 0) {
                w.point = "locked";
                w.action = stall_t::age_own_lock;
            } else if (i % 5 == 0) {
                w.point = "written";
                w.action = stall_t::sleep;
            }
            discs.push_back(w.disc);
            children.push_back(start(w, round * kWriters + i));
        }
        for (int i = 0; i < kWriters; ++i) {
            const int status = wait_for(children[static_cast<size_t>(i)]);
            const std::string out = output(round * kWriters + i);
            ASSERT_TRUE(WIFEXITED(status)) << "writer " << i << " status " << status;
            if (WEXITSTATUS(status) == 0) {
                expected.insert(discs[static_cast<size_t>(i)]);
                ++succeeded;
            } else {
                EXPECT_EQ(WEXITSTATUS(status), 2) << out;
                EXPECT_NE(out.find("cannot update reserved drives"), std::string::npos) << out;
            }
        }
        EXPECT_EQ(listed(), expected) << "round " << round;
        EXPECT_NE(access(lock_.c_str(), F_OK), 0) << "lock left behind";
    }
    // Contention may starve a writer now and then, not most of them.
    EXPECT_GE(succeeded, kRounds * kWriters * 9 / 10);
}

TEST_F(ReservedDrivesLock, StoppedOwnerWhoseLockWasBrokenMergesAgain) {
    write_file(file_, "/dev/keep\n");
    // The owner stops itself after writing its list into the lock, before publishing it.
    const pid_t owner = start({"/dev/owner", "written", stall_t::stop_self}, 0);
    int status = 0;
    ASSERT_EQ(waitpid(owner, &status, WUNTRACED), owner);
    ASSERT_TRUE(WIFSTOPPED(status));
    // Its lock now looks 20 s old: the next writer breaks it and publishes its own list.
    age_file(lock_.c_str(), 20);
    status = wait_for(start({"/dev/breaker"}, 1));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output(1);
    EXPECT_NE(output(1).find("Unlinked stale reserved drives file [" + lock_ + "]"),
              std::string::npos)
        << output(1);
    EXPECT_EQ(listed(), (std::multiset<std::string>{"/dev/keep", "/dev/breaker"}));

    // Woken up, the owner finds the path no longer names its lock: it neither renames nor
    // removes anything of the other's, and merges again from the new file.
    kill(owner, SIGCONT);
    status = wait_for(owner);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output(0);
    EXPECT_NE(output(0).find("Lost reserved drives lock [" + lock_ + "] while stalled"),
              std::string::npos)
        << output(0);
    EXPECT_EQ(listed(), (std::multiset<std::string>{"/dev/keep", "/dev/breaker", "/dev/owner"}));
    EXPECT_NE(access(lock_.c_str(), F_OK), 0);
}

TEST_F(ReservedDrivesLock, TwoBreakersOfOneStaleLockKeepBothEntries) {
    write_file(file_, "/dev/keep\n");
    write_file(lock_, "left by a killed run");
    age_file(lock_.c_str(), 30);
    // Both judge the lock stale; each, once it holds the lock, keeps it for a while, so the
    // slower breaker meets the faster one's fresh lock where the stale one was.
    std::vector<pid_t> children;
    children.reserve(2);
    for (int i = 0; i < 2; ++i) {
        children.push_back(start({"/dev/b" + std::to_string(i), "locked", stall_t::sleep}, i));
    }
    for (int i = 0; i < 2; ++i) {
        const int status = wait_for(children[static_cast<size_t>(i)]);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output(i);
    }
    EXPECT_EQ(listed(), (std::multiset<std::string>{"/dev/keep", "/dev/b0", "/dev/b1"}));
}

TEST_F(ReservedDrivesLock, LockFromTheFutureIsStale) {
    // A lock left behind before the clock was stepped back an hour.
    write_file(file_, "/dev/keep\n");
    write_file(lock_, "");
    age_file(lock_.c_str(), -3600);
    const int status = wait_for(start({"/dev/new"}, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output(0);
    EXPECT_NE(output(0).find("Unlinked stale reserved drives file [" + lock_ + "] - age was -3"),
              std::string::npos)
        << output(0);
    EXPECT_EQ(listed(), (std::multiset<std::string>{"/dev/keep", "/dev/new"}));
}

TEST_F(ReservedDrivesLock, AbandonRemovesOnlyTheLockItHolds) {
    reserved_drives_lock mine(file_.c_str(), lock_.c_str());
    ASSERT_EQ(mine.try_acquire(), 0);
    // Broken and taken by another process meanwhile.
    ASSERT_EQ(unlink(lock_.c_str()), 0);
    write_file(lock_, "another process's lock");
    mine.abandon();
    EXPECT_EQ(read_file(lock_), "another process's lock");
    EXPECT_EQ(mine.commit(), lock_commit_t::lost);
    EXPECT_NE(access(file_.c_str(), F_OK), 0) << "a lost lock must not be published";
}

}  // namespace

}  // namespace vorl
