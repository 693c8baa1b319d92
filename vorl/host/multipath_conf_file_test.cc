// The multipath configuration file is replaced by a corrected copy only when it must change,
// keeping its attributes and links, never exposing a partial file, and leaving no copy behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "multipath_conf_fixture.h"

namespace vorl {

namespace {

// Drives the update of the configuration against real files: a test writes a starting text, runs
// process() or put_key_in_multipath_conf, then compares the status with the file's text, its stat
// data and the directory listing, where a forgotten copy would show up. Child processes supply
// what one process cannot: a pid that is no longer running, a private mount namespace, and readers
// racing writers. Children report by exit status, since a failed expectation in a child would not
// reach the parent's test result. The umask belongs to the whole process, so the tests that set it
// put it back. Giving files to foreign owners needs root.
TEST_F(MultipathConf, MissingFileIsCreatedWithTheSection) {
    // The mode of a newly created file depends on the umask, so it is pinned: under 022 a request
    // for 0666 comes out as 0644.
    const mode_t old_mask = umask(022);
    EXPECT_EQ(process(), mpconf_section_appended);
    // Restored before the first ASSERT, which would leave the test on failure and carry the
    // changed umask into later tests.
    umask(old_mask);
    EXPECT_EQ(read_file(conf_), kAppended);
    struct stat st {};
    ASSERT_EQ(stat(conf_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(MultipathConf, RightKeyLeavesTheFileAlone) {
    write_file(conf_, "defaults {\n    reservation_key 0x" + kKeyHex + "\n}\n");
    // 0600 differs from the 0644 that a newly created file gets under the usual umask, so a file
    // made anew would show in its mode as well.
    ASSERT_EQ(chmod(conf_.c_str(), 0600), 0);
    struct stat before {};
    ASSERT_EQ(stat(conf_.c_str(), &before), 0);
    EXPECT_EQ(process(), mpconf_key_present);
    struct stat after {};
    ASSERT_EQ(stat(conf_.c_str(), &after), 0);
    // Equal text would not prove that the file was left alone. A copy renamed into place brings
    // its own inode, so an unchanged number shows that no replacement took place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(dir_entries(dir_).size(), 1u);
}

TEST_F(MultipathConf, RewrittenFileKeepsModeOwnerAndGroup) {
    // The rows vary the owner alone, the group alone, both and neither, so a uid and gid that were
    // swapped or dropped cannot pass unnoticed. 0444 also covers a file that nobody has write
    // permission for.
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
    // Strict enough to spoil a mode that is only passed at creation: 0644 under 027 becomes 0640.
    // The second row therefore passes only if the mode is set explicitly on the copy.
    const mode_t old_mask = umask(027);
    for (const auto &c : cases) {
        write_file(conf_, "defaults {\n}\n");
        // Handing a file to another uid needs privilege, so this stops the test when it does not
        // run as root.
        ASSERT_EQ(chown(conf_.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(conf_.c_str(), c.mode), 0);
        EXPECT_EQ(process(), mpconf_key_inserted);
        EXPECT_EQ(read_file(conf_), "defaults {\n" + kInserted + "}\n");
        struct stat st {};
        ASSERT_EQ(stat(conf_.c_str(), &st), 0);
        // The mask drops the file type from st_mode and keeps the permission, set-id and sticky
        // bits.
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << c.mode;
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
        // The next row starts without a file, so no mode or owner is carried over from this one.
        ASSERT_EQ(unlink(conf_.c_str()), 0);
    }
    umask(old_mask);
}

/// Each link still holds its own text.
void expect_links(const std::vector<std::pair<std::string, std::string>> &links, const char *name) {
    for (const auto &[link, text] : links) {
        // readlink does not terminate its result. Zeroing the buffer and offering it one byte less
        // than its size leaves a terminator for the string built below.
        char buffer[4096] = {};
        // On a path that is no longer a link readlink gives -1, so a link overwritten by a regular
        // file fails here.
        EXPECT_EQ(readlink(link.c_str(), buffer, sizeof buffer - 1),
                  static_cast<ssize_t>(text.size()))
            << name << ": " << link;
        EXPECT_EQ(std::string(buffer), text) << name;
    }
}

TEST_F(MultipathConf, LinkedConfigurationIsReplacedWhereTheLinkPoints) {
    // etc/multipath.conf is a link (or chain) to real/mp.conf; the file there is rewritten and
    // keeps its mode, the links stay links with their own text.
    const std::string etc = dir_ + "/etc";
    const std::string real = dir_ + "/real";
    const std::string conf = etc + "/multipath.conf";
    const std::string target = real + "/mp.conf";
    // Relative link texts are resolved from the link's own directory. In the chain,
    // etc/multipath.conf leads to etc/second, that one by an absolute path to real/mp.conf.link,
    // and that one by the bare name mp.conf to real/mp.conf. Resolving the last step from etc/
    // would wrongly give etc/mp.conf.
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
        // mkdir fails on an existing directory, so each row relies on the removal at the end of
        // the row before.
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
        // Taken after the links and the target are in place, so a later difference can only come
        // from the update.
        const std::vector<std::string> before = tree(dir_);

        const mode_t old_mask = umask(022);
        // Called directly because the path to update is the link in etc/, not the fixture's conf_.
        const int32_t rc = put_key_in_multipath_conf(kKey.data(), kKey.size(), conf.c_str()).status;
        umask(old_mask);

        // An existing target holds the wrong key 0x11 and has it rewritten; behind a dangling link
        // there is no text yet, so the whole section is appended to nothing.
        EXPECT_EQ(rc, c.target_exists ? mpconf_key_rewritten : mpconf_section_appended) << c.name;
        EXPECT_EQ(read_file(target), c.target_exists
                                         ? "defaults {\n    reservation_key 0x" + kKeyHex + "\n}\n"
                                         : kAppended)
            << c.name;
        expect_links(c.links, c.name);
        struct stat st {};
        // lstat does not follow links, so a target that had itself been turned into a link would
        // fail the S_ISREG check.
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 07777, c.target_exists ? 0600u : 0644u) << c.name;
        // An existing file stays with its owner 1234, although root rewrites it; a file that did
        // not exist belongs to whoever creates it.
        EXPECT_EQ(st.st_uid, c.target_exists ? 1234u : getuid()) << c.name;
        // No copy is left in either directory.
        std::vector<std::string> expected = before;
        // Creating the file behind the dangling link adds exactly one entry, put into sorted
        // position for the comparison with the listing.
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
    // A child that has exited and been waited for yields a pid without a process. Before the
    // waitpid it would still exist as a zombie, and a probe such as kill(pid, 0) would find it.
    const pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // The name a run gives its copy: the configuration's path, ".new." and the pid of the writing
    // process.
    const std::string leftover = conf_ + ".new." + std::to_string(gone);
    write_file(leftover, "defaults {\n");
    // Sets access and modification time a minute back, so the leftover looks like that of an
    // earlier run and not like a copy being written now.
    const timespec old_times[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, leftover.c_str(), old_times, 0), 0);

    // Nothing is written while the key is right, so nothing is swept either.
    write_file(conf_, "defaults {\n    reservation_key 0x" + kKeyHex + "\n}\n");
    EXPECT_EQ(process(), mpconf_key_present);
    EXPECT_EQ(access(leftover.c_str(), F_OK), 0);

    // Now the key is missing and the file has to be written, which is when the leftover must go.
    write_file(conf_, "defaults {\n}\n");
    EXPECT_EQ(process(), mpconf_key_inserted);
    EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"multipath.conf"});
}

TEST_F(MultipathConf, LeftoverCopyOfThisPidIsReplaced) {
    write_file(conf_, "defaults {\n}\n");
    // The pid is this process's own, so the leftover has the very name that the coming copy needs.
    // It must neither block the update nor leave any of its text in the result.
    write_file(conf_ + ".new." + std::to_string(getpid()), "garbage");
    EXPECT_EQ(process(), mpconf_key_inserted);
    EXPECT_EQ(read_file(conf_), "defaults {\n" + kInserted + "}\n");
    EXPECT_EQ(dir_entries(dir_).size(), 1u);
}

TEST_F(MultipathConf, ErrorResults) {
    // A failure is reported in three ways that must agree: the step that failed, the negated error
    // number as status, and errno itself.
    const auto expect_failure = [](const multipath_conf_result_t &result,
                                   multipath_conf_failure_t failure, int err) {
        EXPECT_EQ(result.failure, failure);
        EXPECT_EQ(result.status, -err);
        EXPECT_EQ(errno, err);
    };
    // The configuration is below a plain file: it can neither be opened nor created.
    write_file(dir_ + "/plain", "x");
    const std::string below_file = dir_ + "/plain/multipath.conf";
    // Cleared so that a number left by an earlier call cannot satisfy the check.
    errno = 0;
    expect_failure(put_key_in_multipath_conf(kKey.data(), kKey.size(), below_file.c_str()),
                   multipath_conf_failure_t::cannot_open, ENOTDIR);

    // A directory opens but cannot be read.
    const std::string as_dir = dir_ + "/conf.d";
    // Opening a directory for reading succeeds and the first read fails with EISDIR, which
    // separates read_failed from cannot_open.
    ASSERT_EQ(mkdir(as_dir.c_str(), 0755), 0);
    expect_failure(put_key_in_multipath_conf(kKey.data(), kKey.size(), as_dir.c_str()),
                   multipath_conf_failure_t::read_failed, EISDIR);

    // Readable, needs a change, but no copy can be made beside it.
    const multipath_conf_result_t no_copy =
        put_key_in_multipath_conf(kKey.data(), kKey.size(), "/proc/self/comm");
    // The file holds one line without a defaults section, so a change is due, but procfs lets
    // nobody create a file there. Only the sign of the status is checked, as the exact error is
    // the kernel's choice.
    EXPECT_EQ(no_copy.failure, multipath_conf_failure_t::cannot_create_copy);
    EXPECT_LT(no_copy.status, 0);

    // A key longer than the value buffer: no error number is set.
    const std::vector<uint8_t> long_key(33, 0x11);
    write_file(conf_, "defaults {\n    reservation_key 0x11\n}\n");
    // A stale number on purpose: the later check for 0 then shows that the call clears errno and
    // does not merely leave it alone, while the status still carries -EOVERFLOW.
    errno = EBADF;
    const multipath_conf_result_t too_long =
        put_key_in_multipath_conf(long_key.data(), long_key.size(), conf_.c_str());
    EXPECT_EQ(too_long.failure, multipath_conf_failure_t::key_too_long);
    EXPECT_EQ(too_long.status, -EOVERFLOW);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(read_file(conf_), "defaults {\n    reservation_key 0x11\n}\n");
    // The plain file, conf.d and the configuration; a fourth entry would be a forgotten copy.
    EXPECT_EQ(dir_entries(dir_).size(), 3u);
}

TEST_F(MultipathConf, FailedRenameLeavesConfigurationAndNoCopy) {
    // A mount point cannot be renamed over; set one up in a private mount namespace.
    write_file(conf_, "defaults {\n}\n");
    write_file(dir_ + "/other", "other\n");
    // The mounts are made in a child, so its namespace and the bind mount vanish with it and the
    // test process keeps its own view.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The order matters: first a separate namespace, then private propagation for the whole
        // tree, and only then the bind mount. Without the middle step the mount could spread back
        // to the parent's namespace. Exit code 77 marks a system that does not permit this.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount((dir_ + "/other").c_str(), conf_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            _exit(77);
        }
        const multipath_conf_result_t result =
            put_key_in_multipath_conf(kKey.data(), kKey.size(), conf_.c_str());
        // Saved at once, because listing the directory may change errno.
        const int err = errno;
        // The configuration and "other" are the two entries that belong here.
        const bool copy_left = dir_entries(dir_).size() != 2;
        _exit(result.failure == multipath_conf_failure_t::rename_failed &&
                      result.status == -EBUSY && err == EBUSY && !copy_left &&
                      read_file(conf_) == "other\n"
                  ? 0
                  : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code means something only if the child exited by itself and was not ended by a
    // signal.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mount namespace available";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent sees the file beneath the mount, which the failed update must not have touched
    // either.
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
    // Reached in the parent only, with the child's pid, or -1 when fork failed; the caller checks
    // for that.
    return reader;
}

TEST_F(MultipathConf, ConcurrentRewritesNeverExposeAPartialFile) {
    // Many processes bring the same configuration in line while readers watch it: every
    // version a reader sees is either the original or the complete result.
    std::string original = "# many lines to make a partial copy visible\n";
    // The filler lines contain no "0x", so the search for "0x11" below finds the key's value and
    // nothing earlier.
    for (int i = 0; i < 2000; ++i) {
        original += "# filler line " + std::to_string(i) + "\n";
    }
    original += "defaults {\n    reservation_key 0x11\n}\n";
    std::string expected = original;
    expected.replace(expected.find("0x11"), 4, "0x" + kKeyHex);

    for (int round = 0; round < 20; ++round) {
        // No child is running here, because the previous round waited for its children; this plain
        // write cannot be what a reader sees half done.
        write_file(conf_, original);
        std::vector<pid_t> children;
        // Readers start before the writers, to be at work while the file is replaced.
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
                // Both results are right for a writer: one that reads the original rewrites it,
                // one that comes later finds the key in place. Several may rewrite in the same
                // round, with the same text.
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
        // Eight writers each using a copy of their own must still leave the configuration as the
        // only entry.
        EXPECT_EQ(dir_entries(dir_), std::vector<std::string>{"multipath.conf"});
    }
}

}  // namespace

}  // namespace vorl
