// Atomic replacement: the new content and mode, no copy left behind, and the old file intact
// when a step fails.
#include "atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "fd_io.h"

namespace kvn3 {
namespace {

// Runs the replacement functions against a real file system, giving each test a fresh directory
// under /tmp that is deleted afterwards. Tests put an old file in place, call replace_file, then
// check three things: the return code, the content at the target, and the directory listing. The
// listing is what exposes a leftover copy, since the copy is made in the same directory as the
// target.
class AtomicFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char name[] = "/tmp/kvn3_atomic_file_test.XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ + "/store";
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    // The mode counts only when the file is created, and the umask filters it. A failed ASSERT
    // here leaves this helper, not the calling test.
    void write_file(const std::string &path, const std::string &text, mode_t mode) {
        unique_fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        ASSERT_TRUE(fd);
        ASSERT_EQ(write_all(fd.get(), text), 0);
    }
    std::string read_file(const std::string &path) {
        unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        std::string text;
        EXPECT_TRUE(fd) << path;
        EXPECT_EQ(read_all(fd.get(), &text, 1 << 20), 0);
        return text;
    }
    mode_t mode_of(const std::string &path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // Drops the file type bits, leaving the permission, set-id and sticky bits to compare.
        return st.st_mode & 07777;
    }
    std::vector<std::string> entries() {
        std::vector<std::string> names;
        DIR *d = ::opendir(dir_.c_str());
        // A directory that cannot be opened gives an empty list.
        while (const dirent *e = d != nullptr ? ::readdir(d) : nullptr) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") {
                names.emplace_back(e->d_name);
            }
        }
        if (d != nullptr) {
            ::closedir(d);
        }
        return names;
    }
    // Beside the target, because rename cannot cross file systems.
    std::string copy_template() const { return path_ + ".new.XXXXXX"; }

    std::string dir_, path_;
};

TEST_F(AtomicFile, ReplacesContentWithTheGivenModeAndLeavesNoCopy) {
    // The old mode differs from the 0644 asked for below, so the check shows that the mode comes
    // from the argument and not from the replaced file.
    write_file(path_, "old=1\n", 0600);
    // Starts at a value that success never leaves, so the 0 expected below must have been stored
    // by the call.
    int dir_sync_error = -1;
    ASSERT_EQ(replace_file(path_, "new=2\n", copy_template(), 0644, &dir_sync_error), 0);
    EXPECT_EQ(dir_sync_error, 0);
    EXPECT_EQ(read_file(path_), "new=2\n");
    EXPECT_EQ(mode_of(path_), 0644u);
    EXPECT_EQ(entries(), std::vector<std::string>{"store"});
}

TEST_F(AtomicFile, CreatesAFileThatDidNotExist) {
    int dir_sync_error = -1;
    // Empty data is a valid replacement and yields an empty file, not an error.
    ASSERT_EQ(replace_file(path_, "", copy_template(), 0640, &dir_sync_error), 0);
    EXPECT_EQ(read_file(path_), "");
    EXPECT_EQ(mode_of(path_), 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"store"});
}

TEST_F(AtomicFile, FailedWriteLeavesTheOldFileAndNoCopy) {
    write_file(path_, "old=1\n", 0644);
    // A file size limit makes the copy's write fail part way (EFBIG), as a full disc would.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // By default SIGXFSZ ends the process; when it is ignored, the write returns EFBIG instead.
    const sighandler_t old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, so it can be raised again without privilege. Of the 65536
    // bytes written below, at most 4096 fit.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    int dir_sync_error = -1;
    const int rc = replace_file(path_, std::string(size_t{64} * 1024, 'x'), copy_template(), 0644,
                                &dir_sync_error);
    // Restored before the checks, because the limit covers every file this process writes.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -EFBIG);
    EXPECT_EQ(read_file(path_), "old=1\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"store"});
}

TEST_F(AtomicFile, FailedRenameRemovesTheCopy) {
    // A non-empty directory where the file should be: the rename is refused.
    ASSERT_EQ(::mkdir(path_.c_str(), 0755), 0);
    write_file(path_ + "/inside", "kept", 0644);
    int dir_sync_error = -1;
    const int rc = replace_file(path_, "new", copy_template(), 0644, &dir_sync_error);
    // Either code is accepted for a rename onto a non-empty directory.
    EXPECT_TRUE(rc == -EISDIR || rc == -ENOTEMPTY) << rc;
    EXPECT_EQ(read_file(path_ + "/inside"), "kept");
    EXPECT_EQ(entries(), std::vector<std::string>{"store"});
}

TEST_F(AtomicFile, CopyThatCannotBeCreatedIsAnError) {
    int dir_sync_error = -1;
    EXPECT_EQ(replace_file(dir_ + "/missing/store", "x", dir_ + "/missing/store.new.XXXXXX", 0644,
                           &dir_sync_error),
              -ENOENT);
    // mkostemp rejects a template that does not end in six X characters, so no file is created.
    EXPECT_EQ(replace_file(path_, "x", path_ + ".new", 0644, &dir_sync_error), -EINVAL);
    EXPECT_TRUE(entries().empty());
}

// A full file system (a tmpfs of a few pages, mounted in a private mount namespace of a child
// process): the old file stays as it was and the copy is gone.
TEST_F(AtomicFile, FullFileSystemLeavesTheOldFile) {
    // The child takes the mount with it when it ends, so the parent's view of the directory never
    // changes.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The order matters: the new namespace comes first, then its mounts are made private so
        // that the tmpfs does not propagate back, and only then is the tmpfs mounted. Exit code 77
        // tells the parent to skip the test.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("kvn3test", dir_.c_str(), "tmpfs", 0, "size=16k") != 0) {
            ::_exit(77);
        }
        write_file(path_, "old=1\n", 0644);
        int dir_sync_error = 0;
        // 256 KiB cannot fit in a 16 KiB file system, so the write of the copy runs out of space.
        const int rc = replace_file(path_, std::string(size_t{256} * 1024, 'x'), copy_template(),
                                    0644, &dir_sync_error);
        // Test failures recorded in the child do not reach the parent, so the outcome is folded
        // into the exit status.
        const bool ok = rc == -ENOSPC && read_file(path_) == "old=1\n" &&
                        entries() == std::vector<std::string>{"store"};
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mount namespace (needs root)";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(AtomicFile, SyncsTheParentDirectory) {
    write_file(path_, "x", 0644);
    EXPECT_EQ(fsync_parent_dir(path_), 0);
    // The missing directory fails at the open, while the bad descriptor on the next line fails at
    // the sync itself.
    EXPECT_EQ(fsync_parent_dir(dir_ + "/missing/store"), -ENOENT);
    EXPECT_EQ(fsync_dir(-1), -EBADF);
}

}  // namespace
}  // namespace kvn3
