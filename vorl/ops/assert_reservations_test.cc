// The reservation assertion over the reserved-drives file, against software units: the exit
// status by the state of the listed discs, the lines it writes, the check of one disc.
#include "ops/assert_reservations.h"

#include <dlfcn.h>
#include <endian.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "../test/mpath_double/mpath_double.h"
#include "assert_fixture.h"
#include "cli/dispatcher.h"
#include "cli/run_program.h"
#include "host/registered_drives.h"
#include "host/reserved_drives.h"
#include "run_fixture.h"
#include "transport/multipath/multipath_transport.h"
#include "unknown_line.h"
#include "vocabulary/run_counts.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kTypeWERO;

// The key file is deleted before the run, so its absence at the end shows that the run did not
// create one. A missing list of reserved drives has to end with status 0 and no request to the
// disc.
TEST_F(AssertTest, NoFileIsSuccessWithoutReadingTheKey) {
    std::remove(file_paths.key_file);
    debug_level_guard debug(1);
    // EXPECT_EXIT runs its statement in a child process, so counters changed there do not reach
    // this one. What happened is read back from the lines of report(), where "unit N" is the index
    // of the disc in the list given to run_assertion.
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(0), "");
    const auto lines = report();
    EXPECT_TRUE(has_message(lines, "No reserved drives found - nothing to do."));
    EXPECT_TRUE(has_message(lines, "unit 0 requests 0"));
    // The key was never fetched: no key file made, no multipath configuration examined.
    for (const std::string &line : lines) {
        EXPECT_NE(line.rfind("Checking [", 0), 0u) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(file_paths.key_file));
}

TEST_F(AssertTest, FileOfEmptyLinesIsSuccess) {
    // The list exists here but names no disc, and has to give the same status and request count as
    // a missing list.
    write_reserved_drives({"", ""});
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(0), "");
    EXPECT_TRUE(has_message(report(), "unit 0 requests 0"));
}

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
        // Comparing with a bool checks both directions: the row with status 0 must lack the
        // conflict line and the two with status 1 must have it. In the same way holder 1 has to
        // give TAKEN without GONE, and holder -1 the reverse.
        EXPECT_EQ(has_message(lines, conflict), row.status == 1);
        // What was seen, for the watchdog's reason of the reset: the other key, or no holder.
        EXPECT_EQ(has_message(lines, "*** RESERVATION TAKEN: device [" + unit.path(me) +
                                         "] is reserved under key [" + kOtherKeyText +
                                         "], not this host's"),
                  row.holder == 1);
        EXPECT_EQ(has_message(lines, "*** RESERVATION GONE: device [" + unit.path(me) +
                                         "] has no reservation holder"),
                  row.holder == -1);
        // The holder was read (one READ RESERVATION); a disc this host holds is also asked
        // whether its path is registered (one REGISTER with both keys zero, refused).
        const bool held = row.status == 0;
        EXPECT_TRUE(has_message(lines, held ? "unit 0 requests 2" : "unit 0 requests 1"));
    }
}

// This host does hold the reservation, so status 1 comes from the failing read and not from a real
// loss. A holder that stays unknown must not pass for held.
TEST_F(AssertTest, UnreadableReservationCountsAsLostWithItsOwnLine) {
    reserve_for(self, kHostKey);
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prin(1));
    write_reserved_drives({lun.path(self)});
    write_store("assert_budget_ms=300\n");
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(1), "");
    const auto lines = report();
    const std::string path = lun.path(self);
    const auto first =
        find_unknown_line(lines,
                          "*** RESERVATION UNKNOWN: could not read reservation on device [" + path +
                              "] within 300 ms: ",
                          "SG_IO request failed: errno 5");
    // Both iterators are checked before use, since stepping past or dereferencing the end is
    // undefined. The conflict line has to follow the unknown line directly, so that the cause
    // stands right above the verdict.
    ASSERT_NE(first, lines.end()) << testing::PrintToString(lines);
    ASSERT_NE(first + 1, lines.end());
    EXPECT_EQ(*(first + 1), "*** RESERVATION CONFLICT: lost reservation on device [" + path + "]");
}

TEST_F(AssertTest, LastLineIsReportedFirst) {
    // The file lists disc A then disc B; B has lost its reservation, A still holds it.
    soft_scsi::soft_scsi_target disc_a;
    soft_scsi::soft_scsi_target disc_b;
    const int a = disc_a.add_path();
    const int b = disc_b.add_path();
    // The second path of disc B plays the other host, which registers and reserves through it.
    // This host stays registered on B without being the holder.
    const int b_other = disc_b.add_path();
    disc_a.set_registration(a, kHostKey);
    disc_a.set_reservation(a, kTypeWERO);
    disc_b.set_registration(b, kHostKey);
    disc_b.set_registration(b_other, kOtherKey);
    disc_b.set_reservation(b_other, kTypeWERO);
    // The order in this list is what the test is about: with A at index 0 and B at index 1, the
    // run has to begin at B.
    write_reserved_drives({disc_a.path(a), disc_b.path(b)});

    debug_level_guard debug(1);
    EXPECT_EXIT(run_assertion({&disc_a, &disc_b}), ::testing::ExitedWithCode(1), "");
    const auto lines = report();
    EXPECT_TRUE(has_message(
        lines, "*** RESERVATION CONFLICT: lost reservation on device [" + disc_b.path(b) + "]"));
    // The check stops at the first lost disc in list order: A is never read.
    EXPECT_FALSE(has_message(
        lines, "*** RESERVATION CONFLICT: lost reservation on device [" + disc_a.path(a) + "]"));
    // The counts show where the run stopped: A got no request, and B got one, the read of its
    // holder, with no path probe because this host does not hold it.
    EXPECT_TRUE(has_message(lines, "unit 0 requests 0"));
    EXPECT_TRUE(has_message(lines, "unit 1 requests 1"));
    EXPECT_TRUE(has_message(lines, "At end of check for lost reservations, exiting [1]"));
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
    // The lines are A, B, A, at two requests for a check of a held disc: 2 x 2 = 4 for unit 0 and
    // 1 x 2 = 2 for unit 1. The totals show that a held disc does not end the run early.
    EXPECT_EXIT(run_assertion({&disc_a, &disc_b}), ::testing::ExitedWithCode(0), "");
    const auto lines = report();
    // Each check is the holder and the path probe.
    EXPECT_TRUE(has_message(lines, "unit 0 requests 4"));
    EXPECT_TRUE(has_message(lines, "unit 1 requests 2"));
}

// The missing disc stands last in the list and is therefore checked first. The two requests that
// still reach the held disc show that the run goes on after the failed open.
TEST_F(AssertTest, DiscThatCannotBeOpenedCountsAsHeld) {
    reserve_for(self, kHostKey);
    const std::string missing = (run_dir() / "no-such-disc").string();
    write_reserved_drives({lun.path(self), missing});
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(0), "");
    const auto lines = report();
    EXPECT_TRUE(has_message(lines, "Cannot open device [" + missing + "] continuing to next"));
    EXPECT_TRUE(has_message(lines, "unit 0 requests 2"));
}

TEST_F(AssertTest, AssertionPrintsNoKeyOfItsOwn) {
    // The check runs in key-only, quiet mode: the holder's bare key is not printed.
    reserve_for(self, kHostKey);
    write_reserved_drives({lun.path(self)});
    EXPECT_EXIT(run_assertion({&lun}), ::testing::ExitedWithCode(0), "");
    for (const std::string &line : report()) {
        EXPECT_EQ(line.find("0a1b2c3d4e5f6071"), std::string::npos) << line;
    }
}

// The result of a single check is finer than the exit status of a run: 0 for held or not openable,
// 1 for no holder, 2 for another holder.
TEST_F(AssertTest, CheckOfOneDevice) {
    struct row_t {
        const char *name;
        int holder;
        bool missing;
        int result;
    };
    // The last row has the other host as holder: with a successful open it would give 2, so its 0
    // comes from the failed open.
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
        disk_device_t device = make_disk_device(row.missing ? (run_dir() / "no-such-disc").c_str()
                                                            : unit.path(me).c_str());
        // The options point at a device local to this row, so they have to be set back to dev
        // before it goes out of scope, or the pointer would dangle.
        opts.current_device = &device;
        opts.settings.pgr3_status_key_only = true;
        opts.settings.quiet = true;
        start_capture();
        EXPECT_EQ(check_device_reservation(opts.settings, device, kHostKeyText), row.result);
        const auto msgs = stop_capture();
        // The descriptor has to be closed again whatever the result, and the device left without
        // one where the open failed.
        EXPECT_EQ(device.fd.get(), -1);
        EXPECT_EQ(has_message(msgs, "Cannot open device [" + device.path + "] continuing to next"),
                  row.missing);
        opts.current_device = &dev;
    }
}

// The other host makes the reservation in all four cases, two rows by two types, and this host
// never reserves. Its registration alone decides between 0 and 1, because the registrants hold
// such a reservation together.
TEST_F(AssertTest, AllRegistrantsReservationIsHeldWhileThisHostIsRegistered) {
    struct row_t {
        const char *name;
        bool registered;
        int status;
    };
    for (const row_t &row : {row_t{"registered", true, 0}, row_t{"not registered", false, 1}}) {
        SCOPED_TRACE(row.name);
        for (uint8_t type : {soft_scsi::kTypeWEAR, soft_scsi::kTypeEAAR}) {
            soft_scsi::soft_scsi_target unit;
            const int me = unit.add_path();
            const int them = unit.add_path();
            unit.set_registration(them, kOtherKey);
            unit.set_reservation(them, type);
            if (row.registered) {
                unit.set_registration(me, kHostKey);
            }
            write_reserved_drives({unit.path(me)});
            EXPECT_EXIT(run_assertion({&unit}), ::testing::ExitedWithCode(row.status), "");
        }
    }
}

}  // namespace

}  // namespace vorl
