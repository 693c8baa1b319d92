// Reserve on the software unit: outcomes, messages and the attempt count of -P.
#include "ops/reserve.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "run_fixture.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kReservationConflict;
using soft_scsi::kTypeEA;
using soft_scsi::kTypeWERO;

// Drives pgr3_reserve against a software SCSI unit and compares its return value and failure
// status with the commands the unit logged and the reservation it ended up with. A reserve is two
// steps, registering this host's key and then a RESERVE loop, and faults matched to one PR OUT
// action let a test break either step alone. Tests that loop over rows either build a fresh unit
// or clear the command log first, since the command counts would otherwise add up across rows.
class ReserveTest : public open_disc_fixture {};

// ---- Reserve ----

enum class scene_t { free_disc, held_by_other, held_by_self, registered_only };

// Only adds state and clears nothing, so a scene is exact only on a fresh unit; free_disc depends
// on that.
void set_scene(soft_scsi::soft_scsi_target &lun, int self, int other, scene_t scene) {
    switch (scene) {
        case scene_t::free_disc:
            break;
        // This host's own key stays unregistered here, so the reserve has to register it before
        // the RESERVE is refused.
        case scene_t::held_by_other:
            lun.set_registration(other, kOtherKey);
            lun.set_reservation(other, kTypeWERO);
            break;
        case scene_t::held_by_self:
            lun.set_registration(self, kHostKey);
            lun.set_reservation(self, kTypeWERO);
            break;
        case scene_t::registered_only:
            lun.set_registration(self, kHostKey);
            break;
    }
}

TEST_F(ReserveTest, ReserveOutcomeByDiscState) {
    struct row_t {
        const char *name;
        scene_t scene;
        int32_t result;
        int32_t pgr3_errno;
        std::optional<int> holder;  // by path: 0 self, 1 other
        size_t registers;
        const char *message;  // after the path
    };
    // A REGISTER is expected only where this host's key is not yet on the unit. In the last row
    // the key is registered, RESERVE is refused with 0x0c, and the message prints that same status
    // in decimal as 12.
    const row_t rows[] = {
        {"free", scene_t::free_disc, 0, 0, 0, 1, ": successfully reserved."},
        {"registered only", scene_t::registered_only, 0, 0, 0, 0, ": successfully reserved."},
        {"held by self", scene_t::held_by_self, 0, 0, 0, 0, ": successfully reserved."},
        {"held by other", scene_t::held_by_other, -1, 0x0c, 1, 1,
         ": PGR3 reserve failed: status 12 (Reservation Conflict)."},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        const int me = unit.add_path();
        const int them = unit.add_path();
        set_scene(unit, me, them, row.scene);
        disk_device_t device = make_disk_device(unit.path(me).c_str());
        opts.current_device = &device;
        // Success on the first attempt never writes the status, so it must start at 0 for the rows
        // that expect 0.
        reserve_status = 0;
        ASSERT_TRUE(vorl::open_device(*opts.current_device));
        start_capture();
        EXPECT_EQ(pgr3_reserve(opts.settings, device, &reserve_status), row.result == 0);
        const auto msgs = stop_capture();
        close_device(*opts.current_device);
        // The row's device is a local that dies with this iteration, so the pointer goes back to
        // the fixture's device before then.
        opts.current_device = &dev;

        EXPECT_EQ(reserve_status, row.pgr3_errno);
        EXPECT_EQ(unit.holder(), row.holder);
        EXPECT_EQ(unit.registration(me), kHostKey);
        size_t registers = 0;
        size_t reserves = 0;
        for (const auto &r : unit.prout_log()) {
            registers += r.action == PR_OUT_REGISTER;
            reserves += r.action == PR_OUT_RESERVE;
            if (r.action == PR_OUT_RESERVE) {
                EXPECT_EQ(r.key, kHostKey);
                EXPECT_EQ(r.sa_key, pgr3_key_t{});
                EXPECT_EQ(r.type, kTypeWERO);
                EXPECT_EQ(r.scope, 0);
            }
        }
        EXPECT_EQ(registers, row.registers);
        // One RESERVE even in the refused row, which holds only while pgr3_retry is 0; each retry
        // would add another.
        EXPECT_EQ(reserves, 1u);
        EXPECT_TRUE(has_message(msgs, unit.path(me) + row.message)) << captured;
    }
}

TEST_F(ReserveTest, ReserveUsesTheConfiguredType) {
    opts.settings.PR_code_type_index = 1;  // EA
    EXPECT_TRUE(pgr3_reserve(opts.settings, dev, &reserve_status));
    EXPECT_EQ(lun.type(), kTypeEA);
}

TEST_F(ReserveTest, ReserveWithoutRegistrationSendsNoReserve) {
    lun.fail_request(EIO, 1, soft_scsi::match_prout(PR_OUT_REGISTER));
    EXPECT_FALSE(pgr3_reserve(opts.settings, dev, &reserve_status));
    // The 1 is set by pgr3_reserve itself when registration fails; it is not a SCSI status.
    EXPECT_EQ(reserve_status, 1);
    EXPECT_EQ(prout_count(PR_OUT_RESERVE), 0u);
    EXPECT_FALSE(lun.reserved());
}

TEST_F(ReserveTest, ReserveNotIssuedStopsAtOnce) {
    lun.set_registration(self, kHostKey);
    // The fault never runs out, so a single logged RESERVE proves that the loop stopped by itself,
    // although a retry count of 5 allows six attempts.
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prout(PR_OUT_RESERVE));
    opts.settings.pgr3_retry = 5;
    // A value the reserve would not produce here, so the 0 expected below shows that the status
    // was overwritten even though no SCSI status came back.
    reserve_status = 99;
    EXPECT_FALSE(pgr3_reserve(opts.settings, dev, &reserve_status));
    EXPECT_EQ(prout_count(PR_OUT_RESERVE), 1u);
    EXPECT_EQ(reserve_status, 0);
    EXPECT_FALSE(lun.reserved());
}

TEST_F(ReserveTest, RefusedReserveIsRepeatedAsOftenAsRetriesAllow) {
    struct row_t {
        uint32_t retry;
        std::vector<std::string> counters;
    };
    // The counter is lowered before each send, so it shows the attempts still left: a retry count
    // of 2 gives three attempts, printed as 2, 1 and 0.
    const row_t rows[] = {
        {0, {"0"}},
        {2, {"2", "1", "0"}},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.retry);
        lun.clear_log();
        reserve_for(other, kOtherKey);
        opts.settings.pgr3_retry = row.retry;
        debug_level_guard debug(1);
        start_capture();
        EXPECT_FALSE(pgr3_reserve(opts.settings, dev, &reserve_status));
        const auto msgs = stop_capture(true);
        EXPECT_EQ(prout_count(PR_OUT_RESERVE), row.retry + 1u);
        std::vector<std::string> counters;
        const std::string head = "Reserve failed: Reservation Conflict - retry counter ";
        for (const std::string &m : msgs) {
            // Searching from position 0 only makes this a starts-with test; the rest of the line
            // is the counter.
            if (m.rfind(head, 0) == 0) {
                counters.push_back(m.substr(head.size()));
            }
        }
        EXPECT_EQ(counters, row.counters);
        EXPECT_EQ(reserve_status, 0x0c);
        EXPECT_EQ(lun.holder(), std::optional<int>(other));
    }
}

TEST_F(ReserveTest, RefusedReserveSucceedsOnALaterAttempt) {
    // The first two RESERVEs get Busy and the third is accepted, within the 1 + 3 attempts
    // allowed.
    lun.reply_status(soft_scsi::kBusy, 2, soft_scsi::match_prout(PR_OUT_RESERVE));
    opts.settings.pgr3_retry = 3;
    EXPECT_TRUE(pgr3_reserve(opts.settings, dev, &reserve_status));
    EXPECT_EQ(prout_count(PR_OUT_RESERVE), 3u);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
}

TEST_F(ReserveTest, HugeRetryCountsStillMakeAnAttempt) {
    // 1 + retry overflows 32 bits for these; every one of them must still try once.
    for (const uint32_t retry : {0x7fffffffu, 0x80000000u, std::numeric_limits<uint32_t>::max()}) {
        SCOPED_TRACE(retry);
        opts.settings.pgr3_retry = retry;
        // For the largest value a 32-bit sum would wrap to 0, and the loop would end without
        // sending a RESERVE; in 64 bits it is 4294967296.
        EXPECT_EQ(pgr3_attempt_count(opts.settings), uint64_t{retry} + 1);
        lun.clear_log();
        EXPECT_TRUE(pgr3_reserve(opts.settings, dev, &reserve_status));
        // The free disc accepts the first attempt, which ends the loop and keeps these counts from
        // running into billions of sends. Later rows reserve a disc this host already holds, which
        // is accepted too.
        EXPECT_EQ(prout_count(PR_OUT_RESERVE), 1u);
        EXPECT_EQ(lun.holder(), std::optional<int>(self));
    }
}

TEST_F(ReserveTest, HugeRetryCountShowsTheAttemptsLeft) {
    reserve_for(other, kOtherKey);
    opts.settings.pgr3_retry = std::numeric_limits<uint32_t>::max();
    // Two refusals, then the unit stops answering: the loop ends at the request failure.
    lun.reply_status(kReservationConflict, 2, soft_scsi::match_prout(PR_OUT_RESERVE));
    // A failed request returns at once whatever attempts remain; without it the refusals would go
    // on for about 4.3 billion rounds.
    lun.fail_request(EIO, 1, soft_scsi::match_prout(PR_OUT_RESERVE));
    debug_level_guard debug(1);
    start_capture();
    EXPECT_FALSE(pgr3_reserve(opts.settings, dev, &reserve_status));
    const auto msgs = stop_capture(true);
    EXPECT_EQ(prout_count(PR_OUT_RESERVE), 3u);
    EXPECT_TRUE(
        has_message(msgs, "Reserve failed: Reservation Conflict - retry counter 4294967295"));
    EXPECT_TRUE(
        has_message(msgs, "Reserve failed: Reservation Conflict - retry counter 4294967294"));
}

TEST_F(ReserveTest, QuietReserveReportsOnlyToTheDebugOutput) {
    struct row_t {
        int32_t debug;
        bool success_line;
    };
    // With quiet set, the success line moves to the debug output, so it appears at debug level 1
    // and nowhere at level 0.
    for (const row_t row : {row_t{0, false}, row_t{1, true}}) {
        SCOPED_TRACE(row.debug);
        lun.clear_log();
        lun.set_registration(self, kHostKey);
        opts.settings.quiet = true;
        debug_level_guard debug(row.debug);
        start_capture();
        EXPECT_TRUE(pgr3_reserve(opts.settings, dev, &reserve_status));
        const auto msgs = stop_capture(true);
        const std::string text = path() + ": successfully reserved.";
        EXPECT_EQ(has_message(msgs, text), row.success_line) << captured;
        // Never as an information line.
        EXPECT_FALSE(has_message(messages(captured), text));
    }
}

TEST_F(ReserveTest, QuietRefusalWritesNoLogLine) {
    reserve_for(other, kOtherKey);
    // With the key already registered no REGISTER is needed, so the refused RESERVE is the only
    // outcome left to report. Under quiet the caller learns of it from the false return and the
    // status alone.
    lun.set_registration(self, kHostKey);
    opts.settings.quiet = true;
    start_capture();
    EXPECT_FALSE(pgr3_reserve(opts.settings, dev, &reserve_status));
    EXPECT_EQ(stop_capture(true), std::vector<std::string>{});
}

}  // namespace

}  // namespace vorl
