// Key registration and the reads of registered keys and of the holder, on the software unit.
#include "ops/keys.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "run_fixture.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kPersistentReserveIn;
using soft_scsi::kReservationConflict;

// Tests put the unit into a known state through `lun`, call the function under test through `dev`,
// and then compare its result with the unit's own registration table and command log, so a wrong
// return value and a wrong effect on the disc are both caught.
class KeysTest : public open_disc_fixture {
  protected:
    // Counts the READ KEYS commands (PERSISTENT RESERVE IN, service action 0) that reached the
    // unit, which shows whether a call read the list once, read it again with a larger buffer, or
    // went back to it after a failure.
    size_t read_keys_count() const { return lun.requests(kPersistentReserveIn, 0).size(); }
};

TEST_F(KeysTest, KeyListFollowsTheUnitsOrder) {
    // The foreign key is registered first on purpose: the expected list then differs from one that
    // puts this host's key in front. Replacement of a stale key walks the list in this order, so
    // the order is part of the behaviour.
    lun.set_registration(other, kOtherKey);
    lun.set_registration(self, kHostKey);
    pr_reply_t reply;
    const std::optional<key_list_t> keys = pgr3_get_current_key_list(opts.settings, dev, &reply);
    EXPECT_EQ(reply.outcome, pr_outcome_t::good);
    ASSERT_TRUE(keys);
    EXPECT_EQ(*keys, (key_list_t{kOtherKey, kHostKey}));
}

TEST_F(KeysTest, KeyListOfAFailedReadIsEmptyWithTheFailureShown) {
    lun.set_registration(self, kHostKey);
    // The unit does hold a key here, so the empty optional can only come from the failed read. An
    // unreadable list must stay distinct from a list that was read and has no keys.
    lun.fail_request(EIO, 1, soft_scsi::match_prin(0));
    pr_reply_t reply;
    const std::optional<key_list_t> keys = pgr3_get_current_key_list(opts.settings, dev, &reply);
    EXPECT_NE(reply.outcome, pr_outcome_t::good);
    EXPECT_FALSE(keys);
}

TEST_F(KeysTest, PresenceTestReportsEveryForeignKeyUnlessQuiet) {
    struct row_t {
        bool quiet;
        size_t lines;
    };
    // Two foreign keys give two lines, one per key in list order, and none with quiet set. The
    // answer is false in both rows: quiet changes what is written, not what is found.
    for (const row_t row : {row_t{false, 2}, row_t{true, 0}}) {
        SCOPED_TRACE(row.quiet);
        lun.set_registration(other, kOtherKey);
        lun.set_registration(third, kThirdKey);
        opts.settings.quiet = row.quiet;
        start_capture();
        EXPECT_EQ(pgr3_key_is_registered(&kHostKey, opts.settings, dev), false);
        const auto msgs = stop_capture();
        ASSERT_EQ(msgs.size(), row.lines);
        if (row.lines == 2) {
            EXPECT_EQ(msgs[0], std::string("Found key from other node [") + kOtherKeyText +
                                   "] != my key [" + kHostKeyText + "]");
            EXPECT_EQ(msgs[1], std::string("Found key from other node [") + kThirdKeyText +
                                   "] != my key [" + kHostKeyText + "]");
        }
    }
}

TEST_F(KeysTest, PresenceTestFindsAKeyRegisteredThroughTwoPaths) {
    lun.set_registration(self, kHostKey);
    lun.set_registration(other, kHostKey);
    // The unit lists one entry per nexus, so the same key appears twice. The lookup has to accept
    // such duplicates as an ordinary match.
    ASSERT_EQ(lun.registered_keys().size(), 2u);
    EXPECT_EQ(pgr3_key_is_registered(&kHostKey, opts.settings, dev), true);
}

TEST_F(KeysTest, PresenceTestCountsAFailedReadAsNotRegistered) {
    lun.set_registration(self, kHostKey);
    lun.fail_request(EIO, 1, soft_scsi::match_prin(0));
    // The key is on the unit, yet the answer is false: this result alone does not tell an absent
    // key from an unread list. A caller that needs the difference has to read the list itself and
    // look at the reply.
    EXPECT_EQ(pgr3_key_is_registered(&kHostKey, opts.settings, dev), false);
}

TEST_F(KeysTest, ListedKeyIsRegisteredAgainThroughThisPath) {
    // The key may be listed for this path or only for another path (I_T nexus) of this host:
    // either way one REGISTER AND IGNORE EXISTING KEY leaves this path registered with it, and
    // changes nothing else.
    struct row_t {
        const char *name;
        bool this_path;
        bool other_path;
    };
    const row_t rows[] = {
        {"registered through this path", true, false},
        {"registered through another path only", false, true},
        {"registered through both", true, true},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        // A fresh unit per row keeps the command log and the registrations of one row out of the
        // next. The three values are the path under test, this host's second path and the other
        // host's path.
        const auto [me, me_again, them] =
            this_host_on_two_paths(unit, row.this_path, row.other_path);
        // The other host holds a reservation during the call, so the holder check at the end of
        // the row can show that registering again does not disturb it.
        unit.set_reservation(them, soft_scsi::kTypeWERO);
        disk_device_t device = make_disk_device(unit.path(me).c_str());
        ASSERT_TRUE(vorl::open_device(device));
        EXPECT_EQ(pgr3_register_key(opts.settings, device, &kHostKey), true);
        EXPECT_EQ(device.host_key_registered, true);
        close_device(device);
        const auto prout = unit.prout_log();
        ASSERT_EQ(prout.size(), 1u);
        EXPECT_EQ(prout[0].action, PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY);
        // This service action does not compare the reservation key field with what is registered,
        // so it goes out as zero. The key to register travels in the service action key.
        EXPECT_EQ(prout[0].key, pgr3_key_t{});
        EXPECT_EQ(prout[0].sa_key, kHostKey);
        EXPECT_EQ(prout[0].status, soft_scsi::kGood);
        EXPECT_EQ(unit.registration(me), std::optional<pgr3_key_t>(kHostKey));
        // The second path keeps just what the row gave it: nothing in the first row, the host key
        // in the other two. A registration belongs to one nexus and does not spread to its
        // sibling.
        EXPECT_EQ(unit.registration(me_again),
                  row.other_path ? std::optional<pgr3_key_t>(kHostKey) : std::nullopt);
        EXPECT_EQ(unit.registration(them), std::optional<pgr3_key_t>(kOtherKey));
        EXPECT_EQ(unit.holder(), std::optional<int>(them));
    }
}

TEST_F(KeysTest, RefusedRegistrationOfThisPathFails) {
    // The key is listed, but through another path only, so registration takes the ignore-existing
    // branch. With that command failing for good, finding the key in the list must not count as
    // success, since this path would still be unregistered.
    lun.set_registration(other, kHostKey);
    lun.fail_request(EIO, soft_scsi::kForever,
                     soft_scsi::match_prout(PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY));
    start_capture();
    EXPECT_EQ(pgr3_register_key(opts.settings, dev, &kHostKey), false);
    EXPECT_TRUE(has_message(stop_capture(), "Failed to register key on disk."));
    EXPECT_EQ(dev.host_key_registered, false);
    EXPECT_FALSE(lun.registration(self));
}

TEST_F(KeysTest, RegisteringBesideForeignKeysSendsOneRegisterWithAZeroKey) {
    lun.set_registration(other, kOtherKey);
    lun.set_registration(third, kThirdKey);
    start_capture();
    EXPECT_EQ(pgr3_register_key(opts.settings, dev, &kHostKey), true);
    const auto msgs = stop_capture();
    const auto prout = lun.prout_log();
    ASSERT_EQ(prout.size(), 1u);
    // The host key is not in the list, so plain REGISTER is used. Its zero reservation key is
    // right for a nexus without a registration, and because it is accepted at once neither foreign
    // key is tried as an old key.
    EXPECT_EQ(prout[0].action, PR_OUT_REGISTER);
    EXPECT_EQ(prout[0].key, pgr3_key_t{});
    EXPECT_EQ(prout[0].sa_key, kHostKey);
    EXPECT_EQ(lun.registration(self), kHostKey);
    EXPECT_TRUE(
        has_message(msgs, std::string("Registering PGR3 key [") + kHostKeyText + "] on disk"));
}

TEST_F(KeysTest, StaleKeyIsReplacedAfterTheForeignKeysListedBeforeItAreRefused) {
    // Both foreign keys were registered before this path's stale key, so they are tried first.
    lun.set_registration(other, kOtherKey);
    lun.set_registration(third, kThirdKey);
    lun.set_registration(self, kStaleKey);
    debug_level_guard debug(1);
    start_capture();
    EXPECT_EQ(pgr3_register_key(opts.settings, dev, &kHostKey), true);
    const auto msgs = stop_capture(true);

    const auto prout = lun.prout_log();
    ASSERT_EQ(prout.size(), 4u);
    // The zero key is refused because this path already has a registration. The listed keys then
    // follow as the old key: the unit compares each with the registration of the sending path, so
    // the two foreign keys conflict without harming their owners, and only the stale key matches.
    // That makes three conflicts, then one good reply at index 3.
    const pgr3_key_t expected_keys[] = {pgr3_key_t{}, kOtherKey, kThirdKey, kStaleKey};
    for (size_t i = 0; i < prout.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(prout[i].action, PR_OUT_REGISTER);
        EXPECT_EQ(prout[i].key, expected_keys[i]);
        EXPECT_EQ(prout[i].sa_key, kHostKey);
        EXPECT_EQ(prout[i].status, i < 3 ? kReservationConflict : soft_scsi::kGood);
    }
    // Only this path's registration changed.
    EXPECT_EQ(lun.registration(self), kHostKey);
    EXPECT_EQ(lun.registration(other), kOtherKey);
    EXPECT_EQ(lun.registration(third), kThirdKey);

    EXPECT_TRUE(has_message(msgs,
                            "Reservation conflict from key registration - this initiator already "
                            "has key registered - clearing."));
    for (const char *old_key : {kOtherKeyText, kThirdKeyText, kStaleKeyText}) {
        EXPECT_TRUE(has_message(msgs, std::string("Attempt to replace [") + old_key +
                                          "] with my key [" + kHostKeyText + "]"))
            << old_key;
    }
    EXPECT_TRUE(has_message(msgs, std::string("Successfully replaced initiator key on disk [") +
                                      kStaleKeyText + "]==>[" + kHostKeyText + "]"));
}

TEST_F(KeysTest, ReplacementStopsAtTheStaleKey) {
    // The stale key is listed first here, the reverse of the test above, so the walk ends after
    // one replacement attempt.
    lun.set_registration(self, kStaleKey);
    lun.set_registration(other, kOtherKey);
    EXPECT_EQ(pgr3_register_key(opts.settings, dev, &kHostKey), true);
    // The zero-key REGISTER, then the stale key; the foreign key after it is never tried.
    EXPECT_EQ(prout_count(PR_OUT_REGISTER), 2u);
    EXPECT_EQ(lun.registration(self), kHostKey);
}

TEST_F(KeysTest, RegisterThatIsNotIssuedFailsWithoutReadingTheKeysAgain) {
    // A command that was never issued brings no verdict from the unit, so there is no conflict to
    // resolve and no stale key to look for. This differs from a refusal, which starts the
    // replacement.
    lun.fail_request(EIO, 1, soft_scsi::match_prout(PR_OUT_REGISTER));
    start_capture();
    EXPECT_EQ(pgr3_register_key(opts.settings, dev, &kHostKey), false);
    const auto msgs = stop_capture();
    // The one read is the lookup that chose between the two register commands; a replacement
    // attempt would show up as more work after it.
    EXPECT_EQ(read_keys_count(), 1u);
    EXPECT_FALSE(lun.registration(self));
    EXPECT_TRUE(has_message(msgs, "Failed to register key on disk."));
}

TEST_F(KeysTest, RefusalOtherThanAConflictIsNamedAndReplacementTried) {
    lun.set_registration(other, kOtherKey);
    // Only the first REGISTER gets this reply. The second, which offers the foreign key as the old
    // one, is judged by the unit's normal rules and refused because this path has no registration
    // to match, hence two commands in total.
    lun.check_condition({soft_scsi::kIllegalRequest, 0x26, 0x00}, 1,
                        soft_scsi::match_prout(PR_OUT_REGISTER));
    debug_level_guard debug(1);
    start_capture();
    // The unit refused the first REGISTER; the foreign key cannot be replaced either.
    EXPECT_EQ(pgr3_register_key(opts.settings, dev, &kHostKey), false);
    const auto msgs = stop_capture(true);
    EXPECT_TRUE(
        has_message(msgs, "Non zero SCSI status [1] from key registration: Check Condition"));
    EXPECT_TRUE(has_message(msgs, "Failed to register key on disk."));
    EXPECT_EQ(prout_count(PR_OUT_REGISTER), 2u);
    EXPECT_FALSE(lun.registration(self));
    EXPECT_EQ(lun.registration(other), kOtherKey);
}

TEST_F(KeysTest, QuietRegistrationWritesOnlyTheFailureLine) {
    lun.set_registration(other, kOtherKey);
    lun.fail_request(EIO, 1, soft_scsi::match_prout(PR_OUT_REGISTER));
    opts.settings.quiet = true;
    start_capture();
    EXPECT_EQ(pgr3_register_key(opts.settings, dev, &kHostKey), false);
    // Comparing the whole list, not searching it, also proves that the line announcing the
    // registration was held back. The failure line is written in spite of quiet.
    EXPECT_EQ(stop_capture(), std::vector<std::string>{"Failed to register key on disk."});
}

TEST_F(KeysTest, UnregisteringAnUnregisteredKeySendsNothing) {
    lun.set_registration(other, kOtherKey);
    // The wanted end state is already there, so the call succeeds after reading the list. The
    // foreign key makes that list non-empty, which shows that the decision rests on the key and
    // not on the count.
    EXPECT_EQ(pgr3_unregister_key(opts.settings, dev, &kHostKey), true);
    EXPECT_EQ(prout_count(), 0u);
    EXPECT_EQ(lun.registration(other), kOtherKey);
}

TEST_F(KeysTest, UnregisteringSendsAZeroServiceActionKeyAndLogsEvenWhenQuiet) {
    lun.set_registration(self, kHostKey);
    opts.settings.quiet = true;
    start_capture();
    EXPECT_EQ(pgr3_unregister_key(opts.settings, dev, &kHostKey), true);
    EXPECT_EQ(stop_capture(), std::vector<std::string>{std::string("Unregistering PGR3 key [") +
                                                       kHostKeyText + "] from disk"});
    const auto prout = lun.prout_log();
    ASSERT_EQ(prout.size(), 1u);
    EXPECT_EQ(prout[0].action, PR_OUT_REGISTER);
    EXPECT_EQ(prout[0].key, kHostKey);
    // REGISTER with a zero service action key removes the registration. The reservation key field
    // must carry the key currently registered for this path, or the unit answers with a conflict.
    EXPECT_EQ(prout[0].sa_key, pgr3_key_t{});
    EXPECT_FALSE(lun.registration(self));
}

TEST_F(KeysTest, UnregisterFailuresAreReported) {
    struct row_t {
        const char *name;
        bool not_issued;
        std::string line;
    };
    const std::string key = kHostKeyText;
    const row_t rows[] = {
        {"not issued", true,
         "ioctl() call failed when unregistering PGR3 key [" + key +
             "] from disk: Input/output error"},
        {"refused", false,
         "unregister key PGR3 key [" + key + "] failed, with SCSI error: Reservation Conflict"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        // Set again for each row, so the key is present whatever the previous row did. Each fault
        // covers a single REGISTER, the one that the unregistration sends.
        lun.set_registration(self, kHostKey);
        if (row.not_issued) {
            lun.fail_request(EIO, 1, soft_scsi::match_prout(PR_OUT_REGISTER));
        } else {
            lun.reply_status(kReservationConflict, 1, soft_scsi::match_prout(PR_OUT_REGISTER));
        }
        start_capture();
        EXPECT_EQ(pgr3_unregister_key(opts.settings, dev, &kHostKey), false);
        const auto msgs = stop_capture();
        EXPECT_TRUE(has_message(msgs, row.line)) << captured;
        // The false result agrees with the unit: after either failure the registration is still
        // there.
        EXPECT_EQ(lun.registration(self), kHostKey);
    }
}

/// Registers `count` keys of other hosts (nexuses 100 and up, none of them a path of the test).
void register_foreign_keys(soft_scsi::soft_scsi_target &lun, size_t count) {
    // The index fills the last two bytes, high byte first, so keys stay distinct past 255: index
    // 299 ends in 0x01, 0x2b and sits on nexus 399.
    for (size_t i = 0; i < count; ++i) {
        const pgr3_key_t key{
            0xf0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        lun.set_registration(static_cast<int>(100 + i), key);
    }
}

TEST_F(KeysTest, KeyPastTheFirst255RegistrationsIsFoundAndRemoved) {
    // 300 registrations do not fit the first 2048-byte reply; this host's key is the 301st.
    register_foreign_keys(lun, 300);
    lun.set_registration(self, kHostKey);
    opts.settings.quiet = true;
    EXPECT_EQ(pgr3_key_is_registered(&kHostKey, opts.settings, dev), true);
    // A reply is an 8-byte header and 8 bytes per key, so 2048 bytes hold (2048 - 8) / 8 = 255
    // keys. The 301 keys need 2416 bytes, which takes a second, larger read.
    EXPECT_EQ(read_keys_count(), 2u);

    start_capture();
    EXPECT_EQ(pgr3_unregister_key(opts.settings, dev, &kHostKey), true);
    stop_capture();
    const auto prout = lun.prout_log();
    ASSERT_EQ(prout.size(), 1u);
    EXPECT_EQ(prout[0].key, kHostKey);
    EXPECT_EQ(prout[0].sa_key, pgr3_key_t{});
    EXPECT_FALSE(lun.registration(self));
    // All 300 foreign registrations survive; just this host's key was removed.
    EXPECT_EQ(lun.registrations().size(), 300u);
}

TEST_F(KeysTest, IncompleteKeyListIsNoProofThatTheKeyIsGone) {
    // The keys that did not arrive may hold this host's: the unregistration does not take the
    // keys that did for the whole list, and leaves the key where it is.
    struct row_t {
        const char *name;
        size_t foreign;
        std::function<void(soft_scsi::soft_scsi_target &)> fault;
        std::string detail;
    };
    // Sixteen bytes are the header and one key, so the first row receives 1 of 2 keys, and this
    // host's is the missing one. In the second row the length announces two keys while one exists:
    // this host's key does arrive, yet the list is still rejected as incomplete.
    const row_t rows[] = {
        {"reply cut after the first key", 1,
         [](auto &unit) { unit.truncate_reply(16, soft_scsi::kForever, soft_scsi::match_prin(0)); },
         "incomplete key list (1 of 2 keys)"},
        {"a key announced that is not sent", 0,
         [](auto &unit) { unit.lie_additional_length(16, soft_scsi::kForever); },
         "incomplete key list (1 of 2 keys)"},
        {"the whole list cut on its second read", 300,
         [](auto &unit) {
             // The first 2048-byte read is unaffected by this limit; the larger read that follows
             // is cut to the same 255 keys. The fault is permanent, so reading again would not
             // complete the list.
             unit.truncate_reply(2048, soft_scsi::kForever, soft_scsi::match_prin(0));
         },
         "incomplete key list (255 of 301 keys)"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        // A unit of its own for each row, this host's key registered last.
        soft_scsi::soft_scsi_target unit;
        const int me = unit.add_path();
        register_foreign_keys(unit, row.foreign);
        unit.set_registration(me, kHostKey);
        row.fault(unit);
        disk_device_t disc = make_disk_device(unit.path(me).c_str());
        ASSERT_TRUE(vorl::open_device(disc));
        start_capture();
        EXPECT_EQ(pgr3_unregister_key(opts.settings, disc, &kHostKey), false);
        const auto msgs = stop_capture();
        EXPECT_TRUE(
            has_message(msgs, std::string("unregister PGR3 key [") + kHostKeyText +
                                  "] failed, cannot read the registered keys: " + row.detail))
            << captured;
        // No reservation command at all went out: an unproven list leads to a reported failure,
        // not to a removal on a guess.
        EXPECT_TRUE(unit.prout_log().empty());
        EXPECT_EQ(unit.registration(me), kHostKey);
        close_device(disc);
    }
}

TEST_F(KeysTest, HolderReadOfAFreeDiscIsEmptyAndNamesNoKey) {
    // The disc has a registration but no reservation. A registered key must not be mistaken for a
    // holder, neither in the result nor in the debug output.
    lun.set_registration(self, kHostKey);
    debug_level_guard debug(1);
    start_capture();
    EXPECT_FALSE(pgr3_get_current_res_key(opts.settings, dev, nullptr));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("reservation key ["), std::string::npos) << out;
}

TEST_F(KeysTest, HolderReadFillsTheCallersRecord) {
    reserve_for(other, kOtherKey, soft_scsi::kTypeEA);
    // 258 is 0x00000102, with two different non-zero bytes, so a generation decoded in the wrong
    // byte order or cut to one byte would not compare equal.
    lun.set_generation(258);
    prin_response_t response{};
    const std::optional<pgr3_key_t> holder =
        pgr3_get_current_res_key(opts.settings, dev, &response);
    EXPECT_EQ(holder, kOtherKey);
    const auto &resv = response.prin_union.prin_response_read_resv;
    EXPECT_EQ(resv.pr_generation, 258u);
    EXPECT_EQ(resv.type, soft_scsi::kTypeEA);
    EXPECT_EQ(resv.scope, 0);
    EXPECT_EQ(resv.key_count, 1u);
}

TEST_F(KeysTest, HolderReadThatFailsIsEmpty) {
    reserve_for(other, kOtherKey);
    // A reservation is really held here, and the failing command is READ RESERVATION (service
    // action 1). The result looks the same as for a free disc, so callers that must tell the two
    // apart have to pass a reply and check its outcome.
    lun.fail_request(EIO, 1, soft_scsi::match_prin(1));
    EXPECT_FALSE(pgr3_get_current_res_key(opts.settings, dev, nullptr));
}

}  // namespace

}  // namespace vorl
