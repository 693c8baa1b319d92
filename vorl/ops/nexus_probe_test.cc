// The probe of a path's registration: one PERSISTENT RESERVE OUT that changes nothing, and how
// each answer is read.
#include "ops/nexus_probe.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "run_fixture.h"

namespace vorl {

namespace {

using namespace pgr3_test;
using soft_scsi::kTypeWERO;

// The probe is run against a software unit whose registrations are known, and its finding is
// compared with them. The tests cover the two answers that carry a finding, faults that pass and
// must be asked through, faults that outlast the reissue budget, and the multipath case, where
// nothing is sent. Besides the finding they check the unit itself, since the probe must leave
// registrations, holder and generation as they were.
class NexusProbeTest : public open_disc_fixture {
  protected:
    // No key is passed, so the probe takes the REGISTER route and does not ask the transport to
    // read the path's registration.
    nexus_probe_t probe() { return pgr3_probe_nexus(opts.settings, dev); }

    /// Settings of an assertion run whose reissues end `ms` from now.
    void as_assertion(int ms) {
        // The deadline is a point in time and starts to run here, so this has to be called right
        // before the probe it limits.
        opts.settings.assertion_run = true;
        opts.settings.command_timeout_ms = 100;
        opts.settings.reissue_deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    }
};

TEST_F(NexusProbeTest, TellsARegisteredPathFromAnUnregisteredOneAndChangesNothing) {
    struct row_t {
        const char *name;
        bool self_registered;
        bool self_holds;
        nexus_registration_t expected;
        uint8_t status;
    };
    // RESERVATION CONFLICT is the answer of a registered path, because its key is not the zero
    // that was sent; GOOD is the answer of an unregistered one. The first two rows differ only in
    // the holder, which must not affect the result.
    const row_t rows[] = {
        {"registered holder", true, true, nexus_registration_t::registered,
         soft_scsi::kReservationConflict},
        {"registered, another holds", true, false, nexus_registration_t::registered,
         soft_scsi::kReservationConflict},
        {"key listed through another path only", false, false, nexus_registration_t::unregistered,
         soft_scsi::kGood},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        // The second path is registered in every row, so the host key is always listed on the disc
        // and a key list could not tell the rows apart.
        const auto [me, me_again, them] = this_host_on_two_paths(unit, row.self_registered, true);
        unit.set_reservation(row.self_holds ? me : them, kTypeWERO);
        // Taken after the setup and before the probe, so that a difference later can come only
        // from the probe.
        const uint32_t generation = unit.generation();
        const auto registrations = unit.registrations().size();

        disk_device_t device = make_disk_device(unit.path(me).c_str());
        ASSERT_TRUE(vorl::open_device(device));
        const nexus_probe_t found = pgr3_probe_nexus(opts.settings, device);
        close_device(device);

        EXPECT_EQ(found.registration, row.expected);
        const auto prout = unit.prout_log();
        ASSERT_EQ(prout.size(), 1u);
        EXPECT_EQ(prout[0].action, PR_OUT_REGISTER);
        EXPECT_EQ(prout[0].key, pgr3_key_t{});
        EXPECT_EQ(prout[0].sa_key, pgr3_key_t{});
        EXPECT_EQ(prout[0].status, row.status);
        // Nothing changed: registrations, holder, generation.
        EXPECT_EQ(unit.generation(), generation);
        EXPECT_EQ(unit.registrations().size(), registrations);
        EXPECT_EQ(unit.registration(me),
                  row.self_registered ? std::optional<pgr3_key_t>(kHostKey) : std::nullopt);
        EXPECT_EQ(unit.holder(), std::optional<int>(row.self_holds ? me : them));
    }
}

TEST_F(NexusProbeTest, TransientAnswersAreAskedAgainAndNeverReadAsUnregistered) {
    lun.set_registration(self, kHostKey);
    lun.unit_attention(1, soft_scsi::match_prout());
    lun.reply_status(soft_scsi::kBusy, 2, soft_scsi::match_prout());
    lun.host_error(0x0e, 1, soft_scsi::match_prout());
    const nexus_probe_t found = probe();
    EXPECT_EQ(found.registration, nexus_registration_t::registered);
    // One unit attention, two busy replies and one host error use up four requests; the fifth
    // reaches the unit and brings the conflict that means registered.
    EXPECT_EQ(lun.requests(soft_scsi::kPersistentReserveOut).size(), 5u);
}

TEST_F(NexusProbeTest, NoUsableAnswerWithinTheBudgetIsUnknown) {
    struct row_t {
        const char *name;
        void (*fault)(soft_scsi::soft_scsi_target &);
        const char *detail;
    };
    const row_t rows[] = {
        {"busy for ever",
         [](soft_scsi::soft_scsi_target &u) {
             u.reply_status(soft_scsi::kBusy, soft_scsi::kForever, soft_scsi::match_prout());
         },
         "Busy"},
        {"request fails for ever",
         [](soft_scsi::soft_scsi_target &u) {
             u.fail_request(EIO, soft_scsi::kForever, soft_scsi::match_prout());
         },
         "SG_IO request failed: errno 5"},
        {"illegal request",
         [](soft_scsi::soft_scsi_target &u) {
             u.check_condition({soft_scsi::kIllegalRequest, 0x20, 0}, soft_scsi::kForever,
                               soft_scsi::match_prout());
         },
         nullptr},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        // These faults never run out by themselves, so the previous row's fault has to be removed
        // before the next is set.
        lun.clear_faults();
        lun.clear_log();
        row.fault(lun);
        as_assertion(150);
        const nexus_probe_t found = probe();
        // The path really has no registration here, yet the finding must stay unknown: only a GOOD
        // answer may be read as unregistered.
        EXPECT_EQ(found.registration, nexus_registration_t::unknown);
        if (row.detail != nullptr) {
            EXPECT_STREQ(found.reply.detail, row.detail);
        }
        EXPECT_FALSE(lun.registration(self));
    }
}

TEST_F(NexusProbeTest, MultipathMapIsNotProbed) {
    dev.multipath = true;
    EXPECT_EQ(probe().registration, nexus_registration_t::not_probed);
    // The map is recognised before a transport is chosen, so the unit sees no command at all.
    EXPECT_TRUE(lun.log().empty());
}

}  // namespace

}  // namespace vorl
