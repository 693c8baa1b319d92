// Tests of the kvncdb store: keys, the line format and the atomic rewrite.
#include "kvncdb_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kvncdb {
namespace {

// Covers the store from the inside out: first the checks on keys and values, then the line format
// on plain strings, then whole writes on real files. The file tests go through write_value and
// compare the store's text and the names left in its directory, since a stray temporary copy is as
// much a failure as a wrong value. Several run a writer in a child process, because a file size
// limit, a change of user or real competition for the lock cannot be had within the test process
// itself.
TEST(ValidKey, AcceptsOnlyPlainNames) {
    // The explicit length 3 keeps the NUL byte in the string; built from the literal alone it
    // would end at "a", which is a valid key.
    const std::pair<std::string, bool> cases[] = {
        {"linux_mpath_enabled", true},
        {"prop_linux_mpath_enabled", true},
        {"a.b-c_9", true},
        {std::string(max_key_length, 'k'), true},
        {std::string(max_key_length + 1, 'k'), false},
        {"", false},
        {"a=b", false},
        {"a\nb", false},
        {"a b", false},
        {"../etc", false},
        {"#comment", false},
        {std::string("a\0b", 3), false},
    };
    for (const auto &[key, ok] : cases) {
        EXPECT_EQ(valid_key(key), ok) << "key: '" << key << "'";
    }
}

TEST(ValidValue, RefusesLineBreaksAndOverlongValues) {
    EXPECT_TRUE(valid_value(""));
    EXPECT_TRUE(valid_value("true"));
    // An equals sign is harmless in a value, as a line is split at its first one.
    EXPECT_TRUE(valid_value("a=b c"));
    EXPECT_TRUE(valid_value(std::string(max_value_length, 'v')));
    EXPECT_FALSE(valid_value(std::string(max_value_length + 1, 'v')));
    // Stored as it is, this value would become two lines and so set `other` too.
    EXPECT_FALSE(valid_value("true\nother=1"));
    EXPECT_FALSE(valid_value("true\r"));
    EXPECT_FALSE(valid_value(std::string("a\0b", 3)));
}

TEST(StoreText, FindsTheLastLineOfAKey) {
    std::string value = "untouched";
    const std::string text = "# comment\na=1\nab=2\na=x=y\nnot a setting\n";
    EXPECT_TRUE(find_value(text, "a", &value));
    EXPECT_EQ(value, "x=y");
    EXPECT_TRUE(find_value(text, "ab", &value));
    EXPECT_EQ(value, "2");
    value = "untouched";
    EXPECT_FALSE(find_value(text, "b", &value));
    // Lines without an equals sign, such as "# comment", have an empty key in the parser, so a
    // search for an empty key must be turned away or it would match them.
    EXPECT_FALSE(find_value(text, "", &value));
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(find_value("k=", "k", &value));
    EXPECT_EQ(value, "");
}

TEST(StoreText, ReplacesOrAppendsOneLine) {
    // In the duplicates row the first k line takes the new value and the later one is dropped. If
    // k=3 stayed, find_value, which takes the last line, would still return 3.
    const std::tuple<const char *, const char *, const char *> cases[] = {
        {"", "k=v\n", "new store"},
        {"# keep\nother=1\n", "# keep\nother=1\nk=v\n", "appended"},
        {"a=1\nk=old\nb=2\n", "a=1\nk=v\nb=2\n", "replaced in place"},
        {"k=1\nx=2\nk=3\n", "k=v\nx=2\n", "duplicates dropped"},
        {"a=1", "a=1\nk=v\n", "last line without a line feed"},
        {"kk=1\nk2=2\n", "kk=1\nk2=2\nk=v\n", "similar keys kept"},
    };
    for (const auto &[before, after, what] : cases) {
        EXPECT_EQ(with_value(before, "k", "v"), after) << what;
    }
}

/// A private directory for stores, removed afterwards.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvncdb_store_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The etc directory is not made here, so the first write_value of a test has to create it.
        store_ = dir_ + "/etc/kvncdb.conf";
    }
    void TearDown() override {
        namespace fs = std::filesystem;
        std::error_code ignored;
        // Tests may change modes, and the walk below must be able to enter dir_ first. Errors go
        // to `ignored`, so cleaning up neither throws nor fails a test.
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        for (const auto &entry : fs::recursive_directory_iterator(dir_, ignored)) {
            fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ignored);
        }
        fs::remove_all(dir_, ignored);
    }

    // A store that cannot be opened gives an empty string, the same as an empty store.
    std::string contents() {
        std::ifstream in(store_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::vector<std::string> directory_entries() {
        std::vector<std::string> names;
        DIR *d = ::opendir((dir_ + "/etc").c_str());
        if (d == nullptr) {
            return names;
        }
        while (dirent *e = ::readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(d);
        // readdir promises no order, so the names are sorted to compare with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_, store_;
};

TEST_F(StoreTest, AMissingStoreHoldsNoKeys) {
    std::string value;
    // Starting at -1 shows that read_value itself sets the error to 0 for a missing store.
    int error = -1;
    EXPECT_EQ(read_value(store_.c_str(), "linux_mpath_enabled", &value, &error), lookup_t::missing);
    EXPECT_EQ(error, 0);
}

TEST_F(StoreTest, WritesAreReadBack) {
    ASSERT_EQ(write_value(store_.c_str(), "linux_mpath_enabled", "true"), 0);
    ASSERT_EQ(write_value(store_.c_str(), "prop_linux_mpath_enabled", "false"), 0);
    ASSERT_EQ(write_value(store_.c_str(), "linux_mpath_enabled", "TRUE"), 0);
    // The third write changed the first line in place, so the order of the keys is kept.
    EXPECT_EQ(contents(), "linux_mpath_enabled=TRUE\nprop_linux_mpath_enabled=false\n");
    std::string value;
    int error = 0;
    EXPECT_EQ(read_value(store_.c_str(), "prop_linux_mpath_enabled", &value, &error),
              lookup_t::found);
    EXPECT_EQ(value, "false");
    EXPECT_EQ(read_value(store_.c_str(), "other", &value, &error), lookup_t::missing);
    // Only the store and its lock file remain: no temporary files.
    EXPECT_EQ(directory_entries(), (std::vector<std::string>{"kvncdb.conf", "kvncdb.conf.lock"}));
    struct stat st {};
    ASSERT_EQ(::stat(store_.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(StoreTest, RefusesInvalidKeysAndValuesWithoutTouchingTheStore) {
    ASSERT_EQ(write_value(store_.c_str(), "k", "1"), 0);
    EXPECT_EQ(write_value(store_.c_str(), "a=b", "1"), EINVAL);
    // EINVAL comes back before the lock is taken or any file is written.
    EXPECT_EQ(write_value(store_.c_str(), "k", "1\nlinux_mpath_enabled=true"), EINVAL);
    EXPECT_EQ(contents(), "k=1\n");
}

/// Tries to set "k" to a value larger than the file size limit allows; exits with the error.
[[noreturn]] void write_beyond_file_size_limit(const std::string &store) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 1024 bytes fails with EFBIG instead of killing the
    // process. The value of 4000 bytes is below max_value_length, so it is this limit that stops
    // it.
    struct rlimit limit = {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::_Exit(write_value(store.c_str(), "k", std::string(4000, 'v')) == EFBIG ? 0 : 1);
}

TEST_F(StoreTest, KeepsTheOldStoreWhenTheNewOneCannotBeWritten) {
    ASSERT_EQ(write_value(store_.c_str(), "k", "1"), 0);
    // EXPECT_EXIT runs the call in a child process, so the limit and the ignored signal do not
    // reach the other tests.
    EXPECT_EXIT(write_beyond_file_size_limit(store_), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(contents(), "k=1\n");
    // The half-written temporary file is gone.
    EXPECT_EQ(directory_entries(), (std::vector<std::string>{"kvncdb.conf", "kvncdb.conf.lock"}));
}

TEST_F(StoreTest, AStoreThatCannotBeReadIsNotReplaced) {
    // A directory where the store should be: reading fails, so writing must too.
    ::mkdir((dir_ + "/etc").c_str(), 0755);
    ::mkdir(store_.c_str(), 0755);
    std::string value;
    int error = 0;
    EXPECT_EQ(read_value(store_.c_str(), "k", &value, &error), lookup_t::failed);
    EXPECT_EQ(error, EISDIR);
    // The lock is taken, then loading fails, and write_value returns before it would replace
    // anything.
    EXPECT_EQ(write_value(store_.c_str(), "k", "1"), EISDIR);
    struct stat st {};
    ASSERT_EQ(::stat(store_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(StoreTest, ConcurrentWritersLoseNoUpdate) {
    // Eight processes make ten writes each, and each write reads and rewrites the whole store.
    // Without the lock two could load the same text, and the later rename would drop the other's
    // key.
    constexpr int writers = 8;
    std::vector<pid_t> pids;
    for (int i = 0; i < writers; ++i) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            for (int round = 0; round < 10; ++round) {
                // Combining with |= keeps an error from an early round even when later rounds
                // succeed.
                rc |= write_value(store_.c_str(), "key" + std::to_string(i), std::to_string(round));
            }
            ::_exit(rc == 0 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int i = 0; i < writers; ++i) {
        std::string value;
        int error = 0;
        ASSERT_EQ(read_value(store_.c_str(), "key" + std::to_string(i), &value, &error),
                  lookup_t::found);
        // Each process writes only its own key, in rounds 0 to 9, so the last value must be 9.
        EXPECT_EQ(value, "9");
    }
}

TEST_F(StoreTest, RemovesCopiesLeftByKilledWritersOnly) {
    ASSERT_EQ(write_value(store_.c_str(), "k", "1"), 0);
    // A copy a killed writer left behind, and files of the administrator's that look alike.
    for (const char *name : {"kvncdb.conf.new.a1B2c3", "kvncdb.conf.backup", "kvncdb.conf.new.x",
                             "other.new.a1B2c3"}) {
        std::ofstream(dir_ + "/etc/" + name) << "partial";
    }
    // This write does the cleaning. A leftover must start with "kvncdb.conf.new." (16 characters)
    // and be 22 long: the name ending in a1B2c3 fits, while "kvncdb.conf.new.x" has only 17 and
    // the others lack the prefix.
    ASSERT_EQ(write_value(store_.c_str(), "k", "2"), 0);
    EXPECT_EQ(contents(), "k=2\n");
    EXPECT_EQ(directory_entries(),
              (std::vector<std::string>{"kvncdb.conf", "kvncdb.conf.backup", "kvncdb.conf.lock",
                                        "kvncdb.conf.new.x", "other.new.a1B2c3"}));
}

TEST_F(StoreTest, AFailedDirectorySyncAfterTheRenameIsNoFailure) {
    // Root ignores directory permissions, so the writer must be another user, and only root can
    // switch to one.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a writer as another user";
    }
    ASSERT_EQ(write_value(store_.c_str(), "k", "1"), 0);
    // A directory that others may write but not read: the rename works, the directory cannot be
    // opened to sync it.
    ASSERT_EQ(::chmod((dir_ + "/etc").c_str(), 0333), 0);
    // The first write made the lock file with mode 0600, which the other user could not open.
    ASSERT_EQ(::chmod((store_ + ".lock").c_str(), 0666), 0);
    // mkdtemp makes the directory with mode 0700; others need search permission to reach etc.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, as the process may no longer change it once it has given up root.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(3);
        }
        int sync_error = 0;
        // Clearing leftovers cannot list this directory either; it gives up silently and the write
        // goes on.
        const int rc = write_value(store_.c_str(), "k", "2", &sync_error);
        ::_exit(rc == 0 && sync_error == EACCES ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // `status` is the raw wait value, so a child that could not change user, exiting with 3, shows
    // as 768.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(contents(), "k=2\n");
}

}  // namespace
}  // namespace kvncdb
