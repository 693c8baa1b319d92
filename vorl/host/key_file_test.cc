#include "host/key_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/utils.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "vocabulary/fatal.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/paths.h"

namespace vorl {

namespace {

std::string key_bytes(const pgr3_key_t &key) {
    return std::string(key.begin(), key.end());
}

bool contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

/// The condition `body` threw to end the run, if any.
template <typename F>
std::optional<fatal_cause> failure_of(F body) {
    try {
        body();
    } catch (const fatal_error &fatal) {
        return fatal.failure();
    }
    return std::nullopt;
}

/// The status a run that calls `body` ends with, as the program's main gives it: 0, or the exit
/// code of the condition thrown. For forked children, which then end with it.
template <typename F>
int run_status(F body) {
    const std::optional<fatal_cause> failure = failure_of(body);
    std::fflush(stdout);
    return failure ? exit_code_for(*failure) : 0;
}

/// Runs `body` in a forked child with a private mount namespace; 77 from the child means the
/// namespace could not be had.
template <typename F>
int run_in_private_namespace(F body) {
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(77);
        }
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class HostKey : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_.path();
        key_path_ = dir_ + "/.scsi_key";
        conf_path_ = dir_ + "/multipath.conf";
        saved_ = file_paths;
        file_paths.key_file = key_path_.c_str();
        file_paths.multipath_conf = conf_path_.c_str();
        key_file_reset_for_tests();
        set_log_debug_level(1);
    }
    void TearDown() override {
        set_log_debug_level(-1);
        key_file_reset_for_tests();
        file_paths = saved_;
    }

    pgr3_key_t get_key(const char **text = nullptr) {
        const pgr3_key_t *key = nullptr;
        const char *key_str = nullptr;
        read_host_key_and_align_multipath_conf(options_.settings, &key, &key_str);
        if (text != nullptr) {
            *text = key_str;
        }
        return *key;
    }

    std::string conf_with(const pgr3_key_t &key) {
        return "# Section added by KVN-3\ndefaults {\n    reservation_key 0x" +
               key_to_hex_text(key, false) + "\n}\n";
    }

    options_t options_;
    file_paths_t saved_;
    TempDir temp_{"vorl_hostkey_"};
    std::string dir_, key_path_, conf_path_;
};

TEST_F(HostKey, MissingFileIsCreatedWithEightBytesAndMode) {
    const mode_t old_mask = umask(027);
    StdoutCapture out;
    const char *text = nullptr;
    const pgr3_key_t key = get_key(&text);
    umask(old_mask);
    const auto lines = out.lines();

    EXPECT_EQ(read_file(key_path_), key_bytes(key));
    struct stat st {};
    ASSERT_EQ(stat(key_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(lines.at(0),
              "LOG: failed to open key file " + key_path_ + " for reading - creating.");
    const std::string colon = key_to_hex_text(key, true);
    EXPECT_STREQ(text, colon.c_str());
    EXPECT_TRUE(contains(lines, "DEBUG: Updated SCSI key file [" + key_path_ + "]"));
    EXPECT_TRUE(contains(lines, "DEBUG: Read key [" + colon + "] from file [" + key_path_ + "]"));
    EXPECT_TRUE(contains(lines, "DEBUG: Multipath conf has correct key."));
    EXPECT_EQ(read_file(conf_path_), conf_with(key));
    // Nothing but the key and the configuration is left in the directory.
    EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 2").c_str()), 0);
}

TEST_F(HostKey, QuietCreationIsADebugLine) {
    options_.settings.quiet = true;
    StdoutCapture out;
    get_key();
    const auto lines = out.lines();
    EXPECT_EQ(lines.at(0), "DEBUG: Key file " + key_path_ +
                               " does not exist or is unreadable - need to generate key and write "
                               "to file");
}

TEST_F(HostKey, ShortFileIsReplacedKeepingItsMode) {
    write_file(key_path_, "abc");
    ASSERT_EQ(chmod(key_path_.c_str(), 0600), 0);
    StdoutCapture out;
    const pgr3_key_t key = get_key();
    EXPECT_EQ(out.lines().at(0),
              "LOG: failed to open key file " + key_path_ + " for reading - creating.");
    EXPECT_EQ(read_file(key_path_), key_bytes(key));
    struct stat st {};
    ASSERT_EQ(stat(key_path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(HostKey, LongFileGivesItsFirstEightBytesAndStaysUntouched) {
    const std::string content = std::string("\x01\x02\xfe\xff\x10\x20\x30\x40", 8) + "ignored!";
    write_file(key_path_, content);
    struct stat before {};
    ASSERT_EQ(stat(key_path_.c_str(), &before), 0);
    const char *text = nullptr;
    StdoutCapture out;
    const pgr3_key_t key = get_key(&text);
    EXPECT_EQ(key_bytes(key), content.substr(0, 8));
    EXPECT_STREQ(text, "01:02:fe:ff:10:20:30:40");
    EXPECT_EQ(read_file(key_path_), content);
    struct stat after {};
    ASSERT_EQ(stat(key_path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(contains(
        out.lines(), "LOG: failed to open key file " + key_path_ + " for reading - creating."));
}

TEST_F(HostKey, KeyFileReadOnceConfigurationCheckedOnEveryCall) {
    const std::string content("\xaa\xbb\xcc\xdd\x00\x11\x22\x33", 8);
    write_file(key_path_, content);
    StdoutCapture out;
    const pgr3_key_t first = get_key();
    ASSERT_EQ(unlink(key_path_.c_str()), 0);
    write_file(conf_path_, "defaults {\n    reservation_key 0x1\n}\n");
    const char *text = nullptr;
    const pgr3_key_t second = get_key(&text);
    EXPECT_EQ(first, second);
    EXPECT_STREQ(text, "aa:bb:cc:dd:00:11:22:33");
    EXPECT_NE(access(key_path_.c_str(), F_OK), 0);  // not read, so not recreated either
    EXPECT_EQ(read_file(conf_path_), "defaults {\n    reservation_key 0xaabbccdd00112233\n}\n");
    const auto lines = out.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "DEBUG: Checking [" + conf_path_ + "] for correct key."),
              2);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [](const std::string &l) { return l.rfind("DEBUG: Read key", 0) == 0; }),
        1);
}

TEST_F(HostKey, MissingDirectoryEndsWithSix) {
    const std::string missing = dir_ + "/nodir/.scsi_key";
    file_paths.key_file = missing.c_str();
    StdoutCapture out;
    const std::optional<fatal_cause> failure = failure_of([&] { get_key(); });
    ASSERT_EQ(failure, fatal_cause::host_key_file);
    EXPECT_EQ(exit_code_for(*failure), 6);
    const auto lines = out.lines();
    const auto creating =
        std::find(lines.begin(), lines.end(),
                  "LOG: failed to open key file " + missing + " for reading - creating.");
    EXPECT_NE(std::find(creating, lines.end(),
                        "LOG: failed to open key file [" + missing +
                            "] cannot continue: No such file or directory"),
              lines.end())
        << out.text();
}

TEST_F(HostKey, MultipathFailureEndsWithSix) {
    write_file(key_path_, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    write_file(dir_ + "/plain", "x");
    const std::string below_file = dir_ + "/plain/multipath.conf";
    file_paths.multipath_conf = below_file.c_str();
    StdoutCapture out;
    const std::optional<fatal_cause> failure = failure_of([&] { get_key(); });
    ASSERT_EQ(failure, fatal_cause::multipath_conf);
    EXPECT_EQ(exit_code_for(*failure), 6);
    EXPECT_TRUE(contains(out.lines(),
                         "LOG: Failed to update multipath configuration with new key "
                         "[01:02:03:04:05:06:07:08] cannot continue: -3"))
        << out.text();
    EXPECT_EQ(access(below_file.c_str(), F_OK), -1);
}

TEST_F(HostKey, MultipathFailureInAssertionRunIsLoggedAndTheKeyReturned) {
    write_file(key_path_, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    write_file(dir_ + "/plain", "x");
    const std::string below_file = dir_ + "/plain/multipath.conf";
    file_paths.multipath_conf = below_file.c_str();
    options_.settings.assertion_run = true;
    StdoutCapture out;
    const char *text = nullptr;
    get_key(&text);
    const auto lines = out.lines();
    EXPECT_STREQ(text, "01:02:03:04:05:06:07:08");
    EXPECT_TRUE(contains(lines,
                         "LOG: Failed to update multipath configuration with new key "
                         "[01:02:03:04:05:06:07:08]: -3 (Not a directory) - continuing the check"))
        << out.text();
    EXPECT_FALSE(contains(lines, "DEBUG: Multipath conf has correct key."));
}

/// Open and read calls that fail with a chosen error.
int injected_errno = 0;
int open_failing(const char *, int) {
    errno = injected_errno;
    return -1;
}
ssize_t read_failing(int, void *, size_t) {
    errno = injected_errno;
    return -1;
}

/// What a key file looks like on disc: its type, text of a link, content of the file.
std::string describe(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return "missing";
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096] = {};
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        return "link to " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    if (S_ISDIR(st.st_mode)) {
        return "directory";
    }
    if (S_ISFIFO(st.st_mode)) {
        return "fifo";
    }
    return "file ino " + std::to_string(st.st_ino) + ": " + read_file(path);
}

TEST_F(HostKey, NewKeyOnlyForAMissingOrShortFile) {
    const std::string eight("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    const std::string real = dir_ + "/real_key";
    enum class after_t { untouched, new_key, new_key_at_target };
    const struct {
        const char *name;
        std::function<void()> setup;
        int open_errno;  // injected into the open of the key file, 0 for none
        int read_errno;  // injected into its reads
        int exit_code;
        std::string message;  // a line the run writes (after "LOG: ")
        after_t after;
        std::string key;  // the key the run uses when it is given
    } cases[] = {
        {"missing", [] {}, 0, 0, 0, "failed to open key file %s for reading - creating.",
         after_t::new_key, ""},
        {"short file", [&] { write_file(key_path_, "abc"); }, 0, 0, 0,
         "failed to open key file %s for reading - creating.", after_t::new_key, ""},
        {"empty file", [&] { write_file(key_path_, ""); }, 0, 0, 0,
         "failed to open key file %s for reading - creating.", after_t::new_key, ""},
        {"8 bytes", [&] { write_file(key_path_, eight); }, 0, 0, 0, "", after_t::untouched, eight},
        {"16 bytes", [&] { write_file(key_path_, eight + "ignored!"); }, 0, 0, 0, "",
         after_t::untouched, eight},
        {"read error", [&] { write_file(key_path_, eight); }, 0, EIO, 6,
         "failed to open key file [%s] cannot continue: Input/output error", after_t::untouched,
         ""},
        {"open refused", [&] { write_file(key_path_, eight); }, EACCES, 0, 6,
         "failed to open key file [%s] cannot continue: Permission denied", after_t::untouched, ""},
        {"open refused, no file", [] {}, EACCES, 0, 6,
         "failed to open key file [%s] cannot continue: Permission denied", after_t::untouched, ""},
        {"directory", [&] { ASSERT_EQ(mkdir(key_path_.c_str(), 0700), 0); }, 0, 0, 6,
         "failed to open key file [%s] cannot continue: Is a directory", after_t::untouched, ""},
        {"fifo", [&] { ASSERT_EQ(mkfifo(key_path_.c_str(), 0600), 0); }, 0, 0, 6,
         "failed to open key file [%s] cannot continue: Invalid argument", after_t::untouched, ""},
        {"link to an 8-byte file",
         [&] {
             write_file(real, eight);
             ASSERT_EQ(symlink("real_key", key_path_.c_str()), 0);
         },
         0, 0, 0, "", after_t::untouched, eight},
        {"link to a short file",
         [&] {
             write_file(real, "ab");
             ASSERT_EQ(symlink(real.c_str(), key_path_.c_str()), 0);
         },
         0, 0, 0, "failed to open key file %s for reading - creating.", after_t::new_key_at_target,
         ""},
        {"link to nothing", [&] { ASSERT_EQ(symlink("real_key", key_path_.c_str()), 0); }, 0, 0, 6,
         "failed to open key file [%s] cannot continue: No such file or directory",
         after_t::untouched, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(key_path_);
        std::filesystem::remove_all(real);
        c.setup();
        const std::string before = describe(key_path_);
        const std::string target_before = describe(real);
        const std::string out_path = dir_ + "/out";
        const std::string key_out = dir_ + "/key_out";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, STDOUT_FILENO);
            injected_errno = c.open_errno != 0 ? c.open_errno : c.read_errno;
            if (c.open_errno != 0) {
                key_file_io.open = open_failing;
            }
            if (c.read_errno != 0) {
                key_file_io.read = read_failing;
            }
            _exit(run_status([&] { write_file(key_out, key_bytes(get_key())); }));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        const std::string out = read_file(out_path);
        if (!c.message.empty()) {
            std::string line = c.message;
            line.replace(line.find("%s"), 2, key_path_);
            EXPECT_NE(out.find(std::string("VORL(") + std::to_string(child) + "): " + line + "\n"),
                      std::string::npos)
                << out;
        } else {
            EXPECT_EQ(out.find("creating"), std::string::npos) << out;
        }
        const std::string used = read_file(key_out);
        unlink(key_out.c_str());
        switch (c.after) {
            case after_t::untouched:
                EXPECT_EQ(describe(key_path_), before);
                EXPECT_EQ(describe(real), target_before);
                break;
            case after_t::new_key:
                ASSERT_EQ(used.size(), 8u);
                EXPECT_EQ(read_file(key_path_), used);
                EXPECT_EQ(describe(key_path_).rfind("file ", 0), 0u);
                break;
            case after_t::new_key_at_target:
                ASSERT_EQ(used.size(), 8u);
                EXPECT_EQ(describe(key_path_), before);  // still the same link
                EXPECT_EQ(read_file(real), used);
                break;
        }
        if (!c.key.empty()) {
            EXPECT_EQ(used, c.key);
        }
        if (c.exit_code != 0) {
            EXPECT_EQ(used, "");
        }
        // No temporary is left beside either file.
        EXPECT_EQ(std::system(("! ls -A '" + dir_ + "' | grep -q '\\.tmp\\.'").c_str()), 0);
        unlink(conf_path_.c_str());
        unlink(out_path.c_str());
    }
}

TEST_F(HostKey, TemporariesOfKilledCreationsGoWhenAKeyIsWritten) {
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string leftover = key_path_ + ".tmp." + std::to_string(gone);
    const std::string fresh = key_path_ + ".tmp.1";  // init's name: a live process
    for (const std::string &path : {leftover, fresh}) {
        write_file(path, "abc");
        const timespec old_times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
    }
    write_file(key_path_, std::string(8, 'k'));
    {
        StdoutCapture out;
        get_key();
    }
    EXPECT_EQ(access(leftover.c_str(), F_OK), 0) << "nothing written, nothing removed";

    key_file_reset_for_tests();
    write_file(key_path_, "k");
    {
        StdoutCapture out;
        get_key();
    }
    EXPECT_NE(access(leftover.c_str(), F_OK), 0);
    EXPECT_EQ(access(fresh.c_str(), F_OK), 0);
    EXPECT_EQ(read_file(key_path_).size(), 8u);
}

TEST_F(HostKey, FullFileSystemEndsWithSixAndLeavesNoShortKey) {
    const std::string mnt = dir_ + "/full";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const std::string key_in_full = mnt + "/.scsi_key";
    const int rc = run_in_private_namespace([&] {
        if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4k") != 0) {
            return 77;
        }
        // Fill the file system so that the key bytes cannot be written.
        const int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        const int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        file_paths.key_file = key_in_full.c_str();
        set_log_debug_level(-1);
        return run_status([&] { get_key(); });
    });
    if (rc == 77) {
        GTEST_SKIP() << "no private mount namespace available";
    }
    EXPECT_EQ(rc, 6);
    const std::string out = read_file(dir_ + "/out");
    EXPECT_NE(out.find("failed to write to key file [" + key_in_full +
                       "] cannot continue: No space left on device\n"),
              std::string::npos)
        << out;
}

TEST_F(HostKey, ConcurrentFirstRunsAgreeOnOneKey) {
    for (int round = 0; round < 10; ++round) {
        unlink(key_path_.c_str());
        unlink(conf_path_.c_str());
        if (round % 2 == 1) {
            write_file(key_path_, "sh");  // a short key is replaced just as a missing one
        }
        const std::string results = dir_ + "/results";
        unlink(results.c_str());
        std::vector<pid_t> children;
        for (int i = 0; i < 12; ++i) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                const int devnull = open("/dev/null", O_WRONLY);
                dup2(devnull, STDOUT_FILENO);
                key_file_reset_for_tests();
                const pgr3_key_t key = get_key();
                const std::string line = key_to_hex_text(key, false) + "\n";
                const int fd = open(results.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                _exit(write(fd, line.data(), line.size()) == 17 ? 0 : 1);
            }
            children.push_back(child);
        }
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        std::istringstream seen(read_file(results));
        std::set<std::string> keys;
        for (std::string line; std::getline(seen, line);) {
            keys.insert(line);
        }
        ASSERT_EQ(keys.size(), 1u) << "round " << round;
        const std::string file_key = read_file(key_path_);
        ASSERT_EQ(file_key.size(), 8u);
        pgr3_key_t key{};
        std::copy(file_key.begin(), file_key.end(), key.begin());
        EXPECT_EQ(*keys.begin(), key_to_hex_text(key, false));
        EXPECT_EQ(read_file(conf_path_), conf_with(key));
        EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "' | wc -l) -eq 3").c_str()), 0)
            << "temporary files left behind in round " << round;
    }
}

/// 0 when filling a buffer ends the run as a key file failure (status 6) and leaves the buffer
/// zeroed: no bytes made up from the time and the process id.
int no_random_bytes_check() {
    std::vector<uint8_t> buffer(8, 0xee);
    const std::optional<fatal_cause> failure =
        failure_of([&] { get_random_bytes(buffer.data(), buffer.size()); });
    if (failure != fatal_cause::host_key_file || exit_code_for(*failure) != 6) {
        return 1;
    }
    return buffer == std::vector<uint8_t>(8, 0) ? 0 : 2;
}

TEST(RandomBytes, DevicesFillTheWholeBuffer) {
    std::vector<uint8_t> a(64, 0), b(64, 0);
    get_random_bytes(a.data(), a.size());
    get_random_bytes(b.data(), b.size());
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::vector<uint8_t>(64, 0));
}

TEST(RandomBytes, WithoutARandomDeviceNoBytesAreMadeUp) {
    struct row_t {
        const char *name;
        std::function<bool()> setup;  // in the child's private namespace
    };
    const row_t rows[] = {
        {"no devices", [] { return mount("tmpfs", "/dev", "tmpfs", 0, nullptr) == 0; }},
        {"devices that end at once",
         [] {
             return mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr) == 0 &&
                    mount("/dev/null", "/dev/random", nullptr, MS_BIND, nullptr) == 0;
         }},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        const int rc = run_in_private_namespace([&] {
            StdoutCapture out;
            return row.setup() ? no_random_bytes_check() : 77;
        });
        if (rc == 77) {
            GTEST_SKIP() << "no private mount namespace available";
        }
        EXPECT_EQ(rc, 0);
    }
}

/// An open of the random devices that fails with EACCES; other paths open as usual.
int open_without_random_devices(const char *path, int flags) {
    if (std::string_view(path).rfind("/dev/", 0) == 0) {
        errno = EACCES;
        return -1;
    }
    return open(path, flags);
}

TEST_F(HostKey, NoKeyIsCreatedWithoutRandomBytes) {
    const key_file_io_t saved = key_file_io;
    key_file_io.open = open_without_random_devices;
    StdoutCapture out;
    const std::optional<fatal_cause> failure = failure_of([&] { get_key(); });
    key_file_io = saved;
    ASSERT_EQ(failure, fatal_cause::host_key_file);
    EXPECT_EQ(exit_code_for(*failure), 6);
    EXPECT_TRUE(contains(out.lines(),
                         "LOG: Cannot read random bytes for a new host key from /dev/urandom "
                         "(Permission denied) or /dev/random (Permission denied) - no key "
                         "created"))
        << out.text();
    EXPECT_FALSE(std::filesystem::exists(key_path_));
}

}  // namespace

}  // namespace vorl
