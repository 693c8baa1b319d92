// The host key is read from its file, created only when the file is missing or short, and a
// file that cannot be read ends the run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "host_key_fixture.h"

namespace vorl {

namespace {

TEST_F(HostKey, MissingFileIsCreatedWithEightBytesAndMode) {
    // Fixes the mask so that the mode does not depend on the caller's: the temporary is created
    // with 0660, and 0660 without the bits of 027 is 0640.
    const mode_t old_mask = umask(027);
    StdoutCapture out;
    const char *text = nullptr;
    const pgr3_key_t key = get_key(&text);
    // Restored before the first check, since a failing ASSERT leaves the test at once and would
    // pass the changed mask on to later tests.
    umask(old_mask);
    const auto lines = out.lines();

    // The key handed out must be the one on disc; otherwise the next process would read a
    // different key for the same host.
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

// With quiet set, report_creating sends its text through the debug macro and not as an ordinary
// log line; it still comes before any other output.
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
    // Three bytes are fewer than the eight of a key, so read_key_file reports a short file and a
    // new key is made.
    write_file(key_path_, "abc");
    ASSERT_EQ(chmod(key_path_.c_str(), 0600), 0);
    StdoutCapture out;
    const pgr3_key_t key = get_key();
    EXPECT_EQ(out.lines().at(0),
              "LOG: failed to open key file " + key_path_ + " for reading - creating.");
    EXPECT_EQ(read_file(key_path_), key_bytes(key));
    struct stat st {};
    ASSERT_EQ(stat(key_path_.c_str(), &st), 0);
    // The new file arrives by rename and has its own mode, so 0600 survives only because
    // write_temp_key copies the old permission bits onto the temporary.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Only the first eight bytes count; what follows them is neither an error nor a reason to rewrite
// the file.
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
    // A replacement through a temporary and a rename would give another inode even with the same
    // content, so an equal number proves that the file was not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(contains(
        out.lines(), "LOG: failed to open key file " + key_path_ + " for reading - creating."));
}

// The key file counts as missing, because opening it gives ENOENT and there is no link.
// establish_key then cannot open the parent directory, so it reports the creation first and the
// failure after it.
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
    // The search starts at the creation line, which checks the order of the two messages. If that
    // line is absent the range is empty and the check fails as well.
    EXPECT_NE(std::find(creating, lines.end(),
                        "LOG: failed to open key file [" + missing +
                            "] cannot continue: No such file or directory"),
              lines.end())
        << out.text();
}

// Kept at namespace scope because the hooks in key_file_io are plain function pointers and cannot
// carry state of their own.
int injected_errno = 0;
// Fails as the system call does, with -1 and errno set; the reading code takes its error from
// errno.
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
    // lstat looks at the link itself, so a link that points nowhere is described as a link and not
    // as missing.
    if (lstat(path.c_str(), &st) != 0) {
        return "missing";
    }
    if (S_ISLNK(st.st_mode)) {
        // readlink adds no terminator, so the string is built from the returned length; a failure
        // gives an empty target.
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
    // The inode number makes a replaced file differ from the old one even when both hold the same
    // bytes.
    return "file ino " + std::to_string(st.st_ino) + ": " + read_file(path);
}

// What a case leaves behind: the same description as before, a regular file with the new key under
// the key name, or an unchanged link whose target now holds the new key.
enum class after_t { untouched, new_key, new_key_at_target };

/// One state of the key file, what the run does with it and what it leaves.
struct key_file_case_t {
    const char *name;
    std::function<void()> setup;
    int open_errno;  // injected into the open of the key file, 0 for none
    int read_errno;  // injected into its reads
    int exit_code;
    // "%s" stands for the key path and is filled in by expect_message. Empty means that the output
    // must not mention a creation.
    std::string message;  // a line the run writes (after "LOG: ")
    after_t after;
    // Empty for a random new key, which cannot be known beforehand, and for runs that end without
    // a key.
    std::string key;  // the key the run uses when it is given
};

/// Reads the host key in a child with the case's injected errors, its output in `out_path` and
/// the key it used in `key_out`; the child's pid, its exit status in `*status`.
pid_t read_key_in_child(const key_file_case_t &c, const std::string &out_path,
                        const std::string &key_out, const std::function<pgr3_key_t()> &get_key,
                        int *status) {
    // The key is cached per process, so each case needs a process of its own. The parent must not
    // fetch the key beforehand: the child would inherit the filled cache and never look at the
    // file. The replaced hooks also stay confined to the child.
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Sends the child's messages to a file that the parent reads once the child has ended.
        dup2(out, STDOUT_FILENO);
        // One variable serves both hooks. If a case set both errors the open error would win,
        // which fits, as the open fails before any read.
        injected_errno = c.open_errno != 0 ? c.open_errno : c.read_errno;
        if (c.open_errno != 0) {
            key_file_io.open = open_failing;
        }
        if (c.read_errno != 0) {
            // The random devices are read through the same hook, but a case with a read error ends
            // at the key file, before a new key is drawn.
            key_file_io.read = read_failing;
        }
        // The key is written only after get_key has returned, so a run that ends with a fatal
        // error leaves no key_out. _exit stops the child here without running the exit handlers
        // and destructors it shares with the parent's test program.
        _exit(run_status([&] { write_file(key_out, key_bytes(get_key())); }));
    }
    if (child > 0) {
        // The parent may compare files only after the child has finished with them.
        waitpid(child, status, 0);
    }
    return child;
}

/// The case's line in the child's output, or no creation line when the case names none.
void expect_message(const key_file_case_t &c, pid_t child, const std::string &key_path,
                    const std::string &out) {
    if (c.message.empty()) {
        EXPECT_EQ(out.find("creating"), std::string::npos) << out;
        return;
    }
    std::string line = c.message;
    // Only the first "%s" is replaced, so a message may name the path once and must contain it.
    line.replace(line.find("%s"), 2, key_path);
    // Each log line starts with the pid of the process that wrote it, hence the child's pid; the
    // closing line feed makes sure the whole message is compared.
    EXPECT_NE(out.find(std::string("VORL(") + std::to_string(child) + "): " + line + "\n"),
              std::string::npos)
        << out;
}

/// The key file and the file its link points to after the run, against their state before.
void expect_files_after(const key_file_case_t &c, const std::string &used,
                        const std::string &key_path, const std::string &real,
                        const std::string &before, const std::string &target_before) {
    switch (c.after) {
        case after_t::untouched:
            EXPECT_EQ(describe(key_path), before);
            EXPECT_EQ(describe(real), target_before);
            break;
        case after_t::new_key:
            ASSERT_EQ(used.size(), 8u);
            EXPECT_EQ(read_file(key_path), used);
            // Reading alone would follow a link; the description shows that the key name itself is
            // a regular file.
            EXPECT_EQ(describe(key_path).rfind("file ", 0), 0u);
            break;
        case after_t::new_key_at_target:
            ASSERT_EQ(used.size(), 8u);
            EXPECT_EQ(describe(key_path), before);  // still the same link
            EXPECT_EQ(read_file(real), used);
            break;
    }
    if (!c.key.empty()) {
        EXPECT_EQ(used, c.key);
    }
    // A failed run must not have handed out a key.
    if (c.exit_code != 0) {
        EXPECT_EQ(used, "");
    }
}

/// The states of the key file: missing, short, readable, unreadable, and links to them.
std::vector<key_file_case_t> key_file_cases(const std::string &key_path, const std::string &real,
                                            const std::string &eight) {
    // Each row gives name, setup, open error, read error, exit code, message, outcome and key. A
    // refused open ends the run whether or not the file exists, since only ENOENT can mean
    // missing. The fifo does not block the run because the key file is opened with O_NONBLOCK; its
    // type is then rejected as EINVAL. The link to nothing also gives ENOENT, but lstat finds the
    // link, so no key is created.
    return {
        {"missing", [] {}, 0, 0, 0, "failed to open key file %s for reading - creating.",
         after_t::new_key, ""},
        {"short file", [=] { write_file(key_path, "abc"); }, 0, 0, 0,
         "failed to open key file %s for reading - creating.", after_t::new_key, ""},
        {"empty file", [=] { write_file(key_path, ""); }, 0, 0, 0,
         "failed to open key file %s for reading - creating.", after_t::new_key, ""},
        {"8 bytes", [=] { write_file(key_path, eight); }, 0, 0, 0, "", after_t::untouched, eight},
        {"16 bytes", [=] { write_file(key_path, eight + "ignored!"); }, 0, 0, 0, "",
         after_t::untouched, eight},
        {"read error", [=] { write_file(key_path, eight); }, 0, EIO, 6,
         "failed to open key file [%s] cannot continue: Input/output error", after_t::untouched,
         ""},
        {"open refused", [=] { write_file(key_path, eight); }, EACCES, 0, 6,
         "failed to open key file [%s] cannot continue: Permission denied", after_t::untouched, ""},
        {"open refused, no file", [] {}, EACCES, 0, 6,
         "failed to open key file [%s] cannot continue: Permission denied", after_t::untouched, ""},
        {"directory", [=] { ASSERT_EQ(mkdir(key_path.c_str(), 0700), 0); }, 0, 0, 6,
         "failed to open key file [%s] cannot continue: Is a directory", after_t::untouched, ""},
        {"fifo", [=] { ASSERT_EQ(mkfifo(key_path.c_str(), 0600), 0); }, 0, 0, 6,
         "failed to open key file [%s] cannot continue: Invalid argument", after_t::untouched, ""},
        {"link to an 8-byte file",
         [=] {
             // The link text is relative and resolves against the directory of the link, which is
             // where real lies.
             write_file(real, eight);
             ASSERT_EQ(symlink("real_key", key_path.c_str()), 0);
         },
         0, 0, 0, "", after_t::untouched, eight},
        {"link to a short file",
         [=] {
             // The new key must land in the file behind the link, because open_key_target follows
             // the chain for a short file.
             write_file(real, "ab");
             ASSERT_EQ(symlink(real.c_str(), key_path.c_str()), 0);
         },
         0, 0, 0, "failed to open key file %s for reading - creating.", after_t::new_key_at_target,
         ""},
        {"link to nothing", [=] { ASSERT_EQ(symlink("real_key", key_path.c_str()), 0); }, 0, 0, 6,
         "failed to open key file [%s] cannot continue: No such file or directory",
         after_t::untouched, ""},
    };
}

TEST_F(HostKey, NewKeyOnlyForAMissingOrShortFile) {
    const std::string eight("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    const std::string real = dir_ + "/real_key";
    const std::vector<key_file_case_t> cases = key_file_cases(key_path_, real, eight);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have left a file, directory, fifo or link here. remove_all handles
        // each of them and removes a link without following it, so the target needs its own call.
        std::filesystem::remove_all(key_path_);
        std::filesystem::remove_all(real);
        c.setup();
        // Taken after the setup and before the run, so that any change comes from the child.
        const std::string before = describe(key_path_);
        const std::string target_before = describe(real);
        const std::string out_path = dir_ + "/out";
        const std::string key_out = dir_ + "/key_out";
        int status = 0;
        const pid_t child = read_key_in_child(
            c, out_path, key_out, [this] { return get_key(); }, &status);
        ASSERT_GT(child, 0);
        // The exit status is meaningful only when the child ended by itself and not by a signal.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
        expect_message(c, child, key_path_, read_file(out_path));
        const std::string used = read_file(key_out);
        // Otherwise a later case that fails to get a key would find this one and appear to have
        // used it.
        unlink(key_out.c_str());
        expect_files_after(c, used, key_path_, real, before, target_before);
        // No temporary is left beside either file.
        EXPECT_EQ(std::system(("! ls -A '" + dir_ + "' | grep -q '\\.tmp\\.'").c_str()), 0);
        // The run also creates the multipath configuration; without this the next case would start
        // with the previous key in it.
        unlink(conf_path_.c_str());
        unlink(out_path.c_str());
    }
}

}  // namespace

}  // namespace vorl
