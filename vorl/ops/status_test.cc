// The status report, the holder check and the reservation state, on the software unit.
#include "ops/status.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "run_fixture.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kInquiry;
using soft_scsi::kTypeEA;
using soft_scsi::kTypeWERO;

// Runs the status report and the holder check against a software SCSI unit and compares the
// captured output and the returned state with what each disc state calls for. The fixture's
// `opts`, `lun` and `dev` are shared by the helpers and the tests. Tests with several disc states
// build a new unit per row, make its device current, open it, run the call between start and stop
// of a capture, then close the device and make `dev` current again. Planned replies and failures
// are set on the unit before the call under test.
class StatusTest : public open_disc_fixture {
  protected:
    /// The status command on `device` (a path of another unit) as the dispatcher runs it: the
    /// disc current and open (the caller closes it), the report in `msgs`.
    void report_status(disk_device_t &device, std::vector<std::string> *msgs) {
        // Still points at the caller's `device` on return, so the caller has to set it back to
        // `dev` before that object goes out of scope.
        opts.current_device = &device;
        // A fatal assertion leaves only this helper, not the test, which is why callers wrap the
        // call in ASSERT_NO_FATAL_FAILURE. It also needs a void function, hence the out parameter
        // for the lines.
        ASSERT_TRUE(vorl::open_device(*opts.current_device));
        start_capture();
        EXPECT_TRUE(pgr3_status(opts.settings, device));
        *msgs = stop_capture();
    }

    /// The report's head: device line, driver version and identity, host key.
    std::vector<std::string> head() const {
        // Twelve lines, with the identity at indexes 5 to 7. The product is padded to 16
        // characters and followed by one more blank: "PGR3 TARGET" has 11, so 5 + 1 = 6 blanks
        // trail it. The revision line also ends in an extra blank, the vendor line does not.
        return {"Status for " + lun.path(self) + " [PGR3 device - not multipath]",
                "",
                "SG driver version: 30527",
                "",
                "Disk info:",
                "    Vendor   SOFTSCSI",
                "    Product  PGR3 TARGET      ",
                "    Revision 0001 ",
                "",
                "Host key:",
                std::string("    [") + kHostKeyText + "]",
                ""};
    }

    static std::vector<std::string> join(std::vector<std::string> a,
                                         const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
};

TEST_F(StatusTest, ReportOfEachDiscState) {
    // Only this host's key carries the suffix in the key list; a key of another host is printed
    // bare.
    const std::string mine = std::string("    [") + kHostKeyText + "] - this hosts key";
    const std::string theirs = std::string("    [") + kOtherKeyText + "]";
    struct row_t {
        const char *name;
        int holder;  // -1 none, else path
        bool self_registered;
        bool other_registered;
        std::vector<std::string> tail;
    };
    // The expected generation follows from the registrations a row sets up: 2 with both keys, 1
    // with only the other host's. Placing the reservation does not raise it.
    const row_t rows[] = {
        {"no keys", -1, false, false, {"NO keys registered on disk.", "", "Disk is NOT reserved"}},
        {"keys, no reservation",
         -1,
         true,
         true,
         {"Keys registered on disk:", mine, theirs, "", "Disk is NOT reserved"}},
        {"reserved by this host",
         0,
         true,
         true,
         {"Keys registered on disk:", mine, theirs, "",
          std::string("Disk is reserved by key [") + kHostKeyText + "] - this host",
          "    Generation: 2", "    Scope:      Full logic unit",
          "    Type:       Write Exclusive - Registrants Only [WERO]"}},
        {"reserved by another host",
         1,
         false,
         true,
         {"Keys registered on disk:", theirs, "",
          std::string("Disk is reserved by key [") + kOtherKeyText + "] - NOT this host",
          "    Generation: 1", "    Scope:      Full logic unit",
          "    Type:       Write Exclusive - Registrants Only [WERO]"}},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        // A new unit per row starts with no keys, no reservation and an empty command log, so the
        // generations above do not depend on the row order.
        soft_scsi::soft_scsi_target unit;
        const int me = unit.add_path();
        const int them = unit.add_path();
        if (row.self_registered) {
            unit.set_registration(me, kHostKey);
        }
        if (row.other_registered) {
            unit.set_registration(them, kOtherKey);
        }
        if (row.holder >= 0) {
            unit.set_reservation(row.holder == 0 ? me : them, kTypeWERO);
        }
        disk_device_t device = make_disk_device(unit.path(me).c_str());
        std::vector<std::string> msgs;
        ASSERT_NO_FATAL_FAILURE(report_status(device, &msgs));
        std::vector<std::string> expected = head();
        // `head()` names the fixture's own unit, while this row reports on a path of the local
        // one, so the first line is replaced.
        expected[0] = "Status for " + unit.path(me) + " [PGR3 device - not multipath]";
        // The whole report is compared, so an extra, missing or reordered line fails as well as a
        // wrong one.
        EXPECT_EQ(msgs, join(expected, row.tail));
        // The report only reads.
        EXPECT_TRUE(unit.prout_log().empty());
        close_device(*opts.current_device);
        // `device` dies at the end of this iteration; without this the options would keep a
        // dangling pointer.
        opts.current_device = &dev;
    }
}

TEST_F(StatusTest, ReportOfAnAllRegistrantsReservation) {
    // The device reports key 0 for an all-registrants holder: the report says whether this
    // host, as a registrant, holds it.
    struct row_t {
        const char *name;
        bool self_registered;
        std::string holder_line;
        reservation_state_t state;
    };
    const row_t rows[] = {
        {"this host registered", true,
         "Disk is reserved by all registrants - this host is registered",
         reservation_state_t::mine},
        {"this host not registered", false,
         "Disk is reserved by all registrants - this host is NOT registered",
         reservation_state_t::other},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        const int me = unit.add_path();
        const int them = unit.add_path();
        // The other host is registered and the reservation placed in both rows, so the disc is
        // reserved either way. Registering this host afterwards is the only difference, and it
        // alone turns `other` into `mine`.
        unit.set_registration(them, kOtherKey);
        unit.set_reservation(them, soft_scsi::kTypeEAAR);
        if (row.self_registered) {
            unit.set_registration(me, kHostKey);
        }
        disk_device_t device = make_disk_device(unit.path(me).c_str());
        std::vector<std::string> msgs;
        ASSERT_NO_FATAL_FAILURE(report_status(device, &msgs));
        // Guards the iterator arithmetic below: `end() - 4` on a shorter report would be
        // undefined.
        ASSERT_GE(msgs.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(msgs.end() - 4, msgs.end()),
                  (std::vector<std::string>{
                      row.holder_line, "    Generation: " + std::to_string(unit.generation()),
                      "    Scope:      Full logic unit",
                      "    Type:       Exclusive Access - All Registrants [EAAR]"}));
        // The report, the holder check and the state query have to agree on the same disc. The
        // device is still open from `report_status`, so both calls can read it.
        EXPECT_EQ(pgr3_status_check_reservation(opts.settings, device, kHostKeyText, 0), row.state);
        EXPECT_EQ(reservation_state(opts.settings, device), row.state);
        close_device(*opts.current_device);
        opts.current_device = &dev;
    }
}

TEST_F(StatusTest, ReportSaysWhenTheReservationCannotBeRead) {
    reserve_for(self, kHostKey);
    // Service action 1 is READ RESERVATION, so the key list is still answered. The busy status
    // never ends, and the small budget below keeps the repeated attempts short.
    lun.reply_status(soft_scsi::kBusy, soft_scsi::kForever, soft_scsi::match_prin(1));
    opts.settings.transient_budget_ms = 20;
    start_capture();
    // An unreadable reservation is only reported; unlike a failed identity or key read, it does
    // not make the result false.
    EXPECT_TRUE(pgr3_status(opts.settings, dev));
    const auto msgs = stop_capture();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.back(), "Disk reservation could not be read - Busy");
}

TEST_F(StatusTest, ReportNamesTheReservationsTypeAndGeneration) {
    reserve_for(other, kOtherKey, kTypeEA);
    // 258 is 0x0102, so it needs two bytes of the generation field. Code that used only the lowest
    // byte would print 2, and one that swapped the two would print 513.
    lun.set_generation(258);
    start_capture();
    EXPECT_TRUE(pgr3_status(opts.settings, dev));
    const auto msgs = stop_capture();
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(msgs.end() - 3, msgs.end()),
              (std::vector<std::string>{"    Generation: 258", "    Scope:      Full logic unit",
                                        "    Type:       Exclusive Access [EA]"}));
}

TEST_F(StatusTest, DriverVersionUnavailable) {
    lun.set_sg_version(std::nullopt);
    start_capture();
    EXPECT_TRUE(pgr3_status(opts.settings, dev));
    const auto msgs = stop_capture();
    ASSERT_GE(msgs.size(), 3u);
    // This line comes at index 1 and the identity follows directly at index 2. With a version
    // available the same heading stands at index 4, after two blank lines and the version.
    EXPECT_EQ(msgs[1], "SG driver version unavailable (other calls may fail)!");
    EXPECT_EQ(msgs[2], "Disk info:");
}

TEST_F(StatusTest, InquiryFailureIsAnIoErrorButTheReportGoesOn) {
    reserve_for(self, kHostKey);
    // Only INQUIRY fails, and it keeps failing; the key and reservation reads are still answered,
    // which lets the rest of the report be checked.
    lun.fail_request(EIO, soft_scsi::kForever, {-1, kInquiry, -1});
    start_capture();
    EXPECT_FALSE(pgr3_status(opts.settings, dev));
    const auto msgs = stop_capture();
    // The request itself failed with EIO, so there is a status of -1 but no SCSI status from the
    // device, shown as 0.
    EXPECT_TRUE(has_message(msgs, "SCSI INQUIRY failed, status = -1, scsi_status = 0"));
    EXPECT_FALSE(has_message(msgs, "Disk info:"));
    EXPECT_TRUE(has_message(msgs, std::string("    [") + kHostKeyText + "] - this hosts key"));
    EXPECT_TRUE(has_message(
        msgs, std::string("Disk is reserved by key [") + kHostKeyText + "] - this host"));
}

TEST_F(StatusTest, IdentityFieldsKeepBlanksAndStopAtAZeroByte) {
    struct row_t {
        std::string vendor, product, revision;
        std::string vendor_line, product_line, revision_line;
    };
    // The second row gives explicit lengths because a plain literal would end at its first zero
    // byte. "AB\0DEFGH" fills the 8 vendor bytes, yet only "AB" may be printed; an all-zero
    // revision leaves just the trailing blank.
    const row_t rows[] = {
        {"ACME", "DISK", "1",  // blank-padded by the unit
         "    Vendor   ACME    ", "    Product  DISK             ", "    Revision 1    "},
        {std::string("AB\0DEFGH", 8), std::string("P\0", 2), std::string("\0\0\0\0", 4),
         "    Vendor   AB", "    Product  P ", "    Revision  "},
    };
    for (const row_t &row : rows) {
        lun.set_inquiry(row.vendor, row.product, row.revision);
        start_capture();
        // The result is not checked here, only the identity lines are.
        pgr3_status(opts.settings, dev);
        const auto msgs = stop_capture();
        ASSERT_GE(msgs.size(), 8u);
        EXPECT_EQ(msgs[5], row.vendor_line);
        EXPECT_EQ(msgs[6], row.product_line);
        EXPECT_EQ(msgs[7], row.revision_line);
    }
}

TEST_F(StatusTest, FailedKeyReadIsAnIoError) {
    lun.set_registration(self, kHostKey);
    // Just one key read fails, so this also shows that the report does not read again after EIO: a
    // second read would succeed and list the key.
    lun.fail_request(EIO, 1, soft_scsi::match_prin(0));
    start_capture();
    EXPECT_FALSE(pgr3_status(opts.settings, dev));
    const auto msgs = stop_capture();
    // The report goes on to the reservation after the failed key read. This host is registered but
    // holds nothing, hence the last line.
    const std::vector<std::string> tail = {"SCSI get current keylist failed, status = -1", "",
                                           "Disk is NOT reserved"};
    ASSERT_GE(msgs.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(msgs.end() - 3, msgs.end()), tail);
}

TEST_F(StatusTest, KeyOnlyModeWritesTheBareHolderKey) {
    struct row_t {
        const char *name;
        int holder;  // -1 none, else path
        bool quiet;
        std::string output;
    };
    // The key is written as 16 lowercase hex digits and a newline, without brackets or indent. A
    // free disc gives no output at all, and quiet suppresses even the key of a held one.
    const row_t rows[] = {
        {"held by this host", 0, false, "0a1b2c3d4e5f6071\n"},
        {"held by another host", 1, false, "b0b1b2b3b4b5b6b7\n"},
        {"free", -1, false, ""},
        {"quiet", 0, true, ""},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        const auto [me, them] = share_between_two_hosts(unit, row.holder);
        // An INQUIRY would fail; key-only mode sends none.
        unit.fail_request(EIO, soft_scsi::kForever, {-1, kInquiry, -1});
        disk_device_t device = make_disk_device(unit.path(me).c_str());
        opts.current_device = &device;
        opts.settings.pgr3_status_key_only = true;
        // The settings belong to the fixture and outlive the row, so quiet is written each time,
        // not only when it is true.
        opts.settings.quiet = row.quiet;
        ASSERT_TRUE(vorl::open_device(*opts.current_device));
        start_capture();
        EXPECT_TRUE(pgr3_status(opts.settings, device));
        // Raw standard output is compared, not split lines, so the newline after the key counts
        // too.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), row.output);
        EXPECT_TRUE(unit.requests(kInquiry).empty());
        close_device(*opts.current_device);
        opts.current_device = &dev;
    }
}

TEST_F(StatusTest, HolderCheckAndStateByDiscState) {
    struct row_t {
        const char *name;
        int holder;  // -1 none, else path
        bool fail_read;
        reservation_state_t state;
        const char *state_line;
    };
    const row_t rows[] = {
        {"held by this host", 0, false, reservation_state_t::mine,
         "Disk is reserved by this node."},
        {"held by another host", 1, false, reservation_state_t::other,
         "Disk is reserved by another node."},
        {"free", -1, false, reservation_state_t::not_reserved, "Disk is not reserved."},
        {"unreadable", 0, true, reservation_state_t::not_reserved, "Disk is not reserved."},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        const auto [me, them] = share_between_two_hosts(unit, row.holder);
        if (row.fail_read) {
            // Two failures, one for each of the two calls below, as each reads the reservation
            // once. The disc is really held in this row, yet both must answer `not_reserved`.
            unit.fail_request(EIO, 2, soft_scsi::match_prin(1));
        }
        disk_device_t device = make_disk_device(unit.path(me).c_str());
        opts.current_device = &device;
        opts.settings.pgr3_status_key_only = true;
        opts.settings.quiet = true;
        ASSERT_TRUE(vorl::open_device(*opts.current_device));
        start_capture();
        EXPECT_EQ(pgr3_status_check_reservation(opts.settings, device, kHostKeyText, 0), row.state);
        const reservation_state_t state = reservation_state(opts.settings, device);
        EXPECT_EQ(state, row.state);
        // Neither writes anything of its own here.
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        start_capture();
        // It takes only the state and no settings, so its line appears although quiet is still
        // set.
        pgr3_show_disk_reservation_status(state);
        EXPECT_EQ(stop_capture(), std::vector<std::string>{row.state_line});
        close_device(*opts.current_device);
        opts.current_device = &dev;
    }
}

TEST_F(StatusTest, HolderCheckIndentsItsLines) {
    reserve_for(other, kOtherKey);
    start_capture();
    // The indent is added to every line's own: 2 + 0 blanks before the holder line and 2 + 4 = 6
    // before the generation.
    EXPECT_EQ(pgr3_status_check_reservation(opts.settings, dev, kHostKeyText, 2),
              reservation_state_t::other);
    const auto msgs = stop_capture();
    ASSERT_EQ(msgs.size(), 4u);
    EXPECT_EQ(msgs[0],
              std::string("  Disk is reserved by key [") + kOtherKeyText + "] - NOT this host");
    EXPECT_EQ(msgs[1], "      Generation: 1");
}

TEST_F(StatusTest, UnknownStateWritesNothing) {
    start_capture();
    // The enumerators run from 0 to 2, so 7 names no state. The cast is well defined because a
    // scoped enum has int as its underlying type.
    pgr3_show_disk_reservation_status(static_cast<reservation_state_t>(7));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace

}  // namespace vorl
