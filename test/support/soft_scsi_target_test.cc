// The persistent-reservation rules of the software SCSI target (SPC-3/SPC-4): registration,
// generation, reservation conflicts of every type, release, pre-emption, INQUIRY data and
// descriptors it does not know. The requests reach it through the SG_IO transport.
#include "soft_scsi_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "sg_transport_fixture.h"
#include "transport/device_transport.h"
#include "transport/sg/sg_transport.h"

namespace vorl {

namespace {

using namespace sg_test;

class SoftScsiTarget : public SgTransportTest {};

TEST_F(SoftScsiTarget, Registration) {
    // First registration: RESERVATION KEY zero.
    EXPECT_EQ(prout(PR_OUT_REGISTER, kZero, kKeyA).status, 0x00);
    EXPECT_EQ(lun.registration(host_a), std::optional<pgr3_key_t>(kKeyA));
    // Already registered with another key, RESERVATION KEY not matching: conflict, unchanged.
    EXPECT_EQ(prout(PR_OUT_REGISTER, kZero, kKeyB).status, 0x0c);
    EXPECT_EQ(prout(PR_OUT_REGISTER, kKeyC, kKeyB).status, 0x0c);
    EXPECT_EQ(lun.registration(host_a), std::optional<pgr3_key_t>(kKeyA));
    // Replacing with the registered key as RESERVATION KEY.
    EXPECT_EQ(prout(PR_OUT_REGISTER, kKeyA, kKeyB).status, 0x00);
    EXPECT_EQ(lun.registration(host_a), std::optional<pgr3_key_t>(kKeyB));
    // Unregistered nexus with a non-zero RESERVATION KEY: conflict.
    EXPECT_EQ(prout_from(host_b, PR_OUT_REGISTER, kKeyB, kKeyC).status, 0x0c);
    EXPECT_FALSE(lun.registration(host_b).has_value());
    // The same key may be registered through another nexus; READ KEYS lists both.
    EXPECT_EQ(prout_from(host_b, PR_OUT_REGISTER, kZero, kKeyB).status, 0x00);
    EXPECT_EQ(*read_keys().key_list, (key_list_t{kKeyB, kKeyB}));
    // A zero service action key removes the registration.
    EXPECT_EQ(prout(PR_OUT_REGISTER, kKeyB, kZero).status, 0x00);
    EXPECT_FALSE(lun.registration(host_a).has_value());
    EXPECT_EQ(lun.registration(host_b), std::optional<pgr3_key_t>(kKeyB));
}

TEST_F(SoftScsiTarget, RegisterAndIgnoreExistingKeyActsPerNexus) {
    const uint8_t ignore = PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY;
    // Nexus B of the same host holds no registration although key A is listed (through A).
    EXPECT_EQ(prout(PR_OUT_REGISTER, kZero, kKeyA).status, 0x00);
    EXPECT_EQ(*read_keys().key_list, (key_list_t{kKeyA}));
    EXPECT_FALSE(lun.registration(host_b).has_value());
    // Whatever the RESERVATION KEY, it registers this nexus ...
    EXPECT_EQ(prout_from(host_b, ignore, kKeyC, kKeyA).status, 0x00);
    EXPECT_EQ(lun.registration(host_b), std::optional<pgr3_key_t>(kKeyA));
    EXPECT_EQ(lun.registration(host_a), std::optional<pgr3_key_t>(kKeyA));
    // ... and through a registered nexus with its own key it changes the key to itself: one
    // generation, nothing else.
    const uint32_t generation = read_keys().pr_generation;
    EXPECT_EQ(prout(ignore, kZero, kKeyA).status, 0x00);
    EXPECT_EQ(read_keys().pr_generation, generation + 1);
    EXPECT_EQ(*read_keys().key_list, (key_list_t{kKeyA, kKeyA}));
}

TEST_F(SoftScsiTarget, RegisterWithBothKeysZeroTellsWhetherTheNexusIsRegistered) {
    // The probe the assertion sends: GOOD doing nothing from an unregistered nexus, RESERVATION
    // CONFLICT from a registered one; no generation counted either way.
    EXPECT_EQ(prout(PR_OUT_REGISTER, kZero, kKeyA).status, 0x00);
    const uint32_t generation = read_keys().pr_generation;
    EXPECT_EQ(prout_from(host_b, PR_OUT_REGISTER, kZero, kZero).status, 0x00);
    EXPECT_EQ(prout(PR_OUT_REGISTER, kZero, kZero).status, 0x0c);
    EXPECT_EQ(read_keys().pr_generation, generation);
    EXPECT_EQ(*read_keys().key_list, (key_list_t{kKeyA}));
    EXPECT_FALSE(lun.registration(host_b).has_value());
}

TEST_F(SoftScsiTarget, GenerationCountsRegistrationChangesOnly) {
    // PRGENERATION grows with REGISTER and PREEMPT (AND ABORT), not with RESERVE or RELEASE.
    struct Step {
        int nexus;
        uint8_t action;
        pgr3_key_t key, sa_key;
        uint8_t type;
        uint8_t status;
        uint32_t generation;
    };
    const uint8_t we = soft_scsi::kTypeWE;
    const Step steps[] = {
        {0, PR_OUT_REGISTER, kZero, kKeyA, 0, 0x00, 1},
        {1, PR_OUT_REGISTER, kZero, kKeyB, 0, 0x00, 2},
        {0, PR_OUT_RESERVE, kKeyA, kZero, we, 0x00, 2},
        {0, PR_OUT_REGISTER, kKeyA, kKeyC, 0, 0x00, 3},
        {0, PR_OUT_RELEASE, kKeyC, kZero, we, 0x00, 3},
        {1, PR_OUT_REGISTER, kKeyA, kKeyC, 0, 0x0c, 3},  // refused: no change
        {0, PR_OUT_RESERVE, kKeyC, kZero, we, 0x00, 3},
        {1, PR_OUT_PREEMPT_AND_ABORT, kKeyB, kKeyC, we, 0x00, 4},
        {1, PR_OUT_REGISTER, kKeyB, kZero, 0, 0x00, 5},
    };
    for (const Step &s : steps) {
        const Outcome o = prout_from(s.nexus, s.action, s.key, s.sa_key, s.type);
        EXPECT_EQ(o.status, s.status) << static_cast<int>(s.action);
        lun.clear_unit_attentions();
        EXPECT_EQ(read_keys().pr_generation, s.generation) << static_cast<int>(s.action);
    }
}

TEST_F(SoftScsiTarget, ReserveConflictsOfEveryType) {
    struct Row {
        uint8_t type;
        bool all_registrants;
    };
    const Row rows[] = {{1, false}, {3, false}, {5, false}, {6, false}, {7, true}, {8, true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.type));
        soft_scsi::soft_scsi_target unit;
        const int a = unit.add_path();
        const int b = unit.add_path();
        unit.set_registration(a, kKeyA);
        unit.set_registration(b, kKeyB);
        run_t o;
        disk_device_t d;
        o.current_device = &d;
        auto send = [&](int nexus, const pgr3_key_t &key, uint8_t type) {
            d.fd = unit.open(nexus);
            prout_params_t p;
            p.action = PR_OUT_RESERVE;
            p.key = key;
            p.type = type;
            transport_reserve_out(o.settings, d, p);
            return p.scsi_status;
        };
        const uint8_t other_type = row.type == 1 ? 3 : 1;
        EXPECT_EQ(send(a, kKeyA, row.type), 0x00);
        EXPECT_EQ(send(a, kKeyA, row.type), 0x00) << "the holder reserving again";
        EXPECT_EQ(send(a, kKeyA, other_type), 0x0c) << "the holder asking for another type";
        // Under an all-registrants type every registrant holds the reservation.
        EXPECT_EQ(send(b, kKeyB, row.type), row.all_registrants ? 0x00 : 0x0c);
        EXPECT_EQ(send(b, kKeyB, other_type), 0x0c);
        EXPECT_EQ(send(b, kKeyA, row.type), 0x0c) << "key not the nexus's registration";
        EXPECT_EQ(unit.type(), row.type);
        EXPECT_EQ(unit.holder(), std::optional<int>(a));
    }
}

TEST_F(SoftScsiTarget, UnregisteredNexusCannotReserveOrRelease) {
    EXPECT_EQ(prout(PR_OUT_RESERVE, kZero, kZero, 5).status, 0x0c);
    EXPECT_EQ(prout(PR_OUT_RELEASE, kZero, kZero, 5).status, 0x0c);
    EXPECT_EQ(prout(PR_OUT_PREEMPT_AND_ABORT, kZero, kKeyB, 5).status, 0x0c);
    EXPECT_FALSE(lun.reserved());
}

TEST_F(SoftScsiTarget, Release) {
    lun.set_registration(host_a, kKeyA);
    lun.set_registration(host_b, kKeyB);
    lun.set_reservation(host_a, soft_scsi::kTypeWERO);
    // A registrant that does not hold the reservation: GOOD, nothing happens.
    EXPECT_EQ(prout_from(host_b, PR_OUT_RELEASE, kKeyB, kZero, 5).status, 0x00);
    EXPECT_TRUE(lun.reserved());
    // The holder with another type or scope: CHECK CONDITION, ILLEGAL REQUEST, invalid release of
    // persistent reservation (26h/04h).
    for (const auto &[type, scope] :
         {std::pair<uint8_t, uint8_t>{3, 0}, std::pair<uint8_t, uint8_t>{5, 1}}) {
        const Outcome o = prout(PR_OUT_RELEASE, kKeyA, kZero, type, scope);
        EXPECT_EQ(o.status, 0x01);
        const soft_scsi::request_t &req = lun.log().back();
        ASSERT_TRUE(req.sense.has_value());
        EXPECT_EQ(req.sense->key, 0x5);
        EXPECT_EQ(req.sense->asc, 0x26);
        EXPECT_EQ(req.sense->ascq, 0x04);
        EXPECT_TRUE(lun.reserved());
    }
    // The holder with matching type and scope releases; the other registrant is told.
    EXPECT_EQ(prout(PR_OUT_RELEASE, kKeyA, kZero, 5).status, 0x00);
    EXPECT_FALSE(lun.reserved());
    EXPECT_EQ(lun.registration(host_a), std::optional<pgr3_key_t>(kKeyA));
    ASSERT_EQ(lun.pending_unit_attentions(host_b).size(), 1u);
    EXPECT_EQ(lun.pending_unit_attentions(host_b)[0].asc, 0x2a);
    EXPECT_EQ(lun.pending_unit_attentions(host_b)[0].ascq, 0x04);
    // Without a reservation RELEASE is GOOD and does nothing.
    EXPECT_EQ(prout(PR_OUT_RELEASE, kKeyA, kZero, 5).status, 0x00);
}

TEST_F(SoftScsiTarget, PreemptAndAbortTakesTheReservation) {
    lun.set_registration(host_b, kKeyB);
    lun.set_reservation(host_b, soft_scsi::kTypeWERO);
    lun.set_registration(host_a, kKeyA);
    const uint32_t generation = lun.generation();
    const Outcome o = prout(PR_OUT_PREEMPT_AND_ABORT, kKeyA, kKeyB, soft_scsi::kTypeEA);
    EXPECT_EQ(o.status, 0x00);
    EXPECT_EQ(lun.holder(), std::optional<int>(host_a));
    EXPECT_EQ(lun.type(), soft_scsi::kTypeEA);
    EXPECT_FALSE(lun.registration(host_b).has_value());
    EXPECT_EQ(lun.generation(), generation + 1);
    // The pre-empted nexus learns of it through REGISTRATIONS PREEMPTED (2Ah/05h).
    ASSERT_EQ(lun.pending_unit_attentions(host_b).size(), 1u);
    EXPECT_EQ(lun.pending_unit_attentions(host_b)[0].key, soft_scsi::kUnitAttention);
    EXPECT_EQ(lun.pending_unit_attentions(host_b)[0].asc, 0x2a);
    EXPECT_EQ(lun.pending_unit_attentions(host_b)[0].ascq, 0x05);
    EXPECT_TRUE(lun.pending_unit_attentions(host_a).empty());
    // Its next command meets the unit attention; the transport sends it again and reads the
    // new holder.
    use(host_b);
    lun.clear_log();
    const prin_response_read_resv_t resv = read_resv();
    EXPECT_EQ(resv.key, kKeyA);
    EXPECT_EQ(resv.type, soft_scsi::kTypeEA);
    ASSERT_EQ(lun.log().size(), 2u);
    EXPECT_EQ(lun.log()[0].status, soft_scsi::kCheckCondition);
    EXPECT_FALSE(lun.log()[0].executed);
    EXPECT_TRUE(lun.log()[1].executed);
}

TEST_F(SoftScsiTarget, PreemptOfAnUnknownKeyIsAConflict) {
    lun.set_registration(host_a, kKeyA);
    lun.set_registration(host_b, kKeyB);
    lun.set_reservation(host_b, soft_scsi::kTypeWERO);
    EXPECT_EQ(prout(PR_OUT_PREEMPT_AND_ABORT, kKeyA, kKeyC, 5).status, 0x0c);
    EXPECT_EQ(lun.holder(), std::optional<int>(host_b));
}

TEST_F(SoftScsiTarget, AllRegistrantsReservationReportsKeyZero) {
    lun.set_registration(host_a, kKeyA);
    ASSERT_EQ(prout(PR_OUT_RESERVE, kKeyA, kZero, soft_scsi::kTypeWEAR).status, 0);
    const prin_response_read_resv_t resv = read_resv();
    EXPECT_EQ(resv.key_count, 1u);
    EXPECT_EQ(resv.key, kZero);
    EXPECT_EQ(resv.type, soft_scsi::kTypeWEAR);
}

TEST_F(SoftScsiTarget, InquiryIdentification) {
    lun.set_inquiry("VEND", std::string("PROD\0XY", 7), "12345");
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
    uint8_t data[96] = {};
    uint8_t status = 0;
    ASSERT_EQ(issue_sg_io_command(dev, reissue_policy(opts.settings), cdb, 6, data, 96,
                                  SG_DXFER_FROM_DEV, &status),
              0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 8, 8), "VEND    ");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 16, 16),
              std::string("PROD\0XY         ", 16));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 32, 4), "1234");
    // INQUIRY does not report a pending unit attention.
    lun.raise_unit_attention(host_a, 0x29, 0);
    lun.clear_log();
    issue_sg_io_command(dev, reissue_policy(opts.settings), cdb, 6, data, 96, SG_DXFER_FROM_DEV,
                        &status);
    EXPECT_EQ(lun.log().size(), 1u);
    EXPECT_EQ(lun.pending_unit_attentions(host_a).size(), 1u);
}

TEST_F(SoftScsiTarget, RefusesRequestsOnUnknownDescriptors) {
    // A descriptor no installed target knows behaves as a plain file does under SG_IO.
    dev.fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const Outcome o = prout(PR_OUT_REGISTER, kZero, kKeyA);
    EXPECT_EQ(o.result, -1);
    EXPECT_EQ(o.error, ENOTTY);
    EXPECT_TRUE(lun.log().empty());
}

}  // namespace

}  // namespace vorl
