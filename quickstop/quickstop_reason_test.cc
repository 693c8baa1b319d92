// Tests of the reason of a reset: what the check saw, the kernel's record, and finding it again
// in pstore.
#include "quickstop_reason.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace quickstop {
namespace {

using std::chrono::milliseconds;

// Builds a status by hand, so the rows below need no real child process. `code` holds the exit
// status for `exited` and the signal number for `signalled`.
child_status_t ended(child_end_t end, int code) {
    child_status_t status;
    status.end = end;
    status.code = code;
    return status;
}

TEST(CheckReason, SaysWhatTheCheckSaw) {
    // Put before the check's lines in the rows but absent from every expected reason, so the rows
    // also prove that the stamp and the "*** " after it are cut from each line, not just from the
    // first.
    const std::string stamp = "[Fri Dec 18 06:40:01] VORL(4242): ";
    const struct {
        const char *name;
        child_status_t status;
        std::string output;
        std::string reason;
    } rows[] = {
        {"lost to another key", ended(child_end_t::exited, 1),
         stamp +
             "*** RESERVATION TAKEN: device [/dev/sdb] is reserved under key "
             "[b0:b1:b2:b3:b4:b5:b6:b7], not this host's\n" +
             stamp + "*** RESERVATION CONFLICT: lost reservation on device [/dev/sdb]\n",
         "check /opt/vorl -a exited with status 1: RESERVATION TAKEN: device [/dev/sdb] is "
         "reserved under key [b0:b1:b2:b3:b4:b5:b6:b7], not this host's: RESERVATION CONFLICT: "
         "lost reservation on device [/dev/sdb]"},
        {"no holder", ended(child_end_t::exited, 1),
         stamp + "*** RESERVATION GONE: device [/dev/sdc] has no reservation holder\n",
         "check /opt/vorl -a exited with status 1: RESERVATION GONE: device [/dev/sdc] has no "
         "reservation holder"},
        {"no answer within the budget", ended(child_end_t::exited, 1),
         stamp + "*** RESERVATION UNKNOWN: could not read reservation on device [/dev/sdd] "
                 "within 10000 ms: no answer (command still running)\n",
         "check /opt/vorl -a exited with status 1: RESERVATION UNKNOWN: could not read "
         "reservation on device [/dev/sdd] within 10000 ms: no answer (command still running)"},
        {"fatal end with its last line", ended(child_end_t::exited, 6),
         stamp + "something\n" + stamp + "failed to open key file [/k] cannot continue: EIO\n\n",
         "check /opt/vorl -a exited with status 6: failed to open key file [/k] cannot continue: "
         "EIO"},
        {"killed by a signal", ended(child_end_t::signalled, 11), "",
         "check /opt/vorl -a was killed by signal 11 (Segmentation fault)"},
        {"hung", ended(child_end_t::timed_out, 0), "",
         "check /opt/vorl -a gave no answer within its limit of 15000 ms (hung) and was killed"},
    };
    // Every row passes the same limit of 15000 ms, but only the `timed_out` row expects it in the
    // text; the 10000 ms of the unanswered disc comes from the check's own line.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(check_reason("/opt/vorl", row.status, row.output, milliseconds(15000)),
                  row.reason);
    }
}

TEST(CheckReason, IsBoundedAndOneLine) {
    std::string output;
    // Each line still has at least 35 bytes once its "*** " is cut, so a hundred of them make over
    // 3500 bytes, well past the 800 of `reason_limit`. The "\r\n" endings test that carriage
    // returns go as well as line feeds.
    for (int i = 0; i < 100; ++i) {
        output += "*** RESERVATION GONE: device [/dev/sd" + std::to_string(i) + "]\r\n";
    }
    const std::string reason =
        check_reason("/opt/vorl", ended(child_end_t::exited, 1), output, milliseconds(15000));
    // The three dots count towards the limit: 797 bytes of reason and "..." make exactly 800.
    EXPECT_EQ(reason.size(), reason_limit);
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(reason.substr(reason.size() - 3), "...");
}

TEST(KernelLogRecord, ACriticalLineTheQuietConsoleShows) {
    EXPECT_EQ(kernel_log_record("check x failed"),
              "<2>quickstop: RESET: check x failed; resetting this node now\n");
}

class PstoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // `mkdtemp` writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal. Each test gets a directory of its own.
        char tmpl[] = "/tmp/quickstop_pstore_test.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The two layouts to be searched: records directly in the directory, and records one level
        // below it.
        std::filesystem::create_directories(dir_ + "/pstore");
        std::filesystem::create_directories(dir_ + "/archive/1702880000");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    /// Writes a record with the modification time `when`.
    void record(const std::string &path, const std::string &text, time_t when) {
        // The stream is a temporary, closed at the end of this statement. The text must be on file
        // before `utimes` runs, since a later write would put the current time back in place of
        // `when`.
        std::ofstream(dir_ + "/" + path) << text;
        const timeval times[2] = {{when, 0}, {when, 0}};
        ::utimes((dir_ + "/" + path).c_str(), times);
    }
    // The newest record is once in the first directory and once in the second, so a search that
    // just took the first or last directory would fail.
    std::vector<std::string> dirs() { return {dir_ + "/pstore", dir_ + "/archive"}; }

    std::string dir_;
};

TEST_F(PstoreTest, FindsTheNewestRecordedReason) {
    // Directories that exist but hold no records give no result.
    EXPECT_FALSE(last_recorded_reset(dirs()));
    EXPECT_EQ(recorded_reset_text(std::nullopt),
              "no reason of an earlier reset was found in pstore");
    record("archive/1702880000/dmesg-ramoops-0",
           "<6>[ 1.0] boot\n<2>[ 9.1] quickstop: RESET: old reason; resetting this node now\n",
           1000);
    // Two reason lines in one record: the later one is expected, although another line follows it.
    // The result starts at the marker, so the "[ 7.3] " before it is dropped.
    record("pstore/console-ramoops-0",
           "[ 5.0] x\n[ 7.2] quickstop: RESET: first; resetting this node now\n"
           "[ 7.3] quickstop: RESET: newer; resetting this node now\n[ 7.4] sysrq: Resetting\n",
           2000);
    // Not a kernel log record, however new.
    record("pstore/pmsg-ramoops-0", "quickstop: RESET: not this one\n", 3000);
    std::optional<recorded_reset_t> found = last_recorded_reset(dirs());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->file, dir_ + "/pstore/console-ramoops-0");
    EXPECT_EQ(found->line, "quickstop: RESET: newer; resetting this node now");
    EXPECT_NE(recorded_reset_text(found).find("console-ramoops-0, " /* the time follows */),
              std::string::npos);
    // Records without the line leave the choice alone; the archive's newest record wins.
    record("pstore/dmesg-ramoops-1", "[ 1.0] nothing to see\n", 4000);
    // Here the marker opens the line, with no priority or time before it. At 5000 the record beats
    // the one at 2000 that won before, and the one at 4000 has no reason line to offer.
    record("archive/1702880000/dmesg-ramoops-2", "quickstop: RESET: newest\n", 5000);
    found = last_recorded_reset(dirs());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->line, "quickstop: RESET: newest");
}

}  // namespace
}  // namespace quickstop
