// Reserve and take on the software unit: outcomes, messages and the attempt count of -P.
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

class ReserveTest : public pgr3_fixture {
  protected:
    void SetUp() override {
        pgr3_fixture::SetUp();
        open_device();
    }
    std::string path() const { return lun.path(self); }
};

// ---- Reserve ----

enum class scene_t { free_disc, held_by_other, held_by_self, registered_only };

void set_scene(soft_scsi::soft_scsi_target &lun, int self, int other, scene_t scene) {
    switch (scene) {
        case scene_t::free_disc:
            break;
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
        reserve_status = 0;
        ASSERT_TRUE(vorl::open_device(*opts.current_device));
        start_capture();
        EXPECT_EQ(pgr3_reserve(opts.settings, device, &reserve_status), row.result == 0);
        const auto msgs = stop_capture();
        close_device(*opts.current_device);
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
    EXPECT_EQ(reserve_status, 1);
    EXPECT_EQ(prout_count(PR_OUT_RESERVE), 0u);
    EXPECT_FALSE(lun.reserved());
}

TEST_F(ReserveTest, ReserveNotIssuedStopsAtOnce) {
    lun.set_registration(self, kHostKey);
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prout(PR_OUT_RESERVE));
    opts.settings.pgr3_retry = 5;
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
        EXPECT_EQ(pgr3_attempt_count(opts.settings), uint64_t{retry} + 1);
        lun.clear_log();
        EXPECT_TRUE(pgr3_reserve(opts.settings, dev, &reserve_status));
        EXPECT_EQ(prout_count(PR_OUT_RESERVE), 1u);
        EXPECT_EQ(lun.holder(), std::optional<int>(self));
    }
}

TEST_F(ReserveTest, HugeRetryCountShowsTheAttemptsLeft) {
    reserve_for(other, kOtherKey);
    opts.settings.pgr3_retry = std::numeric_limits<uint32_t>::max();
    // Two refusals, then the unit stops answering: the loop ends at the request failure.
    lun.reply_status(kReservationConflict, 2, soft_scsi::match_prout(PR_OUT_RESERVE));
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
    lun.set_registration(self, kHostKey);
    opts.settings.quiet = true;
    start_capture();
    EXPECT_FALSE(pgr3_reserve(opts.settings, dev, &reserve_status));
    EXPECT_EQ(stop_capture(true), std::vector<std::string>{});
}

// ---- Take ----

TEST_F(ReserveTest, TakeFromAnotherHostPreemptsItsKey) {
    reserve_for(other, kOtherKey);
    lun.set_registration(third, kThirdKey);
    start_capture();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();

    const auto prout = lun.prout_log();
    ASSERT_EQ(prout.size(), 2u);
    EXPECT_EQ(prout[0].action, PR_OUT_REGISTER);
    EXPECT_EQ(prout[1].action, PR_OUT_PREEMPT_AND_ABORT);
    EXPECT_EQ(prout[1].key, kHostKey);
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

TEST_F(ReserveTest, TakeOfAFreeDiscReserves) {
    opts.settings.pgr3_retry = 0;
    start_capture();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();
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

TEST_F(ReserveTest, TakeOfAFreeDiscPassesOnTheReservesFailure) {
    // The reserve after the registration is refused: take answers as reserve does.
    lun.reply_status(kReservationConflict, 1, soft_scsi::match_prout(PR_OUT_RESERVE));
    reserve_status = 0;
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev, &reserve_status));
    EXPECT_EQ(reserve_status, 0x0c);
    EXPECT_FALSE(lun.reserved());
}

TEST_F(ReserveTest, TakeOfADiscHeldBySelfOnlyRegistersThisPathAgain) {
    reserve_for(self, kHostKey);
    start_capture();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(stop_capture(), std::vector<std::string>{"Disk is already reserved by this server."});
    ASSERT_EQ(prout_count(), 1u);
    EXPECT_EQ(lun.prout_log()[0].action, PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
}

TEST_F(ReserveTest, TakeWithoutRegistrationSendsNothingElse) {
    reserve_for(other, kOtherKey);
    lun.fail_request(EIO, 1, soft_scsi::match_prout(PR_OUT_REGISTER));
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(prout_count(), 1u);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
}

TEST_F(ReserveTest, RefusedTakeIsRepeatedAsOftenAsRetriesAllow) {
    reserve_for(other, kOtherKey);
    lun.reply_status(kReservationConflict, soft_scsi::kForever,
                     soft_scsi::match_prout(PR_OUT_PREEMPT_AND_ABORT));
    opts.settings.pgr3_retry = 2;
    debug_level_guard debug(1);
    start_capture();
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture(true);
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 3u);
    for (const char *left : {"2", "1", "0"}) {
        EXPECT_TRUE(has_message(
            msgs, std::string("Take failed: Reservation Conflict - retry counter ") + left));
    }
    EXPECT_TRUE(has_message(msgs, "PGR3 take return code: 12, errno = Reservation Conflict."));
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    EXPECT_EQ(lun.registration(other), kOtherKey);
}

TEST_F(ReserveTest, TakeNotIssuedStopsAtOnce) {
    reserve_for(other, kOtherKey);
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prout(PR_OUT_PREEMPT_AND_ABORT));
    opts.settings.pgr3_retry = 4;
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 1u);
}

TEST_F(ReserveTest, TakeWithHugeRetryCountMakesAnAttempt) {
    reserve_for(other, kOtherKey);
    opts.settings.pgr3_retry = std::numeric_limits<uint32_t>::max();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 1u);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
}

/// READ RESERVATION data naming `key` as the holder of a WERO reservation.
std::vector<uint8_t> held_by(const pgr3_key_t &key) {
    std::vector<uint8_t> data = {0, 0, 0, 1, 0, 0, 0, 16};
    data.insert(data.end(), key.begin(), key.end());
    data.insert(data.end(), {0, 0, 0, 0, 0, kTypeWERO, 0, 0});
    return data;
}

TEST_F(ReserveTest, TakeWhoseHolderVanishedReservesInstead) {
    // The state read sees another holder; by the second read the reservation is gone.
    lun.set_registration(other, kOtherKey);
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
    EXPECT_EQ(lun.registration(other), kOtherKey);
}

TEST_F(ReserveTest, TakeWhoseSecondHolderReadFailsNeverPreempts) {
    // The holder is still there but its key cannot be read: a reserve is tried, which the
    // unit refuses, and nothing is pre-empted.
    reserve_for(other, kOtherKey);
    lun.canned_reply(held_by(kOtherKey), 1, soft_scsi::match_prin(1));
    lun.fail_request(EIO, 1, soft_scsi::match_prin(1));
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 0u);
    EXPECT_EQ(prout_count(PR_OUT_RESERVE), 1u);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    EXPECT_EQ(lun.registration(other), kOtherKey);
}

TEST_F(ReserveTest, TakeWhoseHolderBecameThisHostSendsNoPreempt) {
    // Between the two reads another run on this host took the disc.
    reserve_for(self, kHostKey);
    lun.canned_reply(held_by(kOtherKey), 1, soft_scsi::match_prin(1));
    start_capture();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();
    EXPECT_TRUE(has_message(msgs, "Disk is already reserved by this server."));
    EXPECT_EQ(prout_count(), 1u);  // this path registered again, nothing else
    EXPECT_EQ(prout_count(PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY), 1u);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
}

TEST_F(ReserveTest, QuietTakeReportsOnlyToTheDebugOutput) {
    reserve_for(other, kOtherKey);
    lun.set_registration(self, kHostKey);
    opts.settings.quiet = true;
    start_capture();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(stop_capture(true), std::vector<std::string>{});
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
}

// ---- Take with a given key (-K) ----

enum class holder_t { none, self, victim, third };

TEST_F(ReserveTest, TakeOfAGivenKeyRemovesItWhoeverHoldsTheDisc) {
    struct row_t {
        const char *name;
        holder_t holder;
        std::vector<uint8_t> actions;  // PERSISTENT RESERVE OUT service actions, in order
        holder_t holder_after;
        const char *message;
    };
    const row_t rows[] = {
        {"victim holds",
         holder_t::victim,
         {PR_OUT_PREEMPT_AND_ABORT},
         holder_t::self,
         "PREEMPT_CLEAR successfully took reservation."},
        {"free disc",
         holder_t::none,
         {PR_OUT_RESERVE, PR_OUT_PREEMPT_AND_ABORT},
         holder_t::self,
         "PREEMPT_CLEAR successfully removed key."},
        {"held by self",
         holder_t::self,
         {PR_OUT_PREEMPT_AND_ABORT},
         holder_t::self,
         "PREEMPT_CLEAR successfully removed key."},
        {"held by a third host",
         holder_t::third,
         {PR_OUT_PREEMPT_AND_ABORT},
         holder_t::third,
         "PREEMPT_CLEAR successfully removed key."},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        const int me = unit.add_path();
        const int victim = unit.add_path();
        const int victim2 = unit.add_path();  // a second nexus registered under the victim's key
        const int bystander = unit.add_path();
        unit.set_registration(me, kHostKey);
        unit.set_registration(victim, kOtherKey);
        unit.set_registration(victim2, kOtherKey);
        unit.set_registration(bystander, kThirdKey);
        const auto nexus_of = [&](holder_t h) {
            return h == holder_t::self ? me : h == holder_t::victim ? victim : bystander;
        };
        if (row.holder != holder_t::none) {
            unit.set_reservation(nexus_of(row.holder), kTypeWERO);
        }
        disk_device_t device = make_disk_device(unit.path(me).c_str());
        opts.current_device = &device;
        opts.settings.pgr3_take_key = kOtherKey;
        ASSERT_TRUE(vorl::open_device(*opts.current_device));
        start_capture();
        EXPECT_TRUE(pgr3_preempt(opts.settings, device));
        const auto msgs = stop_capture();
        close_device(*opts.current_device);

        std::vector<uint8_t> actions;
        for (const auto &r : unit.prout_log()) {
            actions.push_back(r.action);
            if (r.action == PR_OUT_PREEMPT_AND_ABORT) {
                EXPECT_EQ(r.sa_key, kOtherKey);
                EXPECT_EQ(r.key, kHostKey);
                EXPECT_EQ(r.type, kTypeWERO);
            }
        }
        EXPECT_EQ(actions, row.actions);
        EXPECT_FALSE(unit.registration(victim));
        EXPECT_FALSE(unit.registration(victim2));
        EXPECT_EQ(unit.registration(me), kHostKey);
        EXPECT_EQ(unit.registration(bystander), kThirdKey);
        EXPECT_EQ(unit.holder(), std::optional<int>(nexus_of(row.holder_after)));
        EXPECT_TRUE(has_message(msgs, row.message));
    }
}

TEST_F(ReserveTest, TakeOfAGivenKeyThatIsNotRegisteredSendsNoPreempt) {
    reserve_for(self, kHostKey);
    lun.set_registration(third, kThirdKey);
    opts.settings.pgr3_take_key = kOtherKey;
    start_capture();
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();
    EXPECT_EQ(prout_count(), 0u);
    EXPECT_TRUE(has_message(msgs, std::string("Key [") + kOtherKeyText +
                                      "] is not registered on disk, nothing to preempt."));
    EXPECT_EQ(lun.registration(third), kThirdKey);
}

TEST_F(ReserveTest, TakeRefusesToPreemptThisHostsOwnKey) {
    reserve_for(other, kOtherKey);
    opts.settings.pgr3_take_key = kHostKey;
    start_capture();
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();
    EXPECT_EQ(prout_count(), 0u);
    EXPECT_TRUE(has_message(
        msgs, std::string("Refusing to pre-empt this host's own key [") + kHostKeyText + "]"));
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
}

TEST_F(ReserveTest, TakeOfAGivenKeyFailsWhenTheKeysCannotBeRead) {
    reserve_for(self, kHostKey);
    lun.set_registration(other, kOtherKey);
    opts.settings.pgr3_take_key = kOtherKey;
    // The registration check reads the keys (answered here as the unit would); the key list
    // read of the take itself then fails.
    std::vector<uint8_t> keys{0, 0, 0, 1, 0, 0, 0, 16};
    keys.insert(keys.end(), kHostKey.begin(), kHostKey.end());
    keys.insert(keys.end(), kOtherKey.begin(), kOtherKey.end());
    lun.canned_reply(keys, 1, soft_scsi::match_prin(PR_IN_READ_KEYS));
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prin(PR_IN_READ_KEYS));
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 0u);
    EXPECT_EQ(lun.registration(other), kOtherKey);
}

TEST_F(ReserveTest, RefusedPreemptOfAGivenKeyFails) {
    reserve_for(other, kOtherKey);
    lun.set_registration(self, kHostKey);
    opts.settings.pgr3_take_key = kOtherKey;
    opts.settings.pgr3_retry = 1;
    lun.reply_status(kReservationConflict, soft_scsi::kForever,
                     soft_scsi::match_prout(PR_OUT_PREEMPT_AND_ABORT));
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 2u);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
}

TEST_F(ReserveTest, TakeOfAGivenKeyByAnUnregisteredHostTakesNothing) {
    // This host was fenced (its key removed) before its own take: it must not register again
    // and pre-empt its fencer, whatever state the disc is in.
    struct row_t {
        const char *name;
        bool reserved_by_victim;
        bool quiet;
    };
    const row_t rows[] = {
        {"victim holds", true, false},
        {"free disc", false, false},
        {"victim holds, quiet", true, true},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        const int me = unit.add_path();
        const int victim = unit.add_path();
        unit.set_registration(victim, kOtherKey);
        if (row.reserved_by_victim) {
            unit.set_reservation(victim, kTypeWERO);
        }
        disk_device_t device = make_disk_device(unit.path(me).c_str());
        opts.current_device = &device;
        opts.settings.pgr3_take_key = kOtherKey;
        opts.settings.quiet = row.quiet;
        ASSERT_TRUE(vorl::open_device(*opts.current_device));
        start_capture();
        EXPECT_FALSE(pgr3_preempt(opts.settings, device));
        const auto msgs = stop_capture();
        close_device(*opts.current_device);
        EXPECT_TRUE(unit.prout_log().empty());
        EXPECT_EQ(unit.registration(victim), kOtherKey);
        EXPECT_FALSE(unit.registration(me));
        EXPECT_EQ(unit.reserved(), row.reserved_by_victim);
        EXPECT_EQ(device.host_key_registered, false);
        EXPECT_EQ(msgs, std::vector<std::string>{std::string("this host's key [") + kHostKeyText +
                                                 "] is not registered on device [" + unit.path(me) +
                                                 "]: takes nothing"});
    }
}

TEST_F(ReserveTest, TakeOfAGivenKeyThatCannotReadTheKeysTakesNothing) {
    reserve_for(other, kOtherKey);
    lun.set_registration(self, kHostKey);
    opts.settings.pgr3_take_key = kOtherKey;
    opts.settings.transient_budget_ms = 0;
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prin(PR_IN_READ_KEYS));
    start_capture();
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();
    EXPECT_EQ(prout_count(), 0u);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].rfind("cannot read the registered keys on device [" + path() + "]: ", 0), 0u)
        << msgs[0];
    EXPECT_NE(msgs[0].find(": takes nothing"), std::string::npos) << msgs[0];
}

TEST_F(ReserveTest, TakeOfAGivenKeyThroughAnUnregisteredPathIsRefusedByTheDisc) {
    // The key is listed, but through another path of this host: this path is not registered,
    // and the take registers nothing, so the disc refuses the pre-empt and nothing changes.
    reserve_for(other, kOtherKey);
    lun.set_registration(third, kHostKey);
    opts.settings.pgr3_take_key = kOtherKey;
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    const auto prout = lun.prout_log();
    ASSERT_EQ(prout.size(), 1u);
    EXPECT_EQ(prout[0].action, PR_OUT_PREEMPT_AND_ABORT);
    EXPECT_EQ(prout[0].status, kReservationConflict);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    EXPECT_FALSE(lun.registration(self));
}

TEST_F(ReserveTest, PlainTakeStillRegistersFirst) {
    reserve_for(other, kOtherKey);
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    const auto prout = lun.prout_log();
    ASSERT_EQ(prout.size(), 2u);
    EXPECT_EQ(prout[0].action, PR_OUT_REGISTER);
    EXPECT_EQ(prout[1].action, PR_OUT_PREEMPT_AND_ABORT);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    EXPECT_FALSE(lun.registration(other));
}

}  // namespace

}  // namespace vorl
