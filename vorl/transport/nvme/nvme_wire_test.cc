// The NVMe reservation commands byte for byte, the type and key conversions, and the decoding
// of Reservation Reports and Identify data, bounded by the bytes that arrived.
#include "transport/nvme/nvme_wire.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace vorl {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr pgr3_key_t kZero{};
// The bytes within each key differ, so a test comparing them with the wire form notices a wrong
// order as well as a wrong key.
constexpr pgr3_key_t kKeyA{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
constexpr pgr3_key_t kKeyB{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x01};
/// kKeyA and kKeyB as NVMe data structures hold them (little-endian numbers).
const Bytes kWireA{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
const Bytes kWireB{0x01, 0x10, 0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a};
// Round brackets make this eight zero bytes; in braces it would be a list of two bytes, 8 and 0.
const Bytes kWireZero(8, 0);

// SCSI codes as the operations pass them. 5 and 8 become 3 and 6 in NVMe, so a type passed on
// without conversion fails the tests using them.
enum : uint8_t { kScsiWE = 1, kScsiWERO = 5, kScsiEAAR = 8 };

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Takes only the `data_len` bytes that are sent, so comparing the result checks the length along
// with the content: 16 bytes for two keys, 8 for a release.
Bytes data_of(const nvme_command_t &command) {
    return Bytes(command.data.begin(), command.data.begin() + command.data_len);
}

// One request and the command expected from it. The expected values are written out as numbers and
// byte strings, not built with the functions under test.
struct prout_case_t {
    const char *name;
    uint8_t action;
    pgr3_key_t key;
    pgr3_key_t sa_key;
    uint8_t scsi_type;
    bool aptpl;
    uint8_t opcode;
    uint32_t cdw10;
    Bytes data;
    /// cdw10 of the command sent after a conflict; 0xffffffff: none.
    uint32_t after_conflict_cdw10;
};

// Cannot be mistaken for a real dword: the commands planned for a conflict set only the action,
// the ignore flag and the two persistence bits.
constexpr uint32_t kNone = 0xffffffff;

TEST(NvmeProutPlan, EveryServiceActionHasItsCommandDwordsAndData) {
    // In dword 10 the type sits above the action: reserving with SCSI type 5 is NVMe type 3, so 3
    // << 8 | 0 = 0x0300, and releasing type 8 is 6 << 8 = 0x0600. "preempt and abort" asks for
    // persistence and still expects 0x0302, because only registrations carry those bits. The
    // registering and clearing rows pass type 0, which must not refuse them.
    const prout_case_t cases[] = {
        {"register", PR_OUT_REGISTER, kZero, kKeyA, 0, false, 0x0d, 0x0, cat({kWireZero, kWireA}),
         kNone},
        {"unregister", PR_OUT_REGISTER, kKeyA, kZero, 0, false, 0x0d, 0x1, cat({kWireA, kWireZero}),
         kNone},
        {"replace", PR_OUT_REGISTER, kKeyA, kKeyB, 0, false, 0x0d, 0x2, cat({kWireA, kWireB}),
         kNone},
        {"register persisting", PR_OUT_REGISTER, kZero, kKeyA, 0, true, 0x0d, 0xc0000000,
         cat({kWireZero, kWireA}), kNone},
        {"register ignoring", PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY, kZero, kKeyA, 0, false, 0x0d,
         0x0, cat({kWireZero, kWireA}), 0x2 | 0x8},
        {"unregister ignoring", PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY, kZero, kZero, 0, false,
         0x0d, 0x1 | 0x8, cat({kWireZero, kWireZero}), kNone},
        {"reserve WERO", PR_OUT_RESERVE, kKeyA, kZero, kScsiWERO, false, 0x11, 0x0300,
         cat({kWireA, kWireZero}), kNone},
        {"preempt", 4, kKeyA, kKeyB, kScsiWE, false, 0x11, 0x0101, cat({kWireA, kWireB}), kNone},
        {"preempt and abort", PR_OUT_PREEMPT_AND_ABORT, kKeyA, kKeyB, kScsiWERO, true, 0x11, 0x0302,
         cat({kWireA, kWireB}), kNone},
        {"release EAAR", PR_OUT_RELEASE, kKeyA, kZero, kScsiEAAR, false, 0x15, 0x0600, kWireA,
         kNone},
        {"clear", 3, kKeyA, kZero, 0, false, 0x15, 0x01, kWireA, kNone},
    };
    for (const prout_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        prout_params_t params;
        params.action = c.action;
        params.key = c.key;
        params.sa_key = c.sa_key;
        params.type = c.scsi_type;
        const char *why = nullptr;
        const auto plan = nvme_prout_plan(params, c.aptpl, &why);
        // Fatal, because the lines below dereference the plan; on failure the reason given is
        // printed.
        ASSERT_TRUE(plan) << why;
        EXPECT_EQ(plan->first.opcode, c.opcode);
        EXPECT_EQ(plan->first.cdw10, c.cdw10);
        EXPECT_EQ(plan->first.cdw11, 0u);
        EXPECT_EQ(data_of(plan->first), c.data);
        if (c.after_conflict_cdw10 == kNone) {
            EXPECT_FALSE(plan->after_conflict);
        } else {
            ASSERT_TRUE(plan->after_conflict);
            EXPECT_EQ(plan->after_conflict->opcode, 0x0d);
            EXPECT_EQ(plan->after_conflict->cdw10, c.after_conflict_cdw10);
            // The follow-up sends the same bytes as the first command, a zero current key and then
            // the new key, as the ignore flag makes the current key irrelevant.
            EXPECT_EQ(data_of(*plan->after_conflict), c.data);
        }
    }
}

TEST(NvmeProutPlan, RequestsWithoutAnNvmeFormAreRefusedWithTheReason) {
    struct refused_t {
        uint8_t action;
        pgr3_key_t key;
        pgr3_key_t sa_key;
        uint8_t type;
        std::string why;
    };
    // The second row has a valid type, so its refusal can only come from the action; the last two
    // have valid actions, so theirs comes from the type, once for a code without an NVMe
    // counterpart and once for 0.
    const refused_t cases[] = {
        {PR_OUT_REGISTER, kZero, kZero, 0, "REGISTER without a key has no NVMe form"},
        {7 /* REGISTER AND MOVE */, kKeyA, kKeyB, kScsiWERO, "service action without an NVMe form"},
        {PR_OUT_RESERVE, kKeyA, kZero, 2 /* obsolete */, "reservation type without an NVMe code"},
        {PR_OUT_PREEMPT_AND_ABORT, kKeyA, kKeyB, 0, "reservation type without an NVMe code"},
    };
    for (const refused_t &c : cases) {
        prout_params_t params;
        params.action = c.action;
        params.key = c.key;
        params.sa_key = c.sa_key;
        params.type = c.type;
        const char *why = nullptr;
        EXPECT_FALSE(nvme_prout_plan(params, false, &why));
        // A null `why` becomes an empty text, since building a string from a null pointer is
        // undefined; the comparison then fails normally.
        EXPECT_EQ(std::string(why != nullptr ? why : ""), c.why);
    }
}

TEST(NvmeTypes, EveryTypeMapsBothWaysAndObsoleteCodesHaveNone) {
    const std::pair<uint8_t, uint8_t> scsi_to_nvme[] = {{1, 1}, {3, 2}, {5, 3},
                                                        {6, 4}, {7, 5}, {8, 6}};
    for (const auto &[scsi, nvme] : scsi_to_nvme) {
        // Widened to int for the failure message, because a uint8_t would be printed as a
        // character.
        EXPECT_EQ(nvme_type_of_scsi(scsi), nvme) << int{scsi};
        EXPECT_EQ(scsi_type_of_nvme(nvme), scsi) << int{nvme};
    }
    // 0 and 99 lie outside the codes in use, 2 and 4 between them, so a conversion by arithmetic
    // or by table position would be caught too.
    for (const int scsi : {0, 2, 4, 9, 99}) {
        EXPECT_EQ(nvme_type_of_scsi(static_cast<uint8_t>(scsi)), 0) << scsi;
    }
    for (const int nvme : {0, 7, 99}) {
        EXPECT_EQ(scsi_type_of_nvme(static_cast<uint8_t>(nvme)), 0) << nvme;
    }
}

TEST(NvmeKeys, KeyTextReadsAsTheLittleEndianNumberOnTheWire) {
    uint8_t wire[8] = {};
    // Each direction is compared with bytes written out by hand. A round trip alone would also
    // pass if neither function reversed anything.
    nvme_put_key(kKeyA, wire);
    EXPECT_EQ(Bytes(wire, wire + 8), kWireA);
    EXPECT_EQ(nvme_get_key(kWireB.data()), kKeyB);
}

TEST(NvmeReport, CommandDwordsAskForTheBufferInDwordsWithExtendedData) {
    // Dwords less one: 4096 / 4 - 1 = 1023, and for a header alone 64 / 4 - 1 = 15.
    EXPECT_EQ(nvme_report_cdw10(4096), 1023u);
    EXPECT_EQ(nvme_report_cdw10(64), 15u);
    EXPECT_EQ(kNvmeReportCdw11, 1u);
}

/// One registrant entry of an extended report.
Bytes entry(const Bytes &wire_key, bool holds, uint8_t host) {
    Bytes e(64, 0);
    // Controller id 0xffff, which reads the same in either byte order.
    e[0] = 0xff;
    e[1] = 0xff;
    e[2] = holds ? 1 : 0;
    std::copy(wire_key.begin(), wire_key.end(), e.begin() + 8);
    // Keeps the host identifier from being all zeros whatever `host` is; the decoder would take
    // such an entry for unfilled buffer and stop there. `host` goes into the last byte, so
    // checking host_id[15] shows that all 16 bytes were copied.
    e[16] = 0x48;
    e[31] = host;
    return e;
}

/// A report header: generation, type, registrant count.
Bytes header(uint32_t generation, uint8_t type, uint16_t count) {
    Bytes h(64, 0);
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0x01020304 is stored as 04 03 02 01. Four different bytes make a
        // wrong order visible.
        h[i] = static_cast<uint8_t>(generation >> (8 * i));
    }
    h[4] = type;
    // The count is split over bytes 5 and 6, right after the type, and so does not start at an
    // even offset.
    h[5] = static_cast<uint8_t>(count);
    h[6] = static_cast<uint8_t>(count >> 8);
    return h;
}

TEST(NvmeReport, KeysAndTheHolderComeFromTheRegistrants) {
    // The second registrant is the holder, so code that simply took the first key would fail. Type
    // 3 in the header has to come back as SCSI type 5.
    const Bytes report =
        cat({header(0x01020304, 3, 2), entry(kWireA, false, 1), entry(kWireB, true, 2)});
    nvme_report_t decoded;
    ASSERT_TRUE(nvme_decode_report(report.data(), report.size(), decoded));
    ASSERT_EQ(decoded.registrants.size(), 2u);
    EXPECT_EQ(decoded.registrants[1].controller_id, 0xffff);
    EXPECT_EQ(decoded.registrants[1].host_id[15], 2);

    prin_response_read_keys_t keys;
    ASSERT_TRUE(nvme_report_keys(decoded, keys));
    EXPECT_EQ(keys.pr_generation, 0x01020304u);
    EXPECT_EQ(keys.key_count, 2u);
    // Two keys of 8 bytes each.
    EXPECT_EQ(keys.additional_len, 16u);
    EXPECT_EQ(keys.key_list, (key_list_t{kKeyA, kKeyB}));

    prin_response_read_resv_t resv;
    ASSERT_TRUE(nvme_report_reservation(decoded, resv));
    EXPECT_EQ(resv.key, kKeyB);
    EXPECT_EQ(resv.type, kScsiWERO);
    EXPECT_EQ(resv.scope, 0);
    EXPECT_EQ(resv.key_count, 1u);
    EXPECT_EQ(resv.pr_generation, 0x01020304u);
}

TEST(NvmeReport, AllRegistrantsReservationsReportKeyZeroAndNoReservationNone) {
    nvme_report_t decoded;
    prin_response_read_resv_t resv;
    // Both entries have the holder bit set, so a search for a holder would return kKeyA where the
    // zero key is expected.
    const Bytes all = cat({header(7, 6, 2), entry(kWireA, true, 1), entry(kWireB, true, 2)});
    ASSERT_TRUE(nvme_decode_report(all.data(), all.size(), decoded));
    ASSERT_TRUE(nvme_report_reservation(decoded, resv));
    EXPECT_EQ(resv.key, kZero);
    EXPECT_EQ(resv.type, kScsiEAAR);

    // There is a registrant but no reservation. `resv` still holds the key and lengths of the case
    // above, so this also checks that they are cleared.
    const Bytes none = cat({header(7, 0, 1), entry(kWireA, false, 1)});
    ASSERT_TRUE(nvme_decode_report(none.data(), none.size(), decoded));
    ASSERT_TRUE(nvme_report_reservation(decoded, resv));
    EXPECT_FALSE(resv.key);
    EXPECT_EQ(resv.key_count, 0u);
    EXPECT_EQ(resv.additional_len, 0u);
}

TEST(NvmeReport, AReservationWithoutAHolderOrWithAnUnknownTypeIsNoAnswer) {
    nvme_report_t decoded;
    prin_response_read_resv_t resv;
    // The registrant arrived whole and the decoding succeeds; it is the reservation that cannot be
    // answered, as type 3 needs a holder and no entry has the bit.
    const Bytes no_holder = cat({header(1, 3, 1), entry(kWireA, false, 1)});
    ASSERT_TRUE(nvme_decode_report(no_holder.data(), no_holder.size(), decoded));
    EXPECT_FALSE(nvme_report_reservation(decoded, resv));
    EXPECT_FALSE(resv.key);

    // Here the entry does hold, which leaves type 9, a type without a SCSI code, as the only
    // ground for refusal.
    const Bytes unknown = cat({header(1, 9, 1), entry(kWireA, true, 1)});
    ASSERT_TRUE(nvme_decode_report(unknown.data(), unknown.size(), decoded));
    EXPECT_FALSE(nvme_report_reservation(decoded, resv));
}

TEST(NvmeReport, DecodingIsBoundedByTheBytesReceivedAndTheCountAnnounced) {
    // 192 bytes: a header and two entries of 64 each. The other reports are made from it by
    // changing the low byte of the count at offset 5.
    const Bytes full = cat({header(1, 3, 2), entry(kWireA, false, 1), entry(kWireB, true, 2)});
    struct bound_case_t {
        const char *name;
        Bytes report;
        size_t received;
        bool decodes;
        size_t registrants;
        bool keys_complete;
    };
    Bytes lying = full;
    lying[5] = 5;  // five announced, two sent
    Bytes understated = full;
    understated[5] = 1;  // one announced, two sent
    // Five announced, two sent, the rest of the buffer zeros.
    const Bytes zero_filled = cat({lying, Bytes(size_t{3} * 64, 0)});
    // With 191 bytes, (191 - 64) / 64 leaves one whole entry of two announced, so the keys are
    // incomplete. With one announced and two sent, the count wins and the list is complete. In the
    // zero-filled report five entries have arrived by size, matching the count, and only the stop
    // at the zero identifier reveals that three are missing.
    const bound_case_t cases[] = {
        {"whole", full, full.size(), true, 2, true},
        {"no header", full, 63, false, 0, false},
        {"nothing", full, 0, false, 0, false},
        {"second registrant cut", full, 64 + 64 + 63, true, 1, false},
        {"announces more than sent", lying, lying.size(), true, 2, false},
        {"announces fewer than sent", understated, understated.size(), true, 1, true},
        {"zeros after the last sent", zero_filled, zero_filled.size(), true, 2, false},
    };
    for (const bound_case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the received bytes are handed over, so that reading past them is caught.
        const Bytes received(c.report.begin(), c.report.begin() + c.received);
        nvme_report_t decoded;
        EXPECT_EQ(nvme_decode_report(received.data(), received.size(), decoded), c.decodes);
        EXPECT_EQ(decoded.registrants.size(), c.registrants);
        prin_response_read_keys_t keys;
        // The keys are asked for only after a successful decoding: a refused report is empty and
        // announces 0, which nvme_report_keys would accept as a complete list of no keys.
        EXPECT_EQ(c.decodes && nvme_report_keys(decoded, keys), c.keys_complete);
    }
}

TEST(NvmeReport, AHostIsRegisteredByItsIdentifierAndUnderAKeyWhenOneIsAsked) {
    const std::array<uint8_t, kNvmeHostIdLen> mine{1, 2, 3};
    const std::array<uint8_t, kNvmeHostIdLen> theirs{9, 9, 9};
    nvme_report_t report;
    // The report is built by hand, so the count has to be set too; it must not exceed the entries
    // below or there would be no answer.
    report.announced = 2;
    report.registrants = {{0xffff, true, kKeyA, theirs}, {0xffff, false, kKeyB, mine}};
    struct case_t {
        const char *name;
        const pgr3_key_t *key;
        std::optional<bool> expected;
    };
    // In the last row both the identifier and the key occur in the report, but in different
    // registrants, so the expected answer is no.
    const case_t cases[] = {
        {"any key", nullptr, true},
        {"its own key", &kKeyB, true},
        {"the key another identifier holds", &kKeyA, false},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nvme_host_registered(report, mine, c.key), c.expected);
    }
    // A registrant announced but not arrived may be this host: no answer, with a key or not.
    report.announced = 3;
    // The entry of this host is present and matches, yet the result is still no answer: the counts
    // are compared before any registrant is looked at.
    EXPECT_EQ(nvme_host_registered(report, mine, &kKeyB), std::nullopt);
    EXPECT_EQ(nvme_host_registered(report, mine), std::nullopt);
}

TEST(NvmeIdentify, ModelFirmwareAndSerialFillTheInquiryFields) {
    Bytes identify(4096, 0);
    const std::string serial = "S123456789          ";
    // 41 characters, one more than the model field holds, so only 40 are copied; the next byte
    // belongs to the firmware revision.
    const std::string model = "Linux NVMe target model number with forty";
    const std::string firmware = "6.17.13+";
    std::copy(serial.begin(), serial.end(), identify.begin() + 4);
    std::copy(model.begin(), model.begin() + 40, identify.begin() + 24);
    std::copy(firmware.begin(), firmware.end(), identify.begin() + 64);
    // Zeroed, with one byte more than the 96 handed over. The texts in it have no terminators, so
    // each is read with its own length.
    uint8_t inquiry[97] = {};
    nvme_identify_to_inquiry(identify.data(), identify.size(), inquiry, 96);
    const char *text = reinterpret_cast<const char *>(inquiry);
    EXPECT_EQ(std::string(text + 8, 8), "NVMe    ");
    EXPECT_EQ(std::string(text + 16, 16), "Linux NVMe targe");
    EXPECT_EQ(std::string(text + 32, 4), "6.17");
    EXPECT_EQ(std::string(text + 36, 20), serial);

    // Identify data that stopped early leaves blanks; a short INQUIRY buffer is never overrun.
    nvme_identify_to_inquiry(identify.data(), 30, inquiry, 96);
    EXPECT_EQ(std::string(text + 16, 16), "Linux           ");
    EXPECT_EQ(std::string(text + 32, 4), "    ");
    // Twenty bytes hold the vendor at 8 to 15 and the first 20 - 16 = 4 characters of the product.
    // The filler is not zero, so bytes left unwritten would show in the comparison.
    Bytes small(20, 0x5a);
    nvme_identify_to_inquiry(identify.data(), identify.size(), small.data(), small.size());
    EXPECT_EQ(std::string(small.begin() + 8, small.begin() + 16), "NVMe    ");
    EXPECT_EQ(std::string(small.begin() + 16, small.end()), "Linu");
}

}  // namespace
}  // namespace vorl
