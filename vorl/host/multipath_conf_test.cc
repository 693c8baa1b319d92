#include "host/multipath_conf.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"

namespace vorl {

namespace {

const std::array<uint8_t, 8> kKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const std::string kKeyHex = "0123456789abcdef";
const std::string kAppended =
    "# Section added by KVN-3\ndefaults {\n    reservation_key 0x" + kKeyHex + "\n}\n";
const std::string kInserted = "    # Value added by KVN-3\n    reservation_key 0x" + kKeyHex + "\n";

std::vector<std::string> dir_entries(const std::string &dir) {
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(d);
    return names;
}

class MultipathConf : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_.path();
        conf_ = dir_ + "/multipath.conf";
    }
    /// The changes made, or the negative errno of the failure.
    int32_t process() {
        return put_key_in_multipath_conf(kKey.data(), kKey.size(), conf_.c_str()).status;
    }

    TempDir temp_{"vorl_mpconf_"};
    std::string dir_;
    std::string conf_;
};

TEST(HexToBytes, ConvertsFromTheEnd) {
    const struct {
        const char *text;
        size_t bufflen;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0x0123456789abcdef", 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"0X0123456789ABCDEF", 8, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {"abc", 3, {0x00, 0x0a, 0xbc}},         // odd count: first byte low half only
        {"file", 4, {0x00, 0x00, 0x00, 0x0e}},  // 'l' in a low place stops it
        {"x1", 2, {0x00, 0x01}},                // 'x' in a high place: low half kept
        {"g2", 2, {0x00, 0x02}},
        {"zz12", 3, {0x00, 0x00, 0x12}},  // stops at the first non-digit
        {"123456", 2, {0x34, 0x56}},      // digits in front of 2 x bufflen ignored
        {"", 2, {0x00, 0x00}},
        {"12g", 2, {0x00, 0x00}},  // non-digit as the very last character
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> buffer(c.bufflen, 0x5a);
        hex_to_bytes(c.text, std::strlen(c.text), buffer.data(), buffer.size());
        EXPECT_EQ(buffer, c.bytes) << c.text;
    }
}

TEST(IsWord, WholeWordAtStartOnly) {
    const struct {
        const char *string;
        const char *word;
        int offset;  // -1: no match
    } cases[] = {
        {"defaults {", "defaults", 8},   {"defaults{", "defaults", 8},
        {"defaults", "defaults", 8},     {"defaults_x {", "defaults", -1},
        {"defaultsx {", "defaults", -1}, {"defaults9 {", "defaults", -1},
        {"Defaults {", "defaults", -1},  {" defaults {", "defaults", -1},
        {"default {", "defaults", -1},   {"reservation_key=1", "reservation_key", 15},
    };
    for (const auto &c : cases) {
        const char *result = after_leading_word(c.string, c.word);
        if (c.offset < 0) {
            EXPECT_EQ(result, nullptr) << c.string;
        } else {
            EXPECT_EQ(result, c.string + c.offset) << c.string;
        }
    }
}

TEST(PrintKey, PrefixDigitsSuffix) {
    char *text = nullptr;
    size_t size = 0;
    FILE *mem = open_memstream(&text, &size);
    ASSERT_EQ(write_key_hex(mem, "<", ">", kKey.data(), kKey.size()), 0);
    ASSERT_EQ(write_key_hex(mem, nullptr, nullptr, kKey.data(), 2), 0);
    std::fclose(mem);
    EXPECT_EQ(std::string(text, size), "<" + kKeyHex + ">0123");
    std::free(text);
}

TEST(PrintKey, FailedWriteGivesMinusOne) {
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(write_key_hex(full, "0x", "\n", kKey.data(), kKey.size()), -1);
    std::fclose(full);
}

TEST(LinePass, WriteFailureGivesMinusSix) {
    FILE *in = fmemopen(const_cast<char *>("blacklist {\n}\n"), 14, "r");
    FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);
    const multipath_conf_result_t result =
        put_key_in_multipath_conf_lines(kKey.data(), kKey.size(), in, full);
    EXPECT_EQ(result.failure, multipath_conf_failure_t::write_failed);
    EXPECT_EQ(result.status, -ENOSPC);
    std::fclose(in);
    std::fclose(full);
}

TEST(LinePass, ReadOnlyPassWritesNothingAndGivesTheSameResult) {
    const std::string text = "defaults {\n    reservation_key 0x11\n}\n";
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    EXPECT_EQ(put_key_in_multipath_conf_lines(kKey.data(), kKey.size(), in, nullptr).status,
              mpconf_key_rewritten);
    std::fclose(in);
}

struct ConfCase {
    const char *name;
    std::string input;
    std::string output;
    int32_t result;
};

TEST_F(MultipathConf, LinePassTable) {
    const std::string k = "0x" + kKeyHex;
    const ConfCase cases[] = {
        {"no defaults section", "blacklist {\n    devnode \"^sda\"\n}\n",
         "blacklist {\n    devnode \"^sda\"\n}\n" + kAppended, mpconf_section_appended},
        {"defaults without key", "defaults {\n    user_friendly_names yes\n}\n",
         "defaults {\n    user_friendly_names yes\n" + kInserted + "}\n", mpconf_key_inserted},
        {"key already right", "defaults {\n    reservation_key " + k + "\n}\n",
         "defaults {\n    reservation_key " + k + "\n}\n", mpconf_key_present},
        {"upper-case X and digits", "defaults {\n\treservation_key 0X0123456789ABCDEF\n}\n",
         "defaults {\n\treservation_key 0X0123456789ABCDEF\n}\n", mpconf_key_present},
        {"longer value, last 8 bytes equal",
         "defaults {\n reservation_key 0xff00" + kKeyHex + "\n}\n",
         "defaults {\n reservation_key 0xff00" + kKeyHex + "\n}\n", mpconf_key_present},
        {"short value rewritten, comment dropped",
         "defaults {\n    reservation_key   0x1234 # old key\n}\n",
         "defaults {\n    reservation_key   " + k + "\n}\n", mpconf_key_rewritten},
        {"value file", "defaults {\n    reservation_key file\n}\n",
         "defaults {\n    reservation_key " + k + "\n}\n", mpconf_key_rewritten},
        {"value glued to the word", "defaults {\n    reservation_key=0x11\n}\n",
         "defaults {\n    reservation_key " + k + "\n}\n", mpconf_key_rewritten},
        {"nested section untouched",
         "defaults {\n    sub {\n        reservation_key 0x11\n    }\n}\n",
         "defaults {\n    sub {\n        reservation_key 0x11\n    }\n" + kInserted + "}\n",
         mpconf_key_inserted},
        {"key in another section untouched", "devices {\n    reservation_key 0x11\n}\n",
         "devices {\n    reservation_key 0x11\n}\n" + kAppended, mpconf_section_appended},
        {"brace on the next line", "defaults\n{\n    reservation_key 0x11\n}\n",
         "defaults\n{\n    reservation_key 0x11\n}\n" + kAppended, mpconf_section_appended},
        {"one-line section", "defaults { }\n", "defaults { }\n" + kAppended,
         mpconf_section_appended},
        {"two defaults sections",
         "defaults {\n    a b\n}\ndefaults {\n    reservation_key 0x11\n}\n",
         "defaults {\n    a b\n" + kInserted + "}\ndefaults {\n    reservation_key " + k + "\n}\n",
         mpconf_key_inserted | mpconf_key_rewritten},
        {"key right in the first, none in the second",
         "defaults {\n    reservation_key " + k + "\n}\ndefaults {\n}\n",
         "defaults {\n    reservation_key " + k + "\n}\ndefaults {\n}\n", mpconf_key_present},
        {"braces in comments do not count",
         "# defaults {\ndefaults { # }\n    reservation_key 0x22 # }\n}\n",
         "# defaults {\ndefaults { # }\n    reservation_key " + k + "\n}\n", mpconf_key_rewritten},
        {"last line without line feed", "blacklist {\n}", "blacklist {\n}\n" + kAppended,
         mpconf_section_appended},
        {"empty file", "", kAppended, mpconf_section_appended},
        {"defaults closing at the end without line feed", "defaults {\n}",
         "defaults {\n" + kInserted + "}", mpconf_key_inserted},
    };
    for (const auto &c : cases) {
        write_file(conf_, c.input);
        EXPECT_EQ(process(), c.result) << c.name;
        EXPECT_EQ(read_file(conf_), c.output) << c.name;
        EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"multipath.conf"}) << c.name;
    }
}

TEST_F(MultipathConf, MissingFileIsCreatedWithTheSection) {
    const mode_t old_mask = umask(022);
    EXPECT_EQ(process(), mpconf_section_appended);
    umask(old_mask);
    EXPECT_EQ(read_file(conf_), kAppended);
    struct stat st {};
    ASSERT_EQ(stat(conf_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(MultipathConf, RightKeyLeavesTheFileAlone) {
    write_file(conf_, "defaults {\n    reservation_key 0x" + kKeyHex + "\n}\n");
    ASSERT_EQ(chmod(conf_.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(stat(conf_.c_str(), &before), 0);
    EXPECT_EQ(process(), mpconf_key_present);
    struct stat after {};
    ASSERT_EQ(stat(conf_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(dir_entries(dir_).size(), 1u);
}

TEST_F(MultipathConf, RewrittenFileKeepsModeOwnerAndGroup) {
    const struct {
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {0600, 0, 0},
        {0644, 1234, 5678},
        {0640, 0, 42},
        {0444, 4321, 0},
    };
    const mode_t old_mask = umask(027);
    for (const auto &c : cases) {
        write_file(conf_, "defaults {\n}\n");
        ASSERT_EQ(chown(conf_.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(conf_.c_str(), c.mode), 0);
        EXPECT_EQ(process(), mpconf_key_inserted);
        EXPECT_EQ(read_file(conf_), "defaults {\n" + kInserted + "}\n");
        struct stat st {};
        ASSERT_EQ(stat(conf_.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mode;
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        ASSERT_EQ(unlink(conf_.c_str()), 0);
    }
    umask(old_mask);
}

/// Lists every entry below `dir` (relative names, links not followed).
std::vector<std::string> tree(const std::string &dir, const std::string &prefix = "") {
    std::vector<std::string> all;
    for (const std::string &name : dir_entries(dir)) {
        const std::string relative = prefix + name;
        std::string path = dir;
        path += '/';
        path += name;
        all.push_back(relative);
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            for (const std::string &below : tree(path, relative + '/')) {
                all.push_back(below);
            }
        }
    }
    std::sort(all.begin(), all.end());
    return all;
}

TEST_F(MultipathConf, LinkedConfigurationIsReplacedWhereTheLinkPoints) {
    // etc/multipath.conf is a link (or chain) to real/mp.conf; the file there is rewritten and
    // keeps its mode, the links stay links with their own text.
    const std::string etc = dir_ + "/etc";
    const std::string real = dir_ + "/real";
    const std::string conf = etc + "/multipath.conf";
    const std::string target = real + "/mp.conf";
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> links;  // link path, link text
        bool target_exists;
    } cases[] = {
        {"absolute link", {{conf, target}}, true},
        {"relative link", {{conf, "../real/mp.conf"}}, true},
        {"chain of links",
         {{conf, "../etc/second"},
          {etc + "/second", target + ".link"},
          {target + ".link", "mp.conf"}},
         true},
        {"dangling link creates the file it names", {{conf, "../real/mp.conf"}}, false},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
        if (c.target_exists) {
            write_file(target, "defaults {\n    reservation_key 0x11\n}\n");
            ASSERT_EQ(chmod(target.c_str(), 0600), 0);
            ASSERT_EQ(chown(target.c_str(), 1234, 5678), 0);
        }
        for (const auto &[link, text] : c.links) {
            ASSERT_EQ(symlink(text.c_str(), link.c_str()), 0) << link;
        }
        const std::vector<std::string> before = tree(dir_);

        const mode_t old_mask = umask(022);
        const int32_t rc =
            put_key_in_multipath_conf(kKey.data(), kKey.size(), conf.c_str()).status;
        umask(old_mask);

        EXPECT_EQ(rc, c.target_exists ? mpconf_key_rewritten : mpconf_section_appended) << c.name;
        EXPECT_EQ(read_file(target), c.target_exists
                                         ? "defaults {\n    reservation_key 0x" + kKeyHex + "\n}\n"
                                         : kAppended)
            << c.name;
        for (const auto &[link, text] : c.links) {
            char buffer[4096] = {};
            EXPECT_EQ(readlink(link.c_str(), buffer, sizeof buffer - 1),
                      static_cast<ssize_t>(text.size()))
                << c.name << ": " << link;
            EXPECT_EQ(std::string(buffer), text) << c.name;
        }
        struct stat st {};
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.target_exists ? 0600u : 0644u) << c.name;
        EXPECT_EQ(st.st_uid, c.target_exists ? 1234u : getuid()) << c.name;
        // No copy is left in either directory.
        std::vector<std::string> expected = before;
        if (!c.target_exists) {
            expected.push_back("real/mp.conf");
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(tree(dir_), expected) << c.name;
        std::filesystem::remove_all(etc);
        std::filesystem::remove_all(real);
    }
}

TEST_F(MultipathConf, CopiesOfKilledRunsGoWhenTheFileIsWritten) {
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string leftover = conf_ + ".new." + std::to_string(gone);
    write_file(leftover, "defaults {\n");
    const timespec old_times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, leftover.c_str(), old_times, 0), 0);

    // Nothing is written while the key is right, so nothing is swept either.
    write_file(conf_, "defaults {\n    reservation_key 0x" + kKeyHex + "\n}\n");
    EXPECT_EQ(process(), mpconf_key_present);
    EXPECT_EQ(access(leftover.c_str(), F_OK), 0);

    write_file(conf_, "defaults {\n}\n");
    EXPECT_EQ(process(), mpconf_key_inserted);
    EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"multipath.conf"});
}

TEST_F(MultipathConf, LeftoverCopyOfThisPidIsReplaced) {
    write_file(conf_, "defaults {\n}\n");
    write_file(conf_ + ".new." + std::to_string(getpid()), "garbage");
    EXPECT_EQ(process(), mpconf_key_inserted);
    EXPECT_EQ(read_file(conf_), "defaults {\n" + kInserted + "}\n");
    EXPECT_EQ(dir_entries(dir_).size(), 1u);
}

TEST_F(MultipathConf, ErrorResults) {
    const auto expect_failure = [](const multipath_conf_result_t &result,
                                   multipath_conf_failure_t failure, int err) {
        EXPECT_EQ(result.failure, failure);
        EXPECT_EQ(result.status, -err);
        EXPECT_EQ(errno, err);
    };
    // The configuration is below a plain file: it can neither be opened nor created.
    write_file(dir_ + "/plain", "x");
    const std::string below_file = dir_ + "/plain/multipath.conf";
    errno = 0;
    expect_failure(put_key_in_multipath_conf(kKey.data(), kKey.size(), below_file.c_str()),
                   multipath_conf_failure_t::cannot_open, ENOTDIR);

    // A directory opens but cannot be read.
    const std::string as_dir = dir_ + "/conf.d";
    ASSERT_EQ(mkdir(as_dir.c_str(), 0755), 0);
    expect_failure(put_key_in_multipath_conf(kKey.data(), kKey.size(), as_dir.c_str()),
                   multipath_conf_failure_t::read_failed, EISDIR);

    // Readable, needs a change, but no copy can be made beside it.
    const multipath_conf_result_t no_copy =
        put_key_in_multipath_conf(kKey.data(), kKey.size(), "/proc/self/comm");
    EXPECT_EQ(no_copy.failure, multipath_conf_failure_t::cannot_create_copy);
    EXPECT_LT(no_copy.status, 0);

    // A key longer than the value buffer: no error number is set.
    const std::vector<uint8_t> long_key(33, 0x11);
    write_file(conf_, "defaults {\n    reservation_key 0x11\n}\n");
    errno = EBADF;
    const multipath_conf_result_t too_long =
        put_key_in_multipath_conf(long_key.data(), long_key.size(), conf_.c_str());
    EXPECT_EQ(too_long.failure, multipath_conf_failure_t::key_too_long);
    EXPECT_EQ(too_long.status, -EOVERFLOW);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(read_file(conf_), "defaults {\n    reservation_key 0x11\n}\n");
    EXPECT_EQ(dir_entries(dir_).size(), 3u);
}

TEST(MultipathConfFailure, NumbersOfTheFailureMessage) {
    // The caller's message shows these numbers; they are part of the program's output.
    const std::pair<multipath_conf_failure_t, int> rows[] = {
        {multipath_conf_failure_t::no_memory, -2},
        {multipath_conf_failure_t::cannot_open, -3},
        {multipath_conf_failure_t::cannot_create_copy, -4},
        {multipath_conf_failure_t::read_failed, -5},
        {multipath_conf_failure_t::write_failed, -6},
        {multipath_conf_failure_t::key_too_long, -7},
        {multipath_conf_failure_t::rename_failed, -8},
    };
    for (const auto &[failure, number] : rows) {
        EXPECT_EQ(static_cast<int>(failure), number);
    }
}

TEST_F(MultipathConf, FailedRenameLeavesConfigurationAndNoCopy) {
    // A mount point cannot be renamed over; set one up in a private mount namespace.
    write_file(conf_, "defaults {\n}\n");
    write_file(dir_ + "/other", "other\n");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount((dir_ + "/other").c_str(), conf_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            _exit(77);
        }
        const multipath_conf_result_t result =
            put_key_in_multipath_conf(kKey.data(), kKey.size(), conf_.c_str());
        const int err = errno;
        const bool copy_left = dir_entries(dir_).size() != 2;
        _exit(result.failure == multipath_conf_failure_t::rename_failed &&
                      result.status == -EBUSY && err == EBUSY && !copy_left &&
                      read_file(conf_) == "other\n"
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mount namespace available";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(conf_), "defaults {\n}\n");
}

/// Starts a process that reads `conf` 200 times and exits 1 if it ever sees a text other than
/// `original` or `expected`.
pid_t start_reader(const std::string &conf, const std::string &original,
                   const std::string &expected) {
    const pid_t reader = fork();
    if (reader == 0) {
        for (int n = 0; n < 200; ++n) {
            const std::string seen = read_file(conf);
            if (seen != original && seen != expected) {
                _exit(1);
            }
        }
        _exit(0);
    }
    return reader;
}

TEST_F(MultipathConf, ConcurrentRewritesNeverExposeAPartialFile) {
    // Many processes bring the same configuration in line while readers watch it: every
    // version a reader sees is either the original or the complete result.
    std::string original = "# many lines to make a partial copy visible\n";
    for (int i = 0; i < 2000; ++i) {
        original += "# filler line " + std::to_string(i) + "\n";
    }
    original += "defaults {\n    reservation_key 0x11\n}\n";
    std::string expected = original;
    expected.replace(expected.find("0x11"), 4, "0x" + kKeyHex);

    for (int round = 0; round < 20; ++round) {
        write_file(conf_, original);
        std::vector<pid_t> children;
        for (int i = 0; i < 3; ++i) {
            const pid_t reader = start_reader(conf_, original, expected);
            ASSERT_GE(reader, 0);
            children.push_back(reader);
        }
        for (int i = 0; i < 8; ++i) {
            const pid_t writer = fork();
            ASSERT_GE(writer, 0);
            if (writer == 0) {
                const int32_t rc = process();
                _exit(rc == mpconf_key_rewritten || rc == mpconf_key_present ? 0 : 1);
            }
            children.push_back(writer);
        }
        for (pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        EXPECT_EQ(read_file(conf_), expected);
        EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"multipath.conf"});
    }
}

}  // namespace

}  // namespace vorl
