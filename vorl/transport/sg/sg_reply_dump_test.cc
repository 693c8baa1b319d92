// The dump of an SG_IO reply at debug level 2: one line per field of the reply header.
#include "transport/sg/sg_reply_dump.h"

#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <string>
#include <vector>

#include "sg_transport_fixture.h"
#include "stdout_capture.h"
#include "transport/sg/sg_transport.h"

namespace vorl {

namespace {

using namespace sg_test;

// Drives the level-2 dump of an SG_IO reply and compares its text word for word. Headers reach it
// three ways: a PR OUT sent by the fixture, a generic request through issue_sg_io_command, and a
// header filled in by hand and passed straight to dump_sg_io_reply. The debug level and the stdout
// capture are set up before the call under test, since lines are printed while the request runs.
// Where a whole request runs, the lines are filtered by the dump's prefix, because the transport
// can write other debug lines to the same output.
class SgReplyDump : public SgTransportTest {};

// A PR OUT is used because that path ends in the dump; at level 1 the same command must leave no
// line with the dump's prefix.
TEST_F(SgReplyDump, DumpIsSilentBelowLevelTwo) {
    DebugLevel level(1);
    StdoutCapture out;
    prout(PR_OUT_REGISTER, kZero, kKeyA);
    EXPECT_TRUE(lines_starting(out.lines(), "DEBUG: SG_IO[o]").empty());
}

TEST_F(SgReplyDump, DumpOfAReservationConflict) {
    // The other host registers and takes the reservation first, then this host registers its own
    // key. The RESERVE below therefore comes from a registered host and is refused because of the
    // existing holder, not because of an unknown key.
    lun.set_registration(host_b, kKeyB);
    lun.set_reservation(host_b, soft_scsi::kTypeWERO);
    lun.set_registration(host_a, kKeyA);
    DebugLevel level(2);
    StdoutCapture out;
    prout(PR_OUT_RESERVE, kKeyA, kZero, soft_scsi::kTypeWERO);
    // SAM status 18h, masked 0Ch; no sense, no residual; SG_INFO_CHECK set for a non-zero
    // status, indirect I/O.
    const std::vector<std::string> expected = {
        "DEBUG: SG_IO[o]: ioctl() status     [0] - status from ioctl() call",
        "DEBUG: SG_IO[o]: scsi status        [18] - scsi status",
        std::string("DEBUG: SG_IO[o]: masked status      [0c] Reservation Conflict - shifted, ") +
            "masked scsi status",
        "DEBUG: SG_IO[o]: msg_status         [0] - messaging level data (optional)",
        "DEBUG: SG_IO[o]: sbp len written    [0] - byte count actually written to sbp",
        "DEBUG: SG_IO[o]: host status        [0] - errors from host adapter",
        "DEBUG: SG_IO[o]: driver status      [0] - errors from software driver",
        "DEBUG: SG_IO[o]: resid              [0] - dxfer_len actual_transferred",
        "DEBUG: SG_IO[o]: duration           [0] - time taken by cmd (unit: millisec)",
        "DEBUG: SG_IO[o]: info               [1] - auxiliary information",
        "DEBUG: SG_IO[o]: info->OK           [CHECK] - auxiliary information",
        "DEBUG: SG_IO[o]: info->Direct IO    [INDIRECT_IO] - auxiliary information",
    };
    // Comparing whole vectors checks the order and the number of lines as well as their text. The
    // ioctl() status stays 0 here, as a conflict is a SCSI status and not a failed request.
    EXPECT_EQ(lines_starting(out.lines(), "DEBUG: SG_IO[o]"), expected);
}

TEST_F(SgReplyDump, DumpOfARequestThatFailedAtOnce) {
    // The next request fails with EIO before a reply is written. The dump must still print all its
    // lines, taking the zeros make_header put in the output fields, so -1 is the one sign of
    // failure.
    lun.fail_request(EIO);
    DebugLevel level(2);
    StdoutCapture out;
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
    uint8_t data[96];
    uint8_t status = 0;
    // A failed request still reaches the dump: issue_sg_io_command prints the header whatever the
    // outcome was.
    issue_sg_io_command(dev, reissue_policy(opts.settings), cdb, 6, data, 96, SG_DXFER_FROM_DEV,
                        &status);
    const std::vector<std::string> expected = {
        "DEBUG: SG_IO[o]: ioctl() status     [-1] - status from ioctl() call",
        "DEBUG: SG_IO[o]: scsi status        [00] - scsi status",
        "DEBUG: SG_IO[o]: masked status      [00] Good - shifted, masked scsi status",
        "DEBUG: SG_IO[o]: msg_status         [0] - messaging level data (optional)",
        "DEBUG: SG_IO[o]: sbp len written    [0] - byte count actually written to sbp",
        "DEBUG: SG_IO[o]: host status        [0] - errors from host adapter",
        "DEBUG: SG_IO[o]: driver status      [0] - errors from software driver",
        "DEBUG: SG_IO[o]: resid              [0] - dxfer_len actual_transferred",
        "DEBUG: SG_IO[o]: duration           [0] - time taken by cmd (unit: millisec)",
        "DEBUG: SG_IO[o]: info               [0] - auxiliary information",
        "DEBUG: SG_IO[o]: info->OK           [OK] - auxiliary information",
        "DEBUG: SG_IO[o]: info->Direct IO    [INDIRECT_IO] - auxiliary information",
    };
    // Masked status 0 reads as "Good" although the request failed, so the status lines mean
    // something only next to the first line.
    EXPECT_EQ(lines_starting(out.lines(), "DEBUG: SG_IO[o]"), expected);
}

// Gives the reply fields distinct non-zero values, so that a line printing the wrong field shows
// up. No request is issued; only info changes from row to row.
TEST_F(SgReplyDump, DumpOfEveryReplyField) {
    sg_io_hdr_t hdr{};
    hdr.status = 0x02;
    hdr.masked_status = 0x01;
    hdr.msg_status = 3;
    hdr.sb_len_wr = 18;
    hdr.host_status = 7;
    hdr.driver_status = 8;
    hdr.resid = 2040;
    hdr.duration = 12;
    DebugLevel level(2);
    struct Row {
        unsigned int info;
        const char *info_bit;
        const char *ok;
        const char *direct;
    };
    // SG_INFO_CHECK is bit 0 and the direct I/O mask covers bits 1 and 2. For 0x5, bit 0 gives
    // CHECK and (5 & 6) >> 1 = 2 gives MIXED_IO. The value 0xf9 has bits 1 and 2 clear, which
    // proves that the higher bits affect neither the number nor the texts.
    const Row rows[] = {
        {0x0, "0", "OK", "INDIRECT_IO"}, {0x1, "1", "CHECK", "INDIRECT_IO"},
        {0x2, "0", "OK", "DIRECT_IO"},   {0x5, "1", "CHECK", "MIXED_IO"},
        {0x6, "0", "OK", "MIXED_IO"},    {0xf9, "1", "CHECK", "INDIRECT_IO"},
    };
    for (const Row &row : rows) {
        // Names the info value in a failure message, as the rows share one assertion.
        SCOPED_TRACE(row.info);
        hdr.info = row.info;
        // A new capture for each row keeps the lines of earlier rows out of the comparison.
        StdoutCapture out;
        dump_sg_io_reply(&dev, 0, hdr);
        const std::vector<std::string> expected = {
            "DEBUG: SG_IO[o]: ioctl() status     [0] - status from ioctl() call",
            "DEBUG: SG_IO[o]: scsi status        [02] - scsi status",
            std::string("DEBUG: SG_IO[o]: masked status      [01] Check Condition - shifted, ") +
                "masked scsi status",
            "DEBUG: SG_IO[o]: msg_status         [3] - messaging level data (optional)",
            "DEBUG: SG_IO[o]: sbp len written    [18] - byte count actually written to sbp",
            "DEBUG: SG_IO[o]: host status        [7] - errors from host adapter",
            "DEBUG: SG_IO[o]: driver status      [8] - errors from software driver",
            "DEBUG: SG_IO[o]: resid              [2040] - dxfer_len actual_transferred",
            "DEBUG: SG_IO[o]: duration           [12] - time taken by cmd (unit: millisec)",
            std::string("DEBUG: SG_IO[o]: info               [") + row.info_bit +
                "] - auxiliary information",
            std::string("DEBUG: SG_IO[o]: info->OK           [") + row.ok +
                "] - auxiliary information",
            std::string("DEBUG: SG_IO[o]: info->Direct IO    [") + row.direct +
                "] - auxiliary information",
        };
        // Compared without the prefix filter: a direct call must print the twelve lines and
        // nothing else.
        EXPECT_EQ(out.lines(), expected);
    }
}

TEST_F(SgReplyDump, DumpOnAMultipathDeviceUsesTheLibraryTexts) {
    // This flag alone switches the table: masked status 0 reads "MP: Success" here and "Good" on a
    // plain device.
    dev.multipath = true;
    sg_io_hdr_t hdr{};
    DebugLevel level(2);
    StdoutCapture out;
    dump_sg_io_reply(&dev, 0, hdr);
    EXPECT_TRUE(contains(out.lines(),
                         "DEBUG: SG_IO[o]: masked status      [00] MP: Success - shifted, masked "
                         "scsi status"));
}

// reserve_in issues its request without calling dump_reply, unlike reserve_out and inquiry, so
// even level 2 shows no dump lines for a PR IN.
TEST_F(SgReplyDump, PrInIsNotDumped) {
    DebugLevel level(2);
    StdoutCapture out;
    read_keys();
    EXPECT_TRUE(lines_starting(out.lines(), "DEBUG: SG_IO[o]").empty());
}

}  // namespace

}  // namespace vorl
