// The reservation assertion over the reserved-drives file, against software units.
#include "vorl_assert_reservations.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "vorl_pgr3_test_fixture.h"

namespace {

using namespace pgr3_test;
using soft_scsi::kTypeWERO;

/// Where the assertion's child writes its output and the units' request counts.
std::string g_report_path;
/// Units whose request counts the child appends to the report when it ends.
std::vector<const soft_scsi::soft_scsi_target *> g_units;

// Runs as an exit handler in the death-test child, so what it needs comes from the two globals:
// such a handler takes no arguments. Append mode places the counts after the messages already
// written to the report. The number printed is the unit's position in the list given to
// `run_assertion`.
void append_request_counts() {
    FILE *f = std::fopen(g_report_path.c_str(), "a");
    if (f == nullptr) {
        return;
    }
    for (size_t i = 0; i < g_units.size(); ++i) {
        std::fprintf(f, "unit %zu requests %zu\n", i, g_units[i]->log().size());
    }
    std::fclose(f);
}

// The assertion ends its process, so it runs in a death-test child whose memory the parent cannot
// read back. Messages and request counts therefore travel through a file: a test writes the drives
// file, wraps `run_assertion` in EXPECT_EXIT, then calls `report` in the parent.
class AssertTest : public pgr3_fixture {
  protected:
    void SetUp() override {
        pgr3_fixture::SetUp();
        g_report_path = (run_dir() / "assert_report").string();
        std::remove(g_report_path.c_str());
        g_units.clear();
    }

    /// Writes the reserved-drives file, one path per line.
    static void write_reserved_drives(const std::vector<std::string> &paths) {
        // Truncation makes each call replace the earlier list; an empty string in `paths` becomes
        // a blank line.
        std::ofstream out(vorl_paths.reserved_drives, std::ios::trunc);
        for (const std::string &p : paths) {
            out << p << '\n';
        }
    }

    /// Runs the assertion in the death-test child with its standard output in the report;
    /// the request counts of `units` are appended when the child ends.
    void run_assertion(std::vector<const soft_scsi::soft_scsi_target *> units) {
        g_units = std::move(units);
        // Text still buffered from before the redirect has to leave now, or it would be flushed
        // into the report.
        std::fflush(stdout);
        // Truncating here gives each run its own report, so a test that loops over rows does not
        // find messages of the row before.
        const int fd =
            ::open(g_report_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // 90 differs from the statuses 0 and 1 the tests expect, so a failed redirect cannot pass
        // as a result of the assertion.
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
            std::_Exit(90);
        }
        ::close(fd);
        // Has to be registered before the call, which does not return. The handler runs because
        // the process ends through a normal exit; `_Exit` would skip it.
        std::atexit(append_request_counts);
        vorl_assert_reservations(&opts);
    }

    /// The report the child left: messages (debug lines too) and request counts.
    static std::vector<std::string> report() {
        std::ifstream in(g_report_path);
        std::stringstream text;
        text << in.rdbuf();
        return messages(text.str(), true);
    }
};

// The key file is removed first, so its absence afterwards shows that the run did not create one.
TEST_F(AssertTest, NoFileIsSuccessWithoutReadingTheKey) {
    std::remove(vorl_paths.key_file);
    debug_level_guard debug(1);
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(0), "");
    const auto lines = report();
    EXPECT_TRUE(has_message(lines, "No reserved drives found - nothing to do."));
    EXPECT_TRUE(has_message(lines, "unit 0 requests 0"));
    // The key was never fetched: no key file made, no multipath configuration examined.
    for (const std::string &line : lines) {
        // `rfind` with position 0 can match at the start of the line alone, which makes this a
        // "does not begin with" test.
        EXPECT_NE(line.rfind("Checking [", 0), 0u) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(vorl_paths.key_file));
}

TEST_F(AssertTest, FileOfEmptyLinesIsSuccess) {
    write_reserved_drives({"", ""});
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(has_message(report(), "unit 0 requests 0"));
}

// A fresh unit per row keeps reservations and request counts from carrying over. Both losing rows
// end with 1: a disc with no holder is as lost as one held by the other host.
TEST_F(AssertTest, ExitStatusByDiscState) {
    struct row_t {
        const char *name;
        int holder;  // -1 none, else path: 0 this host, 1 another host
        int status;
    };
    const row_t rows[] = {
        {"held by this host", 0, 0},
        {"held by another host", 1, 1},
        {"registered, not reserved", -1, 1},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        const auto [me, them] = share_between_two_hosts(unit, row.holder);
        write_reserved_drives({unit.path(me)});
        EXPECT_EXIT(run_assertion({&unit}), ::testing::ExitedWithCode(row.status), "");
        const auto lines = report();
        const std::string conflict =
            "*** RESERVATION CONFLICT: lost reservation on device [" + unit.path(me) + "]";
        EXPECT_EQ(has_message(lines, conflict), row.status == 1);
        // Only the holder was read: one READ RESERVATION, nothing sent.
        EXPECT_TRUE(has_message(lines, "unit 0 requests 1"));
        EXPECT_TRUE(unit.prout_log().empty());
    }
}

// This host does hold the reservation; the read of it fails with EIO however often it is repeated.
// The status 1 thus comes from the failed read and not from the state of the disc.
TEST_F(AssertTest, UnreadableReservationCountsAsLost) {
    reserve_for(self, kHostKey);
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prin(1));
    write_reserved_drives({lun.path(self)});
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(1), "");
}

TEST_F(AssertTest, LastLineIsCheckedFirstAndTheFirstLossStopsTheCheck) {
    // The file lists disc A then disc B; B has lost its reservation, A still holds it.
    soft_scsi::soft_scsi_target disc_a;
    soft_scsi::soft_scsi_target disc_b;
    const int a = disc_a.add_path();
    const int b = disc_b.add_path();
    const int b_other = disc_b.add_path();
    disc_a.set_registration(a, kHostKey);
    disc_a.set_reservation(a, kTypeWERO);
    disc_b.set_registration(b, kHostKey);
    // This host stays registered on B while the other key holds the reservation, so registration
    // alone must not count as holding.
    disc_b.set_registration(b_other, kOtherKey);
    disc_b.set_reservation(b_other, kTypeWERO);
    write_reserved_drives({disc_a.path(a), disc_b.path(b)});

    debug_level_guard debug(1);
    EXPECT_EXIT(run_assertion({&disc_a, &disc_b}), ::testing::ExitedWithCode(1), "");
    const auto lines = report();
    EXPECT_TRUE(has_message(
        lines, "*** RESERVATION CONFLICT: lost reservation on device [" + disc_b.path(b) + "]"));
    // Units are numbered in the order given to `run_assertion`: 0 is disc A, 1 is disc B. No
    // request on A, the first line of the file, shows that B was read first and that its loss
    // ended the check.
    EXPECT_TRUE(has_message(lines, "unit 0 requests 0"));
    EXPECT_TRUE(has_message(lines, "unit 1 requests 1"));
    EXPECT_TRUE(has_message(lines, "At end of check for lost reservations, exiting [1]"));
    // The count covers the entries of the file, so it is 2 although one disc was read.
    EXPECT_TRUE(has_message(lines, std::string("Found 2 drives to test for reservations, checking "
                                               "against this hosts key of [") +
                                       kHostKeyText + "]"));
}

TEST_F(AssertTest, EveryDiscHeldIsSuccess) {
    soft_scsi::soft_scsi_target disc_a;
    soft_scsi::soft_scsi_target disc_b;
    const int a = disc_a.add_path();
    const int b = disc_b.add_path();
    disc_a.set_registration(a, kHostKey);
    disc_a.set_reservation(a, kTypeWERO);
    disc_b.set_registration(b, kHostKey);
    disc_b.set_reservation(b, kTypeWERO);
    // A duplicate line is checked as often as it occurs.
    write_reserved_drives({disc_a.path(a), disc_b.path(b), disc_a.path(a)});
    EXPECT_EXIT(run_assertion({&disc_a, &disc_b}), ::testing::ExitedWithCode(0), "");
    const auto lines = report();
    // Three lines give three reads: A is listed twice and gets two, B gets one.
    EXPECT_TRUE(has_message(lines, "unit 0 requests 2"));
    EXPECT_TRUE(has_message(lines, "unit 1 requests 1"));
}

TEST_F(AssertTest, DiscThatCannotBeOpenedCountsAsHeld) {
    reserve_for(self, kHostKey);
    const std::string missing = (run_dir() / "no-such-disc").string();
    // The missing disc is on the last line and so is tried first. The single request on `lun` then
    // proves that the check went on after the failed open.
    write_reserved_drives({lun.path(self), missing});
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(0), "");
    const auto lines = report();
    EXPECT_TRUE(has_message(lines, "Cannot open device [" + missing + "] continuing to next"));
    EXPECT_TRUE(has_message(lines, "unit 0 requests 1"));
}

// The debug level is not raised here, because the level-1 summary line contains this host's key.
TEST_F(AssertTest, AssertionPrintsNoKeyOfItsOwn) {
    // The check runs in key-only, quiet mode: the holder's bare key is not printed.
    reserve_for(self, kHostKey);
    write_reserved_drives({lun.path(self)});
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(0), "");
    for (const std::string &line : report()) {
        EXPECT_EQ(line.find("0a1b2c3d4e5f6071"), std::string::npos) << line;
    }
}

// `vorl_check_device_reservation` returns, so it is called in the test process itself. Its result
// separates two losses that the exit status merges: 1 for no holder, 2 for another holder. The
// last row pairs a foreign holder with a path that cannot be opened and expects 0, as the failed
// open decides first.
TEST_F(AssertTest, CheckOfOneDevice) {
    struct row_t {
        const char *name;
        int holder;
        bool missing;
        int result;
    };
    const row_t rows[] = {
        {"held by this host", 0, false, 0},
        {"held by another host", 1, false, 2},
        {"free", -1, false, 1},
        {"cannot be opened", 1, true, 0},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        const auto [me, them] = share_between_two_hosts(unit, row.holder);
        disk_device_t device = vorl_new_disk_device_node(
            &opts, row.missing ? (run_dir() / "no-such-disc").c_str() : unit.path(me).c_str());
        opts.current_device = &device;
        // Called directly, the check needs the key-only and quiet modes set by hand.
        opts.pgr3_status_key_only = B_TRUE;
        opts.quiet = B_TRUE;
        start_capture();
        EXPECT_EQ(vorl_check_device_reservation(&opts, kHostKeyText), row.result);
        const auto msgs = stop_capture();
        // The descriptor must be closed again whatever the outcome, including after a failed open.
        EXPECT_EQ(device.fd, -1);
        EXPECT_EQ(has_message(msgs, "Cannot open device [" + device.path + "] continuing to next"),
                  row.missing);
        // `device` dies at the end of this pass, so the options must not keep pointing at it.
        opts.current_device = &dev;
    }
}

}  // namespace
