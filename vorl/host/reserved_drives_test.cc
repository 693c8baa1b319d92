/*
 * Merges recorded drive changes into a list file in a temporary directory, then compares the
 * file's exact bytes, the captured log lines and the presence of the lock file. The fixture points
 * the global file_paths at that directory, so the code under test runs unchanged. Most cases
 * record operations first and then call merge_locked on the same change list, because the order of
 * recording decides the result. Merges that must fail go through merge_ending_the_run, which turns
 * the thrown fatal_error into a value. Cases that need a private mount or real contention fork,
 * and report back through exit statuses and files. The last two tests call the lookup and merge
 * functions directly, without the fixture.
 */
#include "host/reserved_drives.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/run.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "vocabulary/fatal.h"
#include "vocabulary/log.h"
#include "vocabulary/paths.h"

namespace vorl {

namespace {

// Any failure of access reads as absent, not just a missing name.
bool exists(const std::string &path) {
    return access(path.c_str(), F_OK) == 0;
}

/// Sets the modification time of `path` to `age` seconds ago, counted on the clock the merge
/// reads (time(2), which may lag the precise clock by a tick: a precise "11 s ago" could read
/// as 10 there, not yet stale).
void age_file(const std::string &path, int age) {
    // Whole seconds with no nanoseconds make the age a plain subtraction: at time 1000 an age of
    // 11 gives 989. StaleLockIsRemoved compares the age in the log line, so a fraction here could
    // shift it.
    timespec times[2];
    times[0].tv_sec = time(nullptr) - age;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    // A failed ASSERT returns from this helper alone; the calling test goes on.
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// One recorded change. The path is a borrowed pointer, so it has to outlive the call of record,
// which string literals do.
struct op {
    const char *path;
    drive_op_t drive_op;
};

// Fixture that gives a test its own list, lock and run state. The paths and the debug level are
// process-wide, so TearDown must put both back, or the next test in the same process would inherit
// them.
class ReservedDrives : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = temp_.path();
        file_ = dir_ + "/.reserved_drives";
        // The lock sits beside the list because a merge publishes by renaming one over the other,
        // and a rename cannot cross file systems.
        lock_ = dir_ + "/.reserved_drives.new";
        saved_ = file_paths;
        // file_paths keeps bare pointers into file_ and lock_. Neither string may be changed or
        // moved while a test runs, or the pointers would dangle.
        file_paths.reserved_drives = file_.c_str();
        file_paths.reserved_drives_lock = lock_.c_str();
    }
    void TearDown() override {
        // Takes back as many steps as debug_on counted: two calls give -2 here, none gives 0.
        set_log_debug_level(-debug_raised_);
        // Runs before the fixture's strings are destroyed. It also drops pointers to strings local
        // to a test body, such as below_file, which are gone by now.
        file_paths = saved_;
    }

    // Counts its calls so that TearDown can undo them; a test that raised the level directly would
    // leave it raised.
    void debug_on() {
        set_log_debug_level(1);
        ++debug_raised_;
    }

    /// Records the operations as the dispatcher does, one current device after the other.
    void record(const std::vector<op> &ops) {
        // The order of ops matters: the newest entry of a drive decides the merge, so the last
        // operation given for a path wins.
        for (const op &o : ops) {
            options_.state.reserved_changes.mark(o.path, o.drive_op);
        }
    }

    /// A merge that must end the run: what it threw and the lines it logged.
    struct ended_run_t {
        // Stays empty when the merge returned normally, so comparing it with a cause also fails
        // for a merge that should have thrown and did not.
        std::optional<fatal_cause> failure;
        std::vector<std::string> lines;
        // Matches a whole line, prefix included, and ignores what else was logged.
        bool logged(const std::string &line) const {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        }
    };
    // By the time the handler runs, unwinding has destroyed the merge's lock object. Callers can
    // therefore check at once whether the lock file is gone.
    ended_run_t merge_ending_the_run() {
        ended_run_t ended;
        StdoutCapture out;
        try {
            options_.state.reserved_changes.merge_locked(options_.settings.quiet);
        } catch (const fatal_error &fatal) {
            ended.failure = fatal.failure();
        }
        ended.lines = out.lines();
        return ended;
    }

    run_t options_;
    file_paths_t saved_;
    TempDir temp_{"vorl_resdrv_"};
    std::string dir_, file_, lock_;
    int debug_raised_ = 0;
};

// The old file holds an empty line, which a merge would have dropped. Finding the bytes unchanged
// shows that the file was not rewritten at all.
TEST_F(ReservedDrives, NothingRecordedTouchesNothing) {
    write_file(file_, "/dev/sda\n\n");
    debug_on();
    StdoutCapture out;
    options_.state.reserved_changes.merge_locked(options_.settings.quiet);
    EXPECT_EQ(out.lines(),
              std::vector<std::string>{
                  "DEBUG: I don't think the reserved drives list needs to be updated"});
    EXPECT_EQ(read_file(file_), "/dev/sda\n\n");
    EXPECT_FALSE(exists(lock_));
}

// Expected texts list the surviving old lines in reverse file order, then the new discs, newest
// first. In the first row sda, sdb load as sdb, sda, and recording sdc, sdd adds sdd, sdc. A
// release marks just the first loaded node of its path, so of two equal lines one survives the
// first merge.
TEST_F(ReservedDrives, MergeTable) {
    const struct {
        const char *name;
        const char *old_file;  // null: no file
        std::vector<op> ops;
        // How often the same recorded changes are merged. A release stays in the change list after
        // a merge, so with 2 it takes out the second of two equal lines and leaves an empty file.
        int merges;
        std::string expected;
    } cases[] = {
        {"reserve order",
         "/dev/sda\n/dev/sdb\n",
         {{"/dev/sdc", op_reserved}, {"/dev/sdd", op_reserved}},
         1,
         "/dev/sdb\n/dev/sda\n/dev/sdd\n/dev/sdc\n"},
        {"no file yet", nullptr, {{"/dev/sda", op_reserved}}, 1, "/dev/sda\n"},
        // Paths are case-sensitive: names differing only in letter case are two discs.
        {"release drops only its exact name",
         "/dev/mapper/dataA\n",
         {{"/dev/mapper/dataa", op_released}},
         1,
         "/dev/mapper/dataA\n"},
        {"reserve of a name listed in another case adds it",
         "/dev/mapper/dataa\n",
         {{"/dev/mapper/dataA", op_reserved}},
         1,
         "/dev/mapper/dataa\n/dev/mapper/dataA\n"},
        {"exact duplicates written once",
         "/dev/sdb\n/dev/sdb\n",
         {{"/dev/sdx", op_released}},
         1,
         "/dev/sdb\n"},
        {"case variants both kept",
         "/dev/sdb\n/dev/SDB\n",
         {{"/dev/sdx", op_released}},
         1,
         "/dev/SDB\n/dev/sdb\n"},
        {"one release drops one of two lines",
         "/dev/sdb\n/dev/sdb\n",
         {{"/dev/sdb", op_released}},
         1,
         "/dev/sdb\n"},
        {"a second merge drops the other",
         "/dev/sdb\n/dev/sdb\n",
         {{"/dev/sdb", op_released}},
         2,
         ""},
        {"release drops its own line, not one in another case",
         "/dev/sdb\n/dev/sda\n/dev/SDB\n",
         {{"/dev/sdb", op_released}},
         1,
         "/dev/SDB\n/dev/sda\n"},
        {"empty lines disappear",
         "\n/dev/sda\n\n\n/dev/sdb\n\n",
         {{"/dev/sdc", op_reserved}},
         1,
         "/dev/sdb\n/dev/sda\n/dev/sdc\n"},
        {"trailing blank is another disc",
         "/dev/sdb \n",
         {{"/dev/sdb", op_reserved}},
         1,
         "/dev/sdb \n/dev/sdb\n"},
        {"carriage return kept", "/dev/sda\r\n", {{"/dev/sda", op_released}}, 1, "/dev/sda\r\n"},
        {"last line without line feed",
         "/dev/sda\n/dev/sdb",
         {{"/dev/sdc", op_reserved}},
         1,
         "/dev/sdb\n/dev/sda\n/dev/sdc\n"},
        {"release of an unknown disc writes nothing",
         "/dev/sda\n",
         {{"/dev/sdz", op_released}},
         1,
         "/dev/sda\n"},
        {"reserve then release in one run",
         "/dev/sda\n",
         {{"/dev/sdb", op_reserved}, {"/dev/sda", op_released}},
         1,
         "/dev/sdb\n"},
        {"reserve then release of a listed disc removes it",
         "/dev/sda\n/dev/sdb\n",
         {{"/dev/sdb", op_reserved}, {"/dev/sdb", op_released}},
         1,
         "/dev/sda\n"},
        {"release then reserve of a listed disc keeps it",
         "/dev/sda\n/dev/sdb\n",
         {{"/dev/sdb", op_released}, {"/dev/sdb", op_reserved}},
         1,
         "/dev/sdb\n/dev/sda\n"},
        {"reserve then release of a new disc lists nothing",
         "/dev/sda\n",
         {{"/dev/sdb", op_reserved}, {"/dev/sdb", op_released}},
         1,
         "/dev/sda\n"},
        {"release of another case leaves a new disc listed",
         "/dev/sda\n",
         {{"/dev/sdb", op_reserved}, {"/dev/SDB", op_released}},
         1,
         "/dev/sda\n/dev/sdb\n"},
        {"release then reserve of a new disc lists it",
         "/dev/sda\n",
         {{"/dev/sdb", op_released}, {"/dev/sdb", op_reserved}},
         1,
         "/dev/sda\n/dev/sdb\n"},
        {"the last of reserve, release, reserve decides",
         "/dev/sda\n/dev/sdb\n",
         {{"/dev/sdb", op_reserved}, {"/dev/sdb", op_released}, {"/dev/sdb", op_reserved}},
         1,
         "/dev/sdb\n/dev/sda\n"},
        {"the last of release, reserve, release decides",
         "/dev/sda\n/dev/sdb\n",
         {{"/dev/sdb", op_released}, {"/dev/sdb", op_reserved}, {"/dev/sdb", op_released}},
         1,
         "/dev/sda\n"},
        {"new discs differing in case are both listed",
         nullptr,
         {{"/dev/sdb", op_reserved}, {"/dev/SDB", op_reserved}},
         1,
         "/dev/SDB\n/dev/sdb\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a row with no old file would start from the previous row's result. The
        // failure when there is nothing to remove does not matter.
        unlink(file_.c_str());
        if (c.old_file != nullptr) {
            write_file(file_, c.old_file);
        }
        // The rows share one change list, so earlier operations would otherwise decide later rows.
        options_.state.reserved_changes.clear();
        record(c.ops);
        for (int i = 0; i < c.merges; ++i) {
            options_.state.reserved_changes.merge_locked(options_.settings.quiet);
        }
        EXPECT_EQ(read_file(file_), c.expected);
        EXPECT_FALSE(exists(lock_));
    }
}

// A change is compared with the newest entry of its own drive, not with the front of the list.
// Four operations give three entries: the second release of /dev/sda repeats the newest state and
// is dropped, while the older reserve stays at the back.
TEST_F(ReservedDrives, InMemoryListKeepsOneEntryPerState) {
    debug_on();
    StdoutCapture out;
    // The same state twice in a row is one entry; a name in another letter case is another
    // disc.
    record({{"/dev/sda", op_reserved},
            {"/dev/SDA", op_reserved},
            {"/dev/sda", op_released},
            {"/dev/sda", op_released}});
    const drive_list_t &entries = options_.state.reserved_changes.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].drive, "/dev/sda");
    EXPECT_EQ(entries[0].drive_op, op_released);
    EXPECT_EQ(entries[1].drive, "/dev/SDA");
    EXPECT_EQ(entries[1].drive_op, op_reserved);
    EXPECT_EQ(entries[2].drive, "/dev/sda");
    EXPECT_EQ(entries[2].drive_op, op_reserved);
    const auto lines = out.lines();
    EXPECT_EQ(lines.at(1), "DEBUG: Adding drive [/dev/SDA] to internal reserved drives list");
    EXPECT_EQ(lines.at(2), "DEBUG: Removing drive [/dev/sda] from internal reserved drives list");

    // Comparing addresses shows that find_entry returns the node in the list and not a copy, and
    // that of the two /dev/sda entries it picks the newest.
    EXPECT_EQ(find_entry(entries, "/dev/SDA"), &entries[1]);
    EXPECT_EQ(find_entry(entries, "/dev/sda"), &entries[0]);
    EXPECT_EQ(find_entry(entries, "/DEV/SDA"), nullptr);
    EXPECT_EQ(find_entry(entries, "/dev/sdb"), nullptr);
}

// The list starts as released, then reserved, for the same drive. The older entry is reserved
// already, so the change of entry 0 is what shows that the newest one was updated. A name in
// another case must change nothing.
TEST_F(ReservedDrives, StatusUpdateChangesTheNewestEntry) {
    record({{"/dev/sda", op_reserved}, {"/dev/sda", op_released}});
    debug_on();
    StdoutCapture out;
    options_.state.reserved_changes.mark_kept("/dev/SDA");
    EXPECT_EQ(options_.state.reserved_changes.entries()[0].drive_op, op_released);
    options_.state.reserved_changes.mark_kept("/dev/sda");
    EXPECT_EQ(options_.state.reserved_changes.entries()[0].drive_op, op_reserved);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{
                               "DEBUG: Unable to locate drive [/dev/SDA], no changes made.",
                               "DEBUG: Located drive [/dev/sda], updating status to reserved."}));
}

TEST_F(ReservedDrives, LoadCountsNonEmptyLinesInReverseOrder) {
    debug_on();
    drive_list_t list;
    {
        StdoutCapture out;
        // A missing file is an ordinary start, not an error: the count is 0 and the list stays
        // empty.
        EXPECT_EQ(load_reserved_drives_from_disk(list), 0);
        EXPECT_EQ(out.lines(), std::vector<std::string>{"DEBUG: Reserved drives file [" + file_ +
                                                        "] does not exist - will create."});
    }
    write_file(file_, "/dev/a\n\n/dev/b\n/dev/a");
    StdoutCapture out;
    // The empty line is skipped, the last line counts although it has no line feed, and the
    // repeated /dev/a is kept, which gives 3. Duplicates are dropped by the merge, not by the
    // load.
    EXPECT_EQ(load_reserved_drives_from_disk(list), 3);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].drive, "/dev/a");
    EXPECT_EQ(list[1].drive, "/dev/b");
    EXPECT_EQ(list[2].drive, "/dev/a");
    EXPECT_TRUE(std::all_of(list.begin(), list.end(),
                            [](const drive_list_entry_t &e) { return e.drive_op == op_reserved; }));
    EXPECT_EQ(out.lines(), std::vector<std::string>{"DEBUG: Loaded 3 drives from [" + file_ + "]"});
    write_file(file_, "/dev/a\n");
    // A load adds to the front of the list it is given and does not empty it first.
    list.clear();
    StdoutCapture one;
    EXPECT_EQ(load_reserved_drives_from_disk(list), 1);
    EXPECT_EQ(one.lines(), std::vector<std::string>{"DEBUG: Loaded 1 drive from [" + file_ + "]"});
}

// A path below a plain file makes open fail with ENOTDIR instead of ENOENT, so the load takes the
// open_failed branch and not the missing one. Unlike permission bits, this also works when the
// tests run as root.
TEST_F(ReservedDrives, LoadOfAnUnreadableFileYieldsNothing) {
    write_file(dir_ + "/plain", "x");
    const std::string below_file = dir_ + "/plain/.reserved_drives";
    file_paths.reserved_drives = below_file.c_str();
    drive_list_t list;
    StdoutCapture out;
    // This load reports the failure and returns 0, where load_reserved_drives_for_check would
    // throw.
    EXPECT_EQ(load_reserved_drives_from_disk(list), 0);
    EXPECT_EQ(out.lines(),
              std::vector<std::string>{"LOG: Open failed for reserved drives [" + below_file +
                                       "] - attempting update anyway: Not a directory"});
}

TEST_F(ReservedDrives, DebugLevelListsTheNewFile) {
    write_file(file_, "/dev/sda\n");
    record({{"/dev/sdb", op_reserved}});
    debug_on();
    StdoutCapture out;
    options_.state.reserved_changes.merge_locked(options_.settings.quiet);
    const auto lines = out.lines();
    // The listing comes after the merge's own debug lines, so the last four lines are its header,
    // two entries and footer.
    const std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"LOG: Contents of " + file_ + ":",
                                              "LOG: ENTRY[1]: /dev/sda", "LOG: ENTRY[2]: /dev/sdb",
                                              "LOG: End of contents of " + file_ + ":"}));
    // Checks presence alone; the position among the other debug lines is left open.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "DEBUG: Adding previous [/dev/sda] to [" + lock_ + "]"),
              lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "DEBUG: Adding new [/dev/sdb] to [" + lock_ + "]"),
        lines.end());
}

// Counterpart of the test above: at level 0 a successful merge prints nothing but still writes the
// file.
TEST_F(ReservedDrives, DebugLevelZeroListsNothing) {
    record({{"/dev/sdb", op_reserved}});
    StdoutCapture out;
    options_.state.reserved_changes.merge_locked(options_.settings.quiet);
    EXPECT_TRUE(out.lines().empty());
    EXPECT_EQ(read_file(file_), "/dev/sdb\n");
}

TEST_F(ReservedDrives, StaleLockIsRemoved) {
    write_file(file_, "/dev/sda\n");
    write_file(lock_, "partial");
    // One second past the ten-second limit in reserved_drives.cc, so the lock counts as stale.
    age_file(lock_, 11);
    record({{"/dev/sdb", op_reserved}});
    StdoutCapture out;
    options_.state.reserved_changes.merge_locked(options_.settings.quiet);
    EXPECT_EQ(out.lines(), std::vector<std::string>{"LOG: Unlinked stale reserved drives file [" +
                                                    lock_ + "] - age was 11 seconds"});
    // The leftover text "partial" must not reach the list: the merge builds its text from the old
    // file and the change list, not from the abandoned lock.
    EXPECT_EQ(read_file(file_), "/dev/sda\n/dev/sdb\n");
    EXPECT_FALSE(exists(lock_));
}

// Quiet suppresses the message and not the removal: the stale lock still goes and the merge goes
// through.
TEST_F(ReservedDrives, StaleLockIsRemovedQuietly) {
    write_file(lock_, "partial");
    age_file(lock_, 60);
    options_.settings.quiet = true;
    record({{"/dev/sdb", op_reserved}});
    StdoutCapture out;
    options_.state.reserved_changes.merge_locked(options_.settings.quiet);
    EXPECT_TRUE(out.lines().empty());
    EXPECT_EQ(read_file(file_), "/dev/sdb\n");
}

TEST_F(ReservedDrives, FreshLockEndsWithTwoAfterFourSeconds) {
    write_file(file_, "/dev/sda\n");
    write_file(lock_, "");
    // Well inside the ten seconds a live lock is honoured, so that a slow start of the merge
    // cannot make it stale.
    age_file(lock_, 5);
    // Staleness is checked once, before the wait begins, so the lock growing from five to nine
    // seconds old during the wait does not get it removed.
    record({{"/dev/sdb", op_reserved}});
    const auto start = std::chrono::steady_clock::now();
    const ended_run_t ended = merge_ending_the_run();
    // An ASSERT and not an EXPECT, because the next line dereferences the optional.
    ASSERT_EQ(ended.failure, fatal_cause::reserved_drives_lock);
    EXPECT_EQ(exit_code_for(*ended.failure), 2);
    EXPECT_TRUE(ended.logged("LOG: Open failed for reserved drives lock [" + lock_ +
                             "] - cannot update reserved drives: 17:File exists"));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound sits a little under the four seconds of kLockWait; the upper one is wide to
    // leave room for a slow machine.
    EXPECT_GE(waited, std::chrono::milliseconds(3900));
    EXPECT_LT(waited, std::chrono::seconds(60));
    EXPECT_TRUE(exists(lock_));  // someone else's lock stays
    EXPECT_EQ(read_file(file_), "/dev/sda\n");
}

// Covers both ways an existing path can fail a merge: it opens but is not a regular file, or it
// cannot be opened. Either must end the run, since writing this run's entries alone would lose
// those of earlier runs.
TEST_F(ReservedDrives, UnreadableFileIsNeverReplaced) {
    // A directory in place of the file opens but cannot be read.
    ASSERT_EQ(mkdir(file_.c_str(), 0755), 0);
    record({{"/dev/sdb", op_reserved}});
    const ended_run_t unreadable = merge_ending_the_run();
    ASSERT_EQ(unreadable.failure, fatal_cause::reserved_drives_file);
    EXPECT_EQ(exit_code_for(*unreadable.failure), 2);
    EXPECT_TRUE(unreadable.logged("LOG: Read failed for reserved drives [" + file_ +
                                  "] - cannot update reserved drives: Is a directory"));
    // The merge takes the lock before it loads the list, so its absence here shows that the
    // failure path removed it.
    EXPECT_FALSE(exists(lock_));
    struct stat st {};
    ASSERT_EQ(stat(file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    write_file(dir_ + "/plain", "x");
    const std::string below_file = dir_ + "/plain/.reserved_drives";
    file_paths.reserved_drives = below_file.c_str();
    // The change recorded above is still pending: a merge replaces the in-memory list after
    // publishing, and the first one did not get that far.
    const ended_run_t unopenable = merge_ending_the_run();
    ASSERT_EQ(unopenable.failure, fatal_cause::reserved_drives_file);
    EXPECT_EQ(exit_code_for(*unopenable.failure), 2);
    EXPECT_TRUE(unopenable.logged("LOG: Open failed for reserved drives [" + below_file +
                                  "] - cannot update reserved drives: Not a directory"));
    EXPECT_FALSE(exists(lock_));
}

// Needs a full file system, which the child makes for itself from a one-page tmpfs. The parent
// cannot see that mount, so the child leaves its output and findings in dir_, outside it.
TEST_F(ReservedDrives, FailedWriteLeavesTheOldFile) {
    const std::string mnt = dir_ + "/full";
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    const std::string file = mnt + "/.reserved_drives";
    const std::string lock = mnt + "/.reserved_drives.new";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Making the mounts private first keeps the tmpfs from spreading to the parent's
        // namespace. Status 77 tells the parent that the setup was refused, which becomes a skip
        // and not a failure.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=4k") != 0) {
            _exit(77);
        }
        // Written before the filler, while there is still a page free for it.
        write_file(file, "/dev/sda\n");
        const int fd = open((mnt + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        // Writes until the file system refuses more. The merge can still create its empty lock
        // file afterwards, and fails when it writes the list into it.
        while (write(fd, block.data(), block.size()) > 0) {
        }
        close(fd);
        file_paths.reserved_drives = file.c_str();
        file_paths.reserved_drives_lock = lock.c_str();
        const int out = open((dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, STDOUT_FILENO);
        // Checked once the run has ended: the lock is gone and the old list is intact.
        record({{"/dev/sdb", op_reserved}});
        int status = 0;
        try {
            options_.state.reserved_changes.merge_locked(options_.settings.quiet);
        } catch (const fatal_error &fatal) {
            // Exit status 2 needs both the right cause and the right exit code; 3 means another
            // failure, and 0 means that the merge did not throw.
            status = exit_code_for(fatal.failure()) == 2 &&
                             fatal.failure() == fatal_cause::reserved_drives_file
                         ? 2
                         : 3;
        }
        // _exit does not flush stdio buffers, so without this the message could be missing from
        // the file the parent reads.
        fflush(stdout);
        // Runs after the handler, when the lock object is already destroyed. The old list's own
        // line feed separates the two parts: "/dev/sda\n" and then "no lock".
        write_file(dir_ + "/state", read_file(file) + (exists(lock) ? "lock left" : "no lock"));
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no private mount namespace available";
    }
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // The comparison with false requires the message to be present; the full output is shown when
    // it is not.
    EXPECT_EQ(read_file(dir_ + "/out")
                      .find("Write failed for reserved drives lock [" + lock +
                            "] - cannot update reserved drives: No space left "
                            "on device\n") == std::string::npos,
              false)
        << read_file(dir_ + "/out");
    EXPECT_EQ(read_file(dir_ + "/state"), "/dev/sda\nno lock");
}

/// Runs `count` processes at once, each recording its own disc(s) and merging.
void run_concurrent_merges(run_t &options, int count, drive_op_t drive_op) {
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            // The child works on its own copy of the change list, so clearing it leaves the
            // parent's as it was.
            options.state.reserved_changes.clear();
            const std::string disc = "/dev/disk" + std::to_string(i);
            options.state.reserved_changes.mark(disc.c_str(), drive_op);
            options.state.reserved_changes.merge_locked(options.settings.quiet);
            _exit(0);
        }
        children.push_back(child);
    }
    // Waiting starts after all children are forked. Waiting inside the first loop would run the
    // merges one by one, with no contention for the lock.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

TEST_F(ReservedDrives, ConcurrentMergesLoseNoEntry) {
    constexpr int kWriters = 16;
    write_file(file_, "/dev/keep\n");
    run_concurrent_merges(options_, kWriters, op_reserved);
    std::istringstream lines(read_file(file_));
    // The order of the lines depends on which process got the lock when, so counts are compared
    // and not the text. A multiset also reveals a line written twice, which a set would hide.
    std::multiset<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        seen.insert(line);
    }
    // Sixteen discs and the line that was there before: 17.
    EXPECT_EQ(seen.size(), kWriters + 1u);
    EXPECT_EQ(seen.count("/dev/keep"), 1u);
    for (int i = 0; i < kWriters; ++i) {
        EXPECT_EQ(seen.count("/dev/disk" + std::to_string(i)), 1u) << i;
    }

    // Each child now releases the disc of its own number. One line is left, so the whole text can
    // be compared.
    run_concurrent_merges(options_, kWriters, op_released);
    EXPECT_EQ(read_file(file_), "/dev/keep\n");
    EXPECT_FALSE(exists(lock_));
}

// The hash and the equality must agree with find_entry, or a set of names would answer differently
// from a scan of the list. The pairs "[" with "{" and \xc4 with \xe4 differ in the same single bit
// as upper and lower case letters, so folding by that bit would wrongly join them.
TEST(DriveNames, SetMatchesNamesAsFindEntryDoes) {
    // Byte for byte: the kernel's names are case-sensitive.
    const struct {
        const char *a;
        const char *b;
        bool same;
    } cases[] = {
        {"/dev/sda", "/dev/sda", true},
        {"/dev/sda", "/DEV/SDA", false},
        {"/dev/mapper/dataA", "/dev/mapper/dataa", false},
        {"/dev/sda", "/dev/sdb", false},
        {"/dev/sda", "/dev/sda1", false},
        {"/dev/sd[", "/dev/sd{", false},
        {"/dev/\xc4", "/dev/\xe4", false},
        {"", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        drive_list_t list;
        list.push_back({c.a, op_reserved});
        const bool found = find_entry(list, c.b) != nullptr;
        EXPECT_EQ(found, c.same);
        EXPECT_EQ(drive_name_equal{}(c.a, c.b), found);
        if (found) {
            // Equal names must hash alike. Different names may collide, so nothing is required of
            // their hashes.
            EXPECT_EQ(drive_name_hash{}(c.a), drive_name_hash{}(c.b));
        }
    }
}

TEST(MergeLists, IndexedMergeKeepsTheOrderOfTheThreePasses) {
    // On-disc list in reverse file order, as loaded; in-memory list newest first.
    // /dev/C is another disc than /dev/c: the release of /dev/c leaves it.
    drive_list_t on_disc = {{"/dev/d", op_reserved}, {"/dev/C", op_reserved},
                            {"/dev/c", op_reserved}, {"/dev/b", op_reserved},
                            {"/dev/a", op_reserved}, {"/dev/d", op_reserved}};
    // Holds one entry for each decision of the first pass: a new disc, a release of a listed one,
    // a reserve already in the file, another new disc, and an older repeat of the first.
    drive_list_t in_memory = {{"/dev/x", op_reserved},
                              {"/dev/c", op_released},
                              {"/dev/b", op_reserved},
                              {"/dev/y", op_reserved},
                              {"/dev/x", op_reserved}};
    const std::string text = merge_reserved_drives_lists(in_memory, on_disc, "lock");
    // The second pass drops the released /dev/c and the repeated /dev/d, leaving d, C, b, a. The
    // third adds x and y; the older x was marked handled and is not written again.
    EXPECT_EQ(text, "/dev/d\n/dev/C\n/dev/b\n/dev/a\n/dev/x\n/dev/y\n");
    // The reserve already in the file is marked handled in the in-memory list.
    EXPECT_EQ(in_memory[2].drive_op, op_released);
    // A new disc keeps its reserved state through the merge, unlike the reserve that was already
    // listed.
    EXPECT_EQ(in_memory[0].drive_op, op_reserved);
}

}  // namespace

}  // namespace vorl
