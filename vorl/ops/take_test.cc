// Take on the software unit: pre-empting the holder, a free disc reserved instead, the attempt
// count of -P.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "ops/reserve.h"
#include "run_fixture.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kReservationConflict;
using soft_scsi::kTypeWERO;

// Drives `pgr3_preempt` without a given key and checks the commands sent, the messages and the
// final holder. The take reads the reservation, registers this host, reads the holder again and
// then either pre-empts that key, reserves a disc that has become free, or stops because this host
// already holds it. Because the holder can change between the two reads, several tests plan a
// reply for the first read and let the unit, or a planned failure, answer the second.
class TakeTest : public open_disc_fixture {};

// ---- Take ----

TEST_F(TakeTest, TakeFromAnotherHostPreemptsItsKey) {
    reserve_for(other, kOtherKey);
    lun.set_registration(third, kThirdKey);
    start_capture();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();

    const auto prout = lun.prout_log();
    ASSERT_EQ(prout.size(), 2u);
    // Registration comes first because the disc accepts a pre-empt only from a registered path,
    // and this host starts without a key.
    EXPECT_EQ(prout[0].action, PR_OUT_REGISTER);
    EXPECT_EQ(prout[1].action, PR_OUT_PREEMPT_AND_ABORT);
    EXPECT_EQ(prout[1].key, kHostKey);
    // The key to remove is the one read from the reservation; the third host's registration
    // therefore survives, as checked below.
    EXPECT_EQ(prout[1].sa_key, kOtherKey);
    EXPECT_EQ(prout[1].type, kTypeWERO);
    EXPECT_EQ(prout[1].scope, 0);

    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    EXPECT_EQ(lun.holder_key(), kHostKey);
    EXPECT_FALSE(lun.registration(other));
    EXPECT_EQ(lun.registration(third), kThirdKey);
    EXPECT_TRUE(has_message(msgs, std::string("Disk reserved by a different key [") +
                                      kOtherKeyText + "] - continuing with preempt..."));
    EXPECT_TRUE(has_message(msgs, "PREEMPT_CLEAR successfully took reservation."));
}

TEST_F(TakeTest, TakeOfAFreeDiscReserves) {
    // Zero retries still leave one attempt, and the reserve used for a free disc goes through.
    opts.settings.pgr3_retry = 0;
    start_capture();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();
    // The full list fixes the order: register, notice that nothing is reserved, reserve.
    EXPECT_EQ(msgs, (std::vector<std::string>{
                        std::string("Registering PGR3 key [") + kHostKeyText + "] on disk",
                        "Disk not currently reserved so nothing to preempt, running reserve "
                        "command instead...",
                        path() + ": successfully reserved."}));
    EXPECT_EQ(prout_count(PR_OUT_REGISTER), 1u);
    EXPECT_EQ(prout_count(PR_OUT_RESERVE), 1u);
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 0u);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
}

TEST_F(TakeTest, TakeOfAFreeDiscPassesOnTheReservesFailure) {
    // The reserve after the registration is refused: take answers as reserve does.
    lun.reply_status(kReservationConflict, 1, soft_scsi::match_prout(PR_OUT_RESERVE));
    // Cleared first so that the value checked below can only come from this call.
    reserve_status = 0;
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev, &reserve_status));
    // This is the SCSI status for a reservation conflict without its lowest bit: 0x18 >> 1 = 0x0c,
    // the 12 that the take's debug message prints.
    EXPECT_EQ(reserve_status, 0x0c);
    EXPECT_FALSE(lun.reserved());
}

TEST_F(TakeTest, TakeOfADiscHeldBySelfOnlyRegistersThisPathAgain) {
    reserve_for(self, kHostKey);
    start_capture();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(stop_capture(), std::vector<std::string>{"Disk is already reserved by this server."});
    ASSERT_EQ(prout_count(), 1u);
    // This form of registering does not need to know which key, if any, the path had before, so it
    // also works on a path that is already registered.
    EXPECT_EQ(lun.prout_log()[0].action, PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
}

TEST_F(TakeTest, TakeWithoutRegistrationSendsNothingElse) {
    reserve_for(other, kOtherKey);
    // Only the REGISTER fails. The single command counted below shows that neither a second
    // registration nor a pre-empt follows it.
    lun.fail_request(EIO, 1, soft_scsi::match_prout(PR_OUT_REGISTER));
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(prout_count(), 1u);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
}

TEST_F(TakeTest, RefusedTakeIsRepeatedAsOftenAsRetriesAllow) {
    reserve_for(other, kOtherKey);
    lun.reply_status(kReservationConflict, soft_scsi::kForever,
                     soft_scsi::match_prout(PR_OUT_PREEMPT_AND_ABORT));
    opts.settings.pgr3_retry = 2;
    debug_level_guard debug(1);
    start_capture();
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture(true);
    // Two retries give 2 + 1 = 3 attempts. The counter is printed after each refusal with what is
    // left: 2, 1 and 0.
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 3u);
    for (const char *left : {"2", "1", "0"}) {
        EXPECT_TRUE(has_message(
            msgs, std::string("Take failed: Reservation Conflict - retry counter ") + left));
    }
    EXPECT_TRUE(has_message(msgs, "PGR3 take return code: 12, errno = Reservation Conflict."));
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    EXPECT_EQ(lun.registration(other), kOtherKey);
}

TEST_F(TakeTest, TakeNotIssuedStopsAtOnce) {
    reserve_for(other, kOtherKey);
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prout(PR_OUT_PREEMPT_AND_ABORT));
    // Four retries are allowed but unused: a command that fails with EIO ends the take, whereas a
    // refusal by the disc is repeated.
    opts.settings.pgr3_retry = 4;
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 1u);
}

TEST_F(TakeTest, TakeWithHugeRetryCountMakesAnAttempt) {
    reserve_for(other, kOtherKey);
    // Computing the attempts as retries + 1 in 32 bits would wrap to 0 here and send nothing. One
    // pre-empt is enough because the first succeeds.
    opts.settings.pgr3_retry = std::numeric_limits<uint32_t>::max();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 1u);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
}

/// READ RESERVATION data naming `key` as the holder of a WERO reservation.
std::vector<uint8_t> held_by(const pgr3_key_t &key) {
    // The length of 16 covers the 8-byte key and the 8 bytes after it. The type sits at offset 8 +
    // 8 + 5 = 21, sharing its byte with the scope, whose upper four bits are 0.
    std::vector<uint8_t> data = {0, 0, 0, 1, 0, 0, 0, 16};
    data.insert(data.end(), key.begin(), key.end());
    data.insert(data.end(), {0, 0, 0, 0, 0, kTypeWERO, 0, 0});
    return data;
}

TEST_F(TakeTest, TakeWhoseHolderVanishedReservesInstead) {
    // The state read sees another holder; by the second read the reservation is gone.
    lun.set_registration(other, kOtherKey);
    // Used up by the first reservation read; the second reaches the unit, where the other host is
    // registered but holds nothing.
    lun.canned_reply(held_by(kOtherKey), 1, soft_scsi::match_prin(1));
    start_capture();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();
    EXPECT_TRUE(has_message(msgs,
                            "Disk not currently reserved so nothing to preempt, running reserve "
                            "command instead..."));
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 0u);
    EXPECT_EQ(prout_count(PR_OUT_RESERVE), 1u);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    // The other host held nothing by then, so its registration must not be removed.
    EXPECT_EQ(lun.registration(other), kOtherKey);
}

TEST_F(TakeTest, TakeWhoseSecondHolderReadFailsNeverPreempts) {
    // The holder is still there but its key cannot be read: a reserve is tried, which the
    // unit refuses, and nothing is pre-empted.
    reserve_for(other, kOtherKey);
    lun.canned_reply(held_by(kOtherKey), 1, soft_scsi::match_prin(1));
    // Takes effect on the second reservation read, after the prepared reply is spent. Pre-empting
    // with the key from the first read would act on outdated data.
    lun.fail_request(EIO, 1, soft_scsi::match_prin(1));
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 0u);
    EXPECT_EQ(prout_count(PR_OUT_RESERVE), 1u);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    EXPECT_EQ(lun.registration(other), kOtherKey);
}

TEST_F(TakeTest, TakeWhoseHolderBecameThisHostSendsNoPreempt) {
    // Between the two reads another run on this host took the disc.
    reserve_for(self, kHostKey);
    // The first read names the other host although the unit already has this one as holder.
    // Pre-empting on that answer alone would remove a key that no longer holds the disc.
    lun.canned_reply(held_by(kOtherKey), 1, soft_scsi::match_prin(1));
    start_capture();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();
    EXPECT_TRUE(has_message(msgs, "Disk is already reserved by this server."));
    EXPECT_EQ(prout_count(), 1u);  // this path registered again, nothing else
    EXPECT_EQ(prout_count(PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY), 1u);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
}

TEST_F(TakeTest, QuietTakeReportsOnlyToTheDebugOutput) {
    reserve_for(other, kOtherKey);
    lun.set_registration(self, kHostKey);
    opts.settings.quiet = true;
    start_capture();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    // Debug output is included in this capture and still nothing appears at the default level; the
    // holder check below shows that the take was carried out all the same.
    EXPECT_EQ(stop_capture(true), std::vector<std::string>{});
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
}

}  // namespace

}  // namespace vorl
