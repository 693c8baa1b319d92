// Release on the software unit: what is sent, what the unit keeps, and the reserved-drives entry.
#include "ops/release.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "host/reserved_drives.h"
#include "run_fixture.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kTypeEA;
using soft_scsi::kTypeWERO;

class ReleaseTest : public open_disc_fixture {
  protected:
    /// As the dispatcher does before a release: the disc is recorded released.
    void record_released() { opts.state.reserved_changes.mark_released(dev.path.c_str()); }
    /// The release, its disc kept on the list as the dispatcher keeps it; 0, or -1 when the
    /// release failed.
    int release() {
        const release_outcome_t outcome = pgr3_release(opts.settings, dev);
        if (outcome == release_outcome_t::kept) {
            opts.state.reserved_changes.mark_kept(dev.path.c_str());
        }
        return release_failed(outcome) ? -1 : 0;
    }
    /// State of the newest in-memory entry of this disc, if any.
    std::optional<drive_op_t> entry_state() {
        const drive_list_entry_t *entry =
            find_entry(opts.state.reserved_changes.entries(), dev.path.c_str());
        if (entry == nullptr) {
            return std::nullopt;
        }
        return entry->drive_op;
    }
};

TEST_F(ReleaseTest, HolderReleasesAndUnregisters) {
    reserve_for(self, kHostKey);
    lun.set_registration(other, kOtherKey);
    record_released();
    start_capture();
    EXPECT_EQ(release(), 0);
    const auto msgs = stop_capture();

    // This path is registered again first (the listed key may be another path's), then the
    // release and the unregistration.
    const auto prout = lun.prout_log();
    ASSERT_EQ(prout.size(), 3u);
    EXPECT_EQ(prout[0].action, PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY);
    EXPECT_EQ(prout[0].sa_key, kHostKey);
    EXPECT_EQ(prout[1].action, PR_OUT_RELEASE);
    EXPECT_EQ(prout[1].key, kHostKey);
    EXPECT_EQ(prout[1].type, kTypeWERO);
    EXPECT_EQ(prout[1].scope, 0);
    EXPECT_EQ(prout[2].action, PR_OUT_REGISTER);
    EXPECT_EQ(prout[2].key, kHostKey);
    EXPECT_EQ(prout[2].sa_key, pgr3_key_t{});
    EXPECT_EQ(dev.host_key_registered, false);

    EXPECT_FALSE(lun.reserved());
    EXPECT_FALSE(lun.registration(self));
    EXPECT_EQ(lun.registration(other), kOtherKey);
    EXPECT_EQ(entry_state(), std::optional<drive_op_t>(op_released));
    EXPECT_EQ(msgs, (std::vector<std::string>{
                        std::string("Found key from other node [") + kOtherKeyText +
                            "] != my key [" + kHostKeyText + "]",
                        path() + ": successfully released.",
                        std::string("Found key from other node [") + kOtherKeyText +
                            "] != my key [" + kHostKeyText + "]",
                        std::string("Unregistering PGR3 key [") + kHostKeyText + "] from disk",
                    }));
}

TEST_F(ReleaseTest, ReleaseWithAnotherTypeIsRefusedAndTheEntrySetBack) {
    reserve_for(self, kHostKey, kTypeWERO);
    opts.settings.PR_code_type_index = 1;  // EA
    record_released();
    start_capture();
    EXPECT_EQ(release(), -1);
    const auto msgs = stop_capture();

    ASSERT_EQ(prout_count(), 2u);
    EXPECT_EQ(lun.prout_log()[0].action, PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY);
    EXPECT_EQ(lun.prout_log()[1].type, kTypeEA);
    EXPECT_EQ(lun.prout_log()[1].status, soft_scsi::kCheckCondition);
    EXPECT_EQ(dev.host_key_registered, true);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    EXPECT_EQ(lun.type(), kTypeWERO);
    EXPECT_EQ(lun.registration(self), kHostKey);
    EXPECT_EQ(entry_state(), std::optional<drive_op_t>(op_reserved));
    EXPECT_EQ(msgs, std::vector<std::string>{path() + ": release failed - Check Condition"});
}

TEST_F(ReleaseTest, DiscHeldByAnotherHostIsLeftAlone) {
    reserve_for(other, kOtherKey);
    lun.set_registration(self, kHostKey);
    record_released();
    for (const bool quiet : {false, true}) {
        SCOPED_TRACE(quiet);
        opts.settings.quiet = quiet;
        start_capture();
        EXPECT_EQ(release(), 0);
        // The conflict line is an error line and is written also when quiet.
        EXPECT_EQ(stop_capture(),
                  std::vector<std::string>{
                      std::string("*** Reservation conflict: reservation is held by a different "
                                  "key [") +
                      kOtherKeyText + "]!"});
    }
    EXPECT_EQ(prout_count(), 0u);
    EXPECT_EQ(lun.holder(), std::optional<int>(other));
    EXPECT_EQ(lun.registration(self), kHostKey);
    // This host does not hold the disc: it stays recorded as released.
    EXPECT_EQ(entry_state(), std::optional<drive_op_t>(op_released));
}

TEST_F(ReleaseTest, RegisteredButUnreservedDiscKeepsTheRegistration) {
    lun.set_registration(self, kHostKey);
    start_capture();
    EXPECT_EQ(release(), 0);
    EXPECT_EQ(stop_capture(), std::vector<std::string>{});
    EXPECT_EQ(prout_count(), 0u);
    EXPECT_EQ(lun.registration(self), kHostKey);
}

TEST_F(ReleaseTest, UnreadableHolderIsAFailedReleaseThatKeepsTheDiscListed) {
    // Whatever keeps the holder from being read (the request failing, a reply cut short, a
    // transient answer that lasts past the budget), the release did not happen.
    struct row_t {
        const char *name;
        std::function<void(soft_scsi::soft_scsi_target &)> fault;
        const char *says;
    };
    const row_t rows[] = {
        {"request fails",
         [](auto &unit) { unit.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prin(1)); },
         "SG_IO request failed: errno 5"},
        {"reply cut short",
         [](auto &unit) { unit.truncate_reply(6, soft_scsi::kForever, soft_scsi::match_prin(1)); },
         "short reply (6 bytes)"},
        {"busy past the budget",
         [](auto &unit) {
             unit.reply_status(soft_scsi::kBusy, soft_scsi::kForever, soft_scsi::match_prin(1));
         },
         "Busy"},
    };
    opts.settings.transient_budget_ms = 30;
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        lun.clear_faults();
        reserve_for(self, kHostKey);
        row.fault(lun);
        record_released();
        start_capture();
        EXPECT_EQ(release(), -1);
        const auto msgs = stop_capture();
        EXPECT_TRUE(has_message(
            msgs,
            "*** " + lun.path(self) + ": cannot read the reservation before release - " + row.says))
            << captured;
        EXPECT_EQ(prout_count(), 0u);
        EXPECT_EQ(lun.holder(), std::optional<int>(self));
        EXPECT_EQ(entry_state(), std::optional<drive_op_t>(op_reserved));
    }
}

TEST_F(ReleaseTest, ReleaseNotIssuedKeepsTheDiscReserved) {
    reserve_for(self, kHostKey);
    lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prout(PR_OUT_RELEASE));
    record_released();
    start_capture();
    EXPECT_EQ(release(), -1);
    EXPECT_EQ(stop_capture(), std::vector<std::string>{});
    EXPECT_EQ(prout_count(PR_OUT_RELEASE), 1u);
    EXPECT_EQ(prout_count(PR_OUT_REGISTER), 0u);
    EXPECT_EQ(lun.holder(), std::optional<int>(self));
    EXPECT_EQ(entry_state(), std::optional<drive_op_t>(op_reserved));
}

TEST_F(ReleaseTest, QuietReleaseWritesOnlyTheUnregistration) {
    struct row_t {
        const char *name;
        uint8_t type_index;
        int32_t result;
        std::vector<std::string> lines;
    };
    const row_t rows[] = {
        {"released",
         2,
         0,
         {std::string("Unregistering PGR3 key [") + kHostKeyText + "] from disk"}},
        {"refused", 1, -1, {}},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        lun.clear_log();
        reserve_for(self, kHostKey);
        opts.settings.quiet = true;
        opts.settings.PR_code_type_index = row.type_index;
        start_capture();
        EXPECT_EQ(release(), row.result);
        EXPECT_EQ(stop_capture(), row.lines);
    }
}

TEST_F(ReleaseTest, FailedUnregistrationFailsTheReleaseButKeepsTheDiscOffTheList) {
    // The key left registered could still let this host write: the release reports failure,
    // though the reservation itself is gone.
    reserve_for(self, kHostKey);
    lun.check_condition({soft_scsi::kIllegalRequest, 0x26, 0x00}, 1,
                        soft_scsi::match_prout(PR_OUT_REGISTER));
    record_released();
    start_capture();
    EXPECT_EQ(release(), -1);
    const auto msgs = stop_capture();
    EXPECT_TRUE(has_message(msgs, std::string("unregister key PGR3 key [") + kHostKeyText +
                                      "] failed, with SCSI error: Check Condition"));
    EXPECT_FALSE(lun.reserved());
    EXPECT_EQ(lun.registration(self), kHostKey);
    EXPECT_EQ(entry_state(), std::optional<drive_op_t>(op_released));
}

TEST_F(ReleaseTest, UnreadableKeysAfterTheReleaseAreNoProofOfUnregistration) {
    // The keys cannot be read in full after the release: the key is not taken for gone.
    const auto keys_reply = [](bool whole) {
        // Another host's key, then this host's; a cut reply ends after the first.
        std::vector<uint8_t> keys = {0, 0, 0, 1, 0, 0, 0, 16};
        keys.insert(keys.end(), kOtherKey.begin(), kOtherKey.end());
        if (whole) {
            keys.insert(keys.end(), kHostKey.begin(), kHostKey.end());
        }
        return keys;
    };
    struct row_t {
        const char *name;
        std::function<void()> later_reads;
        std::string detail;
    };
    const row_t rows[] = {
        {"every later read fails",
         [&] {
             lun.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prin(PR_IN_READ_KEYS));
         },
         "SG_IO request failed: errno 5"},
        {"the next read ends after the first key",
         [&] { lun.canned_reply(keys_reply(false), 1, soft_scsi::match_prin(PR_IN_READ_KEYS)); },
         "incomplete key list (1 of 2 keys)"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        lun.clear_faults();
        lun.clear_log();
        reserve_for(self, kHostKey);
        // The keys read before the release pass; the later ones are as the row says.
        lun.canned_reply(keys_reply(true), 1, soft_scsi::match_prin(PR_IN_READ_KEYS));
        row.later_reads();
        record_released();
        start_capture();
        EXPECT_EQ(release(), -1);
        const auto msgs = stop_capture();
        EXPECT_TRUE(
            has_message(msgs, std::string("unregister PGR3 key [") + kHostKeyText +
                                  "] failed, cannot read the registered keys: " + row.detail))
            << testing::PrintToString(msgs);
        EXPECT_FALSE(lun.reserved());
        EXPECT_EQ(lun.registration(self), kHostKey);
        // This path registered again and the release: no unregistration was sent.
        EXPECT_EQ(prout_count(), 2u);
        EXPECT_EQ(prout_count(PR_OUT_RELEASE), 1u);
        EXPECT_EQ(entry_state(), std::optional<drive_op_t>(op_released));
    }
}

}  // namespace

}  // namespace vorl
