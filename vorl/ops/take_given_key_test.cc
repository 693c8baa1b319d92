// Take with a given key (-K) on the software unit: that key removed whoever holds the disc,
// this host's own key never.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>

#include "ops/reserve.h"
#include "run_fixture.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kReservationConflict;
using soft_scsi::kTypeWERO;

// Drives `pgr3_preempt` with `pgr3_take_key` set and checks which PERSISTENT RESERVE OUT commands
// reach the unit, who is registered and who holds the disc afterwards. The path through the call
// shows in the tests: this host's own key is refused as a target, this host must already be
// registered, the target key must be listed, a free disc is reserved first, and then the target is
// pre-empted. Unlike a plain take, it does not register this host. Each stage that fails must
// leave the disc's registrations and holder as they were.
class TakeGivenKeyTest : public open_disc_fixture {};

// ---- Take with a given key (-K) ----

enum class holder_t { none, self, victim, third };

TEST_F(TakeGivenKeyTest, TakeOfAGivenKeyRemovesItWhoeverHoldsTheDisc) {
    struct row_t {
        const char *name;
        holder_t holder;
        std::vector<uint8_t> actions;  // PERSISTENT RESERVE OUT service actions, in order
        holder_t holder_after;
        const char *message;
    };
    // A free disc is reserved before the pre-empt, so this host ends up as holder there too. When
    // a third host holds the disc, removing the victim's key does not move the reservation. The
    // message says "took reservation" only when the victim was the holder, otherwise "removed
    // key".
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
        // Anything but `self` and `victim` maps to the bystander, `none` included, so a free disc
        // has to be sorted out before the call, as the next condition does.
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
            // The pre-empt names the victim in the service action key and proves this host's right
            // with its own registered key. Swapping the two would aim the command at this host.
            if (r.action == PR_OUT_PREEMPT_AND_ABORT) {
                EXPECT_EQ(r.sa_key, kOtherKey);
                EXPECT_EQ(r.key, kHostKey);
                EXPECT_EQ(r.type, kTypeWERO);
            }
        }
        // The exact list is compared, so a REGISTER or a repeated pre-empt would fail the row.
        EXPECT_EQ(actions, row.actions);
        // Both paths lose their registration to one command, because a pre-empt works on a key and
        // not on a single path.
        EXPECT_FALSE(unit.registration(victim));
        EXPECT_FALSE(unit.registration(victim2));
        EXPECT_EQ(unit.registration(me), kHostKey);
        EXPECT_EQ(unit.registration(bystander), kThirdKey);
        // In the third-host row the holder must be unchanged, in the others it must be this host.
        EXPECT_EQ(unit.holder(), std::optional<int>(nexus_of(row.holder_after)));
        EXPECT_TRUE(has_message(msgs, row.message));
    }
}

TEST_F(TakeGivenKeyTest, TakeOfAGivenKeyThatIsNotRegisteredSendsNoPreempt) {
    reserve_for(self, kHostKey);
    lun.set_registration(third, kThirdKey);
    opts.settings.pgr3_take_key = kOtherKey;
    start_capture();
    // A key that is already gone counts as success, since the wanted result is reached without a
    // command.
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();
    // Without an argument the count covers each service action, so a stray REGISTER or RESERVE
    // would show too.
    EXPECT_EQ(prout_count(), 0u);
    EXPECT_TRUE(has_message(msgs, std::string("Key [") + kOtherKeyText +
                                      "] is not registered on disk, nothing to preempt."));
    EXPECT_EQ(lun.registration(third), kThirdKey);
}

TEST_F(TakeGivenKeyTest, TakeRefusesToPreemptThisHostsOwnKey) {
    reserve_for(other, kOtherKey);
    // This host is not registered here either, yet the message below is the refusal. That fixes
    // the order: the target is compared with the own key before the registration is checked.
    opts.settings.pgr3_take_key = kHostKey;
    start_capture();
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();
    EXPECT_EQ(prout_count(), 0u);
    EXPECT_TRUE(has_message(
        msgs, std::string("Refusing to pre-empt this host's own key [") + kHostKeyText + "]"));
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
}

TEST_F(TakeGivenKeyTest, TakeOfAGivenKeyFailsWhenTheKeysCannotBeRead) {
    reserve_for(self, kHostKey);
    lun.set_registration(other, kOtherKey);
    opts.settings.pgr3_take_key = kOtherKey;
    // The registration check reads the keys (answered here as the unit would); the key list
    // read of the take itself then fails.
    std::vector<uint8_t> keys{0, 0, 0, 1, 0, 0, 0, 16};
    // The header gives generation 1 and a length of 16 bytes, so exactly two 8-byte keys must
    // follow. This host's key has to be among them or the take would stop at the registration
    // check.
    keys.insert(keys.end(), kHostKey.begin(), kHostKey.end());
    keys.insert(keys.end(), kOtherKey.begin(), kOtherKey.end());
    // Planned in this order, the first key read gets the prepared list and the later ones fail.
    // That gets the take past its first check and lets it fail at the second read.
    lun.canned_reply(keys, 1, soft_scsi::match_prin(PR_IN_READ_KEYS));
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prin(PR_IN_READ_KEYS));
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 0u);
    EXPECT_EQ(lun.registration(other), kOtherKey);
}

TEST_F(TakeGivenKeyTest, RefusedPreemptOfAGivenKeyFails) {
    reserve_for(other, kOtherKey);
    // Needed to get as far as the pre-empt: without a registration the take would stop before
    // sending it.
    lun.set_registration(self, kHostKey);
    opts.settings.pgr3_take_key = kOtherKey;
    opts.settings.pgr3_retry = 1;
    lun.reply_status(kReservationConflict, soft_scsi::kForever,
                     soft_scsi::match_prout(PR_OUT_PREEMPT_AND_ABORT));
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    // One retry means 1 + 1 = 2 attempts, both refused.
    EXPECT_EQ(prout_count(PR_OUT_PREEMPT_AND_ABORT), 2u);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
}

TEST_F(TakeGivenKeyTest, TakeOfAGivenKeyByAnUnregisteredHostTakesNothing) {
    // This host was fenced (its key removed) before its own take: it must not register again
    // and pre-empt its fencer, whatever state the disc is in.
    struct row_t {
        const char *name;
        bool reserved_by_victim;
        bool quiet;
    };
    // The free disc matters because reserving it would need a registration as well. The quiet row
    // shows that the refusal is printed regardless of quiet.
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
        // Not even a REGISTER may be sent, as it would undo the fencing.
        EXPECT_TRUE(unit.prout_log().empty());
        EXPECT_EQ(unit.registration(victim), kOtherKey);
        EXPECT_FALSE(unit.registration(me));
        EXPECT_EQ(unit.reserved(), row.reserved_by_victim);
        // The registration check also leaves its answer in the device record.
        EXPECT_EQ(device.host_key_registered, false);
        // Exactly one line is expected, in the quiet row too.
        EXPECT_EQ(msgs, std::vector<std::string>{std::string("this host's key [") + kHostKeyText +
                                                 "] is not registered on device [" + unit.path(me) +
                                                 "]: takes nothing"});
    }
}

TEST_F(TakeGivenKeyTest, TakeOfAGivenKeyThatCannotReadTheKeysTakesNothing) {
    reserve_for(other, kOtherKey);
    lun.set_registration(self, kHostKey);
    opts.settings.pgr3_take_key = kOtherKey;
    opts.settings.transient_budget_ms = 0;
    // Here the very first key read fails, so it is unknown whether this host is registered. That
    // is treated like not being registered: nothing is sent.
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prin(PR_IN_READ_KEYS));
    start_capture();
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    const auto msgs = stop_capture();
    EXPECT_EQ(prout_count(), 0u);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    ASSERT_EQ(msgs.size(), 1u);
    // `rfind` with position 0 tests for a prefix. The error text between the prefix and ": takes
    // nothing" is left open.
    EXPECT_EQ(msgs[0].rfind("cannot read the registered keys on device [" + path() + "]: ", 0), 0u)
        << msgs[0];
    EXPECT_NE(msgs[0].find(": takes nothing"), std::string::npos) << msgs[0];
}

TEST_F(TakeGivenKeyTest, TakeOfAGivenKeyThroughAnUnregisteredPathIsRefusedByTheDisc) {
    // The key is listed, but through another path of this host: this path is not registered,
    // and the take registers nothing, so the disc refuses the pre-empt and nothing changes.
    reserve_for(other, kOtherKey);
    // The key list names keys without their paths, so the registration check finds this host's key
    // although the path in use has none.
    lun.set_registration(third, kHostKey);
    opts.settings.pgr3_take_key = kOtherKey;
    EXPECT_FALSE(pgr3_preempt(opts.settings, dev));
    const auto prout = lun.prout_log();
    ASSERT_EQ(prout.size(), 1u);
    EXPECT_EQ(prout[0].action, PR_OUT_PREEMPT_AND_ABORT);
    // No reply was planned, so the conflict is the unit's own answer to a command from an
    // unregistered path.
    EXPECT_EQ(prout[0].status, kReservationConflict);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    EXPECT_FALSE(lun.registration(self));
}

TEST_F(TakeGivenKeyTest, PlainTakeStillRegistersFirst) {
    reserve_for(other, kOtherKey);
    EXPECT_TRUE(pgr3_preempt(opts.settings, dev));
    const auto prout = lun.prout_log();
    // With no key given, the same call registers this host and then pre-empts the holder, two
    // commands in that order.
    ASSERT_EQ(prout.size(), 2u);
    EXPECT_EQ(prout[0].action, PR_OUT_REGISTER);
    EXPECT_EQ(prout[1].action, PR_OUT_PREEMPT_AND_ABORT);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    EXPECT_FALSE(lun.registration(other));
}

}  // namespace

}  // namespace vorl
