// The NVMe transport against a software namespace: the choice of the transport, the reports it
// asks for and how it reads them, the registration that ignores the existing key, the probe of
// this host's registration, the disc's identity.
#include "transport/nvme/nvme_transport.h"

#include <gtest/gtest.h>

#include "soft_nvme_target.h"
#include "soft_scsi_target.h"
#include "transport/controller_memo.h"
#include "transport/device_transport.h"
#include "vocabulary/settings.h"

namespace vorl {
namespace {

using soft_nvme::soft_nvme_namespace;

// Both keys have eight different bytes, so a reversed or shifted copy cannot compare equal to the
// original.
constexpr pgr3_key_t kMine{0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f, 0x60, 0x71};
constexpr pgr3_key_t kTheirs{0xb0, 0xb1, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7};

// Gives each test its own namespace with two hosts and one controller, which belongs to `me`. The
// other host gets no path: tests put its registration straight into the namespace, so that what
// `dev` reports can be checked against a registrant that is not this host.
class NvmeTransportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        me = ns.add_host();
        them = ns.add_host();
        use(ns.add_controller(me));
    }

    // Moves `dev` to another path, closing the old one before its path and descriptor are
    // replaced. The ASSERT leaves only this function: a failure during SetUp keeps the test body
    // from running, one in a call from a test body does not end that test.
    void use(int path) {
        dev.close();
        dev.path = ns.path(path);
        dev.fd = ns.open(path);
        ASSERT_TRUE(dev.fd);
    }

    // Starts from an empty response, so that whatever a test finds in it afterwards came from this
    // read. The action travels inside the response and selects the report.
    pr_reply_t read(uint8_t action, prin_response_t &response) {
        response = prin_response_t{};
        response.action = action;
        return transport_reserve_in(settings, dev, response);
    }

    // Sets no reservation type. The registering actions sent through here need none;
    // nvme_prout_plan looks the type up only for reserve, release and the two preempts.
    pr_reply_t prout(uint8_t action, const pgr3_key_t &key, const pgr3_key_t &sa_key) {
        prout_params_t params;
        params.action = action;
        params.key = key;
        params.sa_key = sa_key;
        return transport_reserve_out(settings, dev, params);
    }

    // The namespace id 7 is what the first test expects to find in the report command. `dev` is
    // declared after `ns` and so is destroyed before it, while the namespace that opened its
    // descriptor still exists.
    soft_nvme_namespace ns{7};
    int me = -1;
    int them = -1;
    disk_device_t dev;
    settings_t settings;
};

TEST_F(NvmeTransportTest, ANamespaceGetsTheNvmeTransportAndASCSIDiscOneIoctlMore) {
    // One registrant makes a report of 64 + 64 = 128 bytes, which fits the first buffer, so
    // exactly one report command is expected below.
    ns.set_registration(me, kMine);
    prin_response_t response;
    EXPECT_EQ(read(PR_IN_READ_KEYS, response).outcome, pr_outcome_t::good);
    const auto reports = ns.commands(soft_nvme::kReport);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].nsid, 7u);  // from NVME_IOCTL_ID
    EXPECT_EQ(reports[0].timeout_ms, settings.command_timeout_ms);

    // A SCSI disc is asked NVME_IOCTL_ID once, then everything goes through SG_IO.
    soft_scsi::soft_scsi_target lun;
    disk_device_t scsi;
    const int nexus = lun.add_path();
    scsi.path = lun.path(nexus);
    scsi.fd = lun.open(nexus);
    // The count belongs to the class and not to one namespace, so it may include requests of
    // earlier tests. Only its growth from here is compared.
    const int before = soft_nvme_namespace::foreign_requests();
    response = prin_response_t{};
    response.action = PR_IN_READ_KEYS;
    EXPECT_EQ(transport_reserve_in(settings, scsi, response).outcome, pr_outcome_t::good);
    // The second read on the same `scsi` device must reuse what the first one found out: two
    // reads, yet only one foreign request and two entries in the log of the disc.
    EXPECT_EQ(transport_reserve_in(settings, scsi, response).outcome, pr_outcome_t::good);
    EXPECT_EQ(soft_nvme_namespace::foreign_requests() - before, 1);
    EXPECT_EQ(lun.log().size(), 2u);
}

TEST_F(NvmeTransportTest, AReportWithMoreRegistrantsThanTheFirstBufferIsAskedForAgain) {
    key_list_t expected;
    // Seventy registrants need 64 + 70 * 64 = 4544 bytes, while a buffer of 4096 has room for
    // (4096 - 64) / 64 = 63. The last key byte runs from 1 to 70, so no two keys are equal and a
    // lost or repeated entry shows.
    for (int i = 0; i < 70; ++i) {
        const int host = ns.add_host();
        const pgr3_key_t key{0x70, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i + 1)};
        ns.set_registration(host, key);
        expected.push_back(key);
    }
    prin_response_t response;
    ASSERT_EQ(read(PR_IN_READ_KEYS, response).outcome, pr_outcome_t::good);
    EXPECT_EQ(response.prin_union.prin_response_read_keys.key_list, expected);
    const auto reports = ns.commands(soft_nvme::kReport);
    ASSERT_EQ(reports.size(), 2u);
    // The first request is for 4096 / 4 = 1024 dwords, sent as 1023. The second is sized from the
    // count in the first header: 4544 / 4 - 1 = 1135.
    EXPECT_EQ(reports[0].cdw10, 4096u / 4 - 1);
    EXPECT_EQ(reports[1].cdw10, (64u + 64u * 70u) / 4 - 1);
}

TEST_F(NvmeTransportTest, ShortOrLyingReportsAreNoAnswer) {
    ns.set_registration(me, kMine);
    // The reservation is needed by the holder case: with type 0 a report without registrants would
    // be a good answer meaning no reservation, and the search for a holder would not be reached.
    ns.set_reservation(me, soft_nvme::kWERO);
    struct case_t {
        const char *name;
        void (*fault)(soft_nvme_namespace &);
        uint8_t action;
        const char *detail;
    };
    // Cut at 40 bytes, the report ends inside its 64-byte header. Cut at 100, it has the header
    // and 36 bytes of the only registrant, which the decoder leaves out, so the keys are
    // incomplete and no holder is found.
    const case_t cases[] = {
        {"header cut", [](soft_nvme_namespace &n) { n.shorten_report(40); }, PR_IN_READ_KEYS,
         "short Reservation Report"},
        {"registrant cut", [](soft_nvme_namespace &n) { n.shorten_report(100); }, PR_IN_READ_KEYS,
         "Reservation Report without all of its registrants"},
        {"holder cut", [](soft_nvme_namespace &n) { n.shorten_report(100); },
         PR_IN_READ_RESERVATION, "Reservation Report without a usable holder"},
        {"count inflated", [](soft_nvme_namespace &n) { n.lie_registrant_count(100, 2); },
         PR_IN_READ_KEYS, "Reservation Report without all of its registrants"},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // Faults stay on the namespace until cleared; without this a case could fail because of
        // the one before it.
        ns.clear_faults();
        c.fault(ns);
        prin_response_t response;
        const pr_reply_t reply = read(c.action, response);
        EXPECT_EQ(reply.outcome, pr_outcome_t::failed);
        EXPECT_STREQ(reply.detail, c.detail);
        // Both fields are checked whichever action was read: a failed read must not leave a
        // partial key list or a key that a caller could take for an answer.
        EXPECT_FALSE(response.prin_union.prin_response_read_keys.key_list);
        EXPECT_FALSE(response.prin_union.prin_response_read_resv.key);
    }
}

TEST_F(NvmeTransportTest, RegisterIgnoringTheKeyRegistersOrReplacesWhateverTheHostHad) {
    EXPECT_EQ(prout(PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY, {}, kMine).outcome,
              pr_outcome_t::good);
    EXPECT_EQ(ns.registration(me), kMine);
    // The host had no key, so the plain Register succeeds and the command planned for a conflict
    // is not sent.
    EXPECT_EQ(ns.commands(soft_nvme::kRegister).size(), 1u);

    ns.set_registration(me, kTheirs);  // a key this host registered under another key file
    // Drops the Register of the first half, so that the two commands counted below belong to the
    // second call alone.
    ns.clear_log();
    EXPECT_EQ(prout(PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY, {}, kMine).outcome,
              pr_outcome_t::good);
    EXPECT_EQ(ns.registration(me), kMine);
    const auto registers = ns.commands(soft_nvme::kRegister);
    ASSERT_EQ(registers.size(), 2u);
    EXPECT_EQ(registers[0].result, soft_nvme::kReservationConflict);
    // Replace (2) with the ignore flag (8), sent because the plain Register before it met a
    // conflict. The caller sees only the good outcome of this second command.
    EXPECT_EQ(registers[1].cdw10, 0x2u | 0x8u);
    EXPECT_EQ(registers[1].result, soft_nvme::kSuccess);
}

TEST_F(NvmeTransportTest, RegisterWithBothKeysZeroTellsWhetherThisHostIsRegistered) {
    // The other host stays registered throughout, so the first answer also shows that its
    // registration is not mistaken for this host's.
    ns.set_registration(them, kTheirs);
    EXPECT_EQ(prout(PR_OUT_REGISTER, {}, {}).outcome, pr_outcome_t::good);
    ns.set_registration(me, kMine);
    const pr_reply_t registered = prout(PR_OUT_REGISTER, {}, {});
    EXPECT_EQ(registered.outcome, pr_outcome_t::reservation_conflict);
    EXPECT_STREQ(registered.detail, "host identifier registered");
    // Nothing changed on the namespace, and the host identifier was asked once per transport.
    EXPECT_TRUE(ns.commands(soft_nvme::kRegister).empty());
    EXPECT_EQ(ns.registered_keys(), (std::vector<pgr3_key_t>{kTheirs, kMine}));
    EXPECT_EQ(ns.commands(soft_nvme::kGetFeatures).size(), 1u);
    // Asks for the 128-bit identifier, the form in which the extended report lists its
    // registrants, so that the two can be compared.
    EXPECT_EQ(ns.commands(soft_nvme::kGetFeatures)[0].cdw11, 1u);
}

TEST_F(NvmeTransportTest, ThePathsRegistrationIsReadFromTheReportJustRead) {
    ns.set_registration(them, kTheirs);
    ns.set_registration(me, kMine);
    ns.set_reservation(me, soft_nvme::kWERO);
    // The counts below rely on read() reaching the same transport object as this reference: the
    // report kept by one call is used by the next.
    reservation_transport &transport = device_transport(settings, dev);
    ASSERT_TRUE(transport.reads_path_registration());
    prin_response_t response;
    ASSERT_EQ(read(PR_IN_READ_RESERVATION, response).outcome, pr_outcome_t::good);
    bool registered = false;
    EXPECT_EQ(transport.read_path_registration(kMine, registered, 1000).outcome,
              pr_outcome_t::good);
    EXPECT_TRUE(registered);
    EXPECT_EQ(ns.commands(soft_nvme::kReport).size(), 1u);
    EXPECT_EQ(ns.commands(soft_nvme::kGetFeatures).size(), 1u);
    // The report serves once: asked again, the registration is read anew, under the key asked.
    EXPECT_EQ(transport.read_path_registration(kTheirs, registered, 1000).outcome,
              pr_outcome_t::good);
    EXPECT_FALSE(registered);
    EXPECT_EQ(ns.commands(soft_nvme::kReport).size(), 2u);
    // Any other command in between drops the report read before it.
    ASSERT_EQ(read(PR_IN_READ_KEYS, response).outcome, pr_outcome_t::good);
    EXPECT_EQ(prout(PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY, {}, kMine).outcome,
              pr_outcome_t::good);
    EXPECT_EQ(transport.read_path_registration(kMine, registered, 1000).outcome,
              pr_outcome_t::good);
    EXPECT_TRUE(registered);
    // Two reports were counted before; READ KEYS adds the third and the registration read after
    // the registering command the fourth. The host identifier is still the one fetched at the
    // start.
    EXPECT_EQ(ns.commands(soft_nvme::kReport).size(), 4u);
    EXPECT_EQ(ns.commands(soft_nvme::kGetFeatures).size(), 1u);
}

TEST_F(NvmeTransportTest, TheHostIdIsAskedOnceARunPerController) {
    ns.set_registration(me, kMine);
    // Both controllers belong to the same host and differ in the name they are given, so the memo
    // has to tell them apart by controller and not by host.
    const int again = ns.add_controller(me, "nvme0");
    const int other = ns.add_controller(me, "nvme1");
    for (const bool with_memo : {false, true}) {
        SCOPED_TRACE(with_memo ? "with the run's memo" : "without");
        ns.clear_log();
        controller_memo_t memo;
        // Four openings on two controllers. Without the memo each opening asks, giving 4; with it
        // the first controller is asked once for its three openings and the other once, giving 2.
        for (const int path : {again, again, other, again}) {
            use(path);
            dev.controller_memo = with_memo ? &memo : nullptr;
            bool registered = false;
            EXPECT_EQ(device_transport(settings, dev)
                          .read_path_registration(kMine, registered, 1000)
                          .outcome,
                      pr_outcome_t::good);
            EXPECT_TRUE(registered);
        }
        EXPECT_EQ(ns.commands(soft_nvme::kGetFeatures).size(), with_memo ? 2u : 4u);
    }
    // A controller that did not answer is asked again by the next namespace.
    ns.clear_log();
    controller_memo_t memo;
    ns.reply_status(soft_nvme::kInvalidField, 1, soft_nvme::match_opcode(soft_nvme::kGetFeatures));
    // The same path is opened twice with one memo. The first pass meets the error status and
    // fails, the second succeeds, and the two Get Features counted below show that the failure was
    // not remembered as an answer.
    for (const pr_outcome_t expected : {pr_outcome_t::failed, pr_outcome_t::good}) {
        use(again);
        dev.controller_memo = &memo;
        bool registered = false;
        EXPECT_EQ(
            device_transport(settings, dev).read_path_registration(kMine, registered, 1000).outcome,
            expected);
    }
    EXPECT_EQ(ns.commands(soft_nvme::kGetFeatures).size(), 2u);
}

TEST_F(NvmeTransportTest, InquiryShowsIdentifyControllerOrFails) {
    ns.set_identity("Model of the namespace", "SER-1", "2.4.1");
    uint8_t data[96] = {};
    ASSERT_EQ(transport_inquiry(settings, dev, data, sizeof data).outcome, pr_outcome_t::good);
    // The model has 22 characters and the product field 16, the firmware revision 5 and its field
    // 4, so both are cut without a terminator; the strings are therefore built with explicit
    // lengths.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 16, 16), "Model of the nam");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 32, 4), "2.4.");
    ns.reply_status(soft_nvme::kInvalidField, 1, soft_nvme::match_opcode(soft_nvme::kIdentify));
    // `data` still holds the earlier good reply, so only the outcome can tell the caller that this
    // Identify failed.
    EXPECT_EQ(transport_inquiry(settings, dev, data, sizeof data).outcome, pr_outcome_t::failed);
}

TEST_F(NvmeTransportTest, OperationsWithoutAnNvmeFormFailWithoutSendingAnything) {
    prout_params_t params;
    params.action = 7;  // REGISTER AND MOVE
    params.key = kMine;
    const pr_reply_t reply = transport_reserve_out(settings, dev, params);
    EXPECT_EQ(reply.outcome, pr_outcome_t::failed);
    // No command went out, so there is no device status to pass on. The empty log below confirms
    // that the refusal came from planning the command.
    EXPECT_EQ(reply.result, -1);
    EXPECT_STREQ(reply.detail, "service action without an NVMe form");
    EXPECT_TRUE(ns.log().empty());
}

}  // namespace
}  // namespace vorl
