// The SG_IO transport sends a command again after UNIT ATTENTION (it was not executed) until
// the transient budget ends, and takes every other refusal at once.
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "sg_transport_fixture.h"
#include "stdout_capture.h"
#include "transport/device_transport.h"
#include "transport/reservation_transport.h"
#include "transport/sg/sg_transport.h"

namespace vorl {

namespace {

using namespace sg_test;
using soft_scsi::match_prin;
using soft_scsi::match_prout;
using soft_scsi::sense_t;

// Tests arm a fault on the simulated unit, send a command through the fixture's helpers or the
// transport itself, and compare what comes back with what the unit received. The number of logged
// requests tells the cases apart: two after a single unit attention, one after a final refusal,
// more than two while the attention persists. Faults must be armed before the command is sent, and
// table-driven tests clear the log per row so that the counts start from zero. A result of 0 means
// only that the device answered; the status or outcome says whether it refused.
class SgReissue : public SgTransportTest {};

TEST_F(SgReissue, PrInUnitAttentionOnceIsReissued) {
    lun.set_registration(host_a, kKeyA);
    lun.set_reservation(host_a, soft_scsi::kTypeWERO);
    lun.unit_attention(1, match_prin());
    // The debug level and the capture must both be in place before the command, since the reissue
    // line is printed while it runs.
    DebugLevel level(1);
    StdoutCapture out;
    int32_t rc = -1;
    const prin_response_read_resv_t resv = read_resv(&rc);
    const auto lines = out.lines();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(resv.key_count, 1u);
    EXPECT_EQ(resv.key, kKeyA);
    EXPECT_EQ(resv.scsi_status, 0);
    EXPECT_EQ(lun.requests(soft_scsi::kPersistentReserveIn).size(), 2u);
    const std::string reissue =
        "DEBUG: Unit attention [asc 29 ascq 00] on command 5e - reissuing it (attempt 2, ";
    // rfind() from position 0 matches only at the start of a line, so this is a prefix test; the
    // text after "attempt 2, " is not compared.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string &line) { return line.rfind(reissue, 0) == 0; }));
}

TEST_F(SgReissue, PendingUnitAttentionOfTheUnitDoesNotHideTheReservation) {
    // A reset of the unit leaves a unit attention for this host: the next READ RESERVATION must
    // still see this host's reservation.
    lun.set_registration(host_a, kKeyA);
    lun.set_reservation(host_a, soft_scsi::kTypeWERO);
    lun.raise_unit_attention(host_a, 0x29, 0x00);
    const prin_response_read_resv_t resv = read_resv();
    EXPECT_EQ(resv.key, kKeyA);
    EXPECT_EQ(resv.type, soft_scsi::kTypeWERO);
}

TEST_F(SgReissue, PrInPersistentUnitAttentionIsReissuedUntilTheBudgetEnds) {
    lun.set_registration(host_a, kKeyA);
    lun.unit_attention(soft_scsi::kForever, match_prin());
    // The attention never clears, so only the budget can end the loop; 50 ms keeps the test short.
    opts.settings.transient_budget_ms = 50;
    prin_response_t response;
    response.action = PR_IN_READ_KEYS;
    pr_reply_t reply;
    reply = transport_reserve_in(opts.settings, dev, response);
    EXPECT_EQ(reply.result, 0);
    EXPECT_EQ(reply.outcome, pr_outcome_t::transient);
    EXPECT_EQ(reply.sense_key, soft_scsi::kUnitAttention);
    // Nothing of a refused command is decoded: no key list, not an empty one.
    EXPECT_EQ(response.prin_union.prin_response_read_keys.key_list, std::nullopt);
    // How many sends fit into the budget depends on timing, so only a lower bound holds: three or
    // more prove repeated reissuing.
    EXPECT_GT(lun.requests(soft_scsi::kPersistentReserveIn).size(), 2u);
}

TEST_F(SgReissue, PrOutUnitAttentionOnceIsReissued) {
    lun.set_registration(host_a, kKeyA);
    lun.unit_attention(1, match_prout());
    const Outcome o = prout(PR_OUT_RESERVE, kKeyA, kZero, soft_scsi::kTypeWERO);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(lun.holder(), std::optional<int>(host_a));
    const auto sent = lun.requests(soft_scsi::kPersistentReserveOut);
    ASSERT_EQ(sent.size(), 2u);
    // The reissue must repeat the same parameter list and CDB, as a changed key or type would ask
    // for a different reservation.
    EXPECT_EQ(sent[0].data_out, sent[1].data_out);
    EXPECT_EQ(sent[0].cdb, sent[1].cdb);
}

TEST_F(SgReissue, PrOutPersistentUnitAttentionIsReissuedUntilTheBudgetEnds) {
    lun.set_registration(host_a, kKeyA);
    lun.unit_attention(soft_scsi::kForever, match_prout());
    opts.settings.transient_budget_ms = 50;
    const Outcome o = prout(PR_OUT_RESERVE, kKeyA, kZero, soft_scsi::kTypeWERO);
    EXPECT_EQ(o.result, 0);
    // Status is in the masked form, shifted right by one: CHECK CONDITION 02h becomes 01h.
    EXPECT_EQ(o.status, 0x01);
    EXPECT_FALSE(lun.reserved());
    EXPECT_GT(lun.requests(soft_scsi::kPersistentReserveOut).size(), 2u);
}

TEST_F(SgReissue, GenericRequestUnitAttentionOnceIsReissued) {
    lun.unit_attention(1, {-1, soft_scsi::kInquiry, -1});
    // Byte 4 is the allocation length, 60h = 96, which must match the size of the data buffer.
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
    uint8_t data[96] = {};
    // Starts at a nonzero value so that the 0 expected below can only have been written by the
    // call.
    uint8_t status = 0xff;
    EXPECT_EQ(issue_sg_io_command(dev, reissue_policy(opts.settings), cdb, 6, data, 96,
                                  SG_DXFER_FROM_DEV, &status),
              0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 8, 8), "SOFTSCSI");
    EXPECT_EQ(lun.requests(soft_scsi::kInquiry).size(), 2u);
}

TEST_F(SgReissue, UnitAttentionIsRecognisedInEverySenseFormat) {
    // Formats 70h and 71h hold the sense key in byte 2, 72h and 73h in byte 1, so a check of one
    // position would miss half of these codes.
    for (uint8_t code : {uint8_t{0x70}, uint8_t{0x71}, uint8_t{0x72}, uint8_t{0x73}}) {
        SCOPED_TRACE(static_cast<int>(code));
        lun.clear_log();
        lun.unit_attention(1, match_prin(), 0x2a, 0x05, code);
        int32_t rc = -1;
        const prin_response_read_keys_t keys = read_keys(&rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(keys.scsi_status, 0);
        EXPECT_EQ(lun.log().size(), 2u);
    }
}

TEST_F(SgReissue, OtherRefusalsAreTakenAtOnce) {
    struct Row {
        const char *name;
        sense_t sense;
        int sense_len;
        uint8_t masked;
    };
    // In the last row only sense bytes 0 and 1 arrive. The fixed format keeps its key in byte 2,
    // so the attention cannot be recognised and the refusal is final after one send.
    const Row rows[] = {
        {"ILLEGAL REQUEST", {soft_scsi::kIllegalRequest, 0x24, 0x00, 0x70}, -1, 0x01},
        {"NOT READY, medium not present", {soft_scsi::kNotReady, 0x3a, 0x00, 0x72}, -1, 0x01},
        {"UNIT ATTENTION whose key byte was not written",
         {soft_scsi::kUnitAttention, 0x29, 0, 0x70},
         2,
         0x01},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lun.clear_log();
        lun.check_condition(row.sense, 1, match_prout(), row.sense_len);
        const Outcome o = prout(PR_OUT_REGISTER, kZero, kKeyA);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.status, row.masked);
        EXPECT_EQ(lun.log().size(), 1u);
    }
    for (uint8_t status : {soft_scsi::kReservationConflict}) {
        lun.clear_log();
        lun.reply_status(status, 1, match_prout());
        const Outcome o = prout(PR_OUT_REGISTER, kZero, kKeyA);
        EXPECT_EQ(o.result, 0);
        // RESERVATION CONFLICT is 18h, so the masked status is 0Ch.
        EXPECT_EQ(o.status, status >> 1);
        EXPECT_EQ(lun.log().size(), 1u);
    }
}

TEST_F(SgReissue, FailureWhileReissuingIsReturned) {
    lun.unit_attention(1, match_prout());
    lun.fail_request(EIO, 1, match_prout());
    const Outcome o = prout(PR_OUT_REGISTER, kZero, kKeyA);
    // A failed request yields -1 and its errno, unlike a refusal by the device, which yields 0 and
    // a nonzero status.
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, EIO);
    EXPECT_EQ(o.status, 0);
}

}  // namespace

}  // namespace vorl
