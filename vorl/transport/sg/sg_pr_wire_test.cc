// The PERSISTENT RESERVE IN/OUT commands on the wire through SG_IO: the CDBs and the parameter
// list byte for byte, and the decoding of PR IN replies bounded by the bytes received.
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>

#include "sg_transport_fixture.h"
#include "transport/device_transport.h"
#include "transport/reservation_transport.h"
#include "transport/sg/sg_transport.h"

namespace {
/// Size of the next allocation that is to fail, 0 for none (see the READ KEYS memory test).
size_t fail_allocation_of = 0;
}  // namespace

// The replacement allocates with malloc; the compiler cannot tell that its delete matches.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size) {
    if (fail_allocation_of != 0 && size == fail_allocation_of) {
        fail_allocation_of = 0;
        throw std::bad_alloc();
    }
    if (void *p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept {
    std::free(p);
}
void operator delete(void *p, size_t) noexcept {
    std::free(p);
}

namespace vorl {
namespace {

using namespace sg_test;
using soft_scsi::match_prin;

/// The fixed fields of a PERSISTENT RESERVE request header: 'S', a 10-byte CDB, a 64-byte sense
/// buffer, 60 s, and nothing else set.
void expect_pr_header(const sg_io_hdr_t &hdr, int direction, unsigned int dxfer_len) {
    EXPECT_EQ(hdr.interface_id, 'S');
    EXPECT_EQ(hdr.dxfer_direction, direction);
    EXPECT_EQ(hdr.cmd_len, 10);
    EXPECT_EQ(hdr.mx_sb_len, 64);
    EXPECT_EQ(hdr.dxfer_len, dxfer_len);
    EXPECT_EQ(hdr.timeout, 60000u);
    EXPECT_EQ(hdr.iovec_count, 0);
    EXPECT_EQ(hdr.flags, 0u);
    EXPECT_EQ(hdr.pack_id, 0);
    EXPECT_EQ(hdr.usr_ptr, nullptr);
}

class PrWireFormat : public SgTransportTest {};

// ---------------------------------------------------------------------------------------------
// Bytes on the wire (SPC: PERSISTENT RESERVE IN/OUT CDBs and parameter list)

TEST_F(PrWireFormat, PersistentReserveInCdbAndHeader) {
    struct Row {
        uint8_t action;
        std::array<uint8_t, 10> cdb;
    };
    // Byte 0 operation code 5Eh, byte 1 bits 4-0 service action, bytes 7-8 allocation length.
    const Row rows[] = {
        {0x00, {0x5e, 0x00, 0, 0, 0, 0, 0, 0x08, 0x00, 0}},
        {0x01, {0x5e, 0x01, 0, 0, 0, 0, 0, 0x08, 0x00, 0}},
        {0x02, {0x5e, 0x02, 0, 0, 0, 0, 0, 0x08, 0x00, 0}},
        {0x21, {0x5e, 0x01, 0, 0, 0, 0, 0, 0x08, 0x00, 0}},  // bits 7-5 never set
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.action));
        lun.clear_log();
        prin(row.action);
        ASSERT_EQ(lun.log().size(), 1u);
        const soft_scsi::request_t &req = lun.log().back();
        EXPECT_EQ(req.request, static_cast<unsigned long>(SG_IO));
        EXPECT_EQ(req.cdb, Bytes(row.cdb.begin(), row.cdb.end()));
        expect_pr_header(req.hdr_in, SG_DXFER_FROM_DEV, 2048u);
    }
}

TEST_F(PrWireFormat, PersistentReserveOutCdbParameterListAndHeader) {
    struct Row {
        const char *name;
        uint8_t action, scope, type;
        std::array<uint8_t, 10> cdb;
        Bytes list;
    };
    const Bytes zero8(8, 0);
    // Bytes 16-23: obsolete, the SPEC_I_PT/ALL_TG_PT/APTPL byte (20), reserved, obsolete.
    const Bytes tail(8, 0);
    const Row rows[] = {
        {"REGISTER: key and service action key, no scope/type",
         0,
         0,
         5,
         {0x5f, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x18, 0},
         cat({bytes(kKeyA), bytes(kKeyB), tail})},
        {"RESERVE: key only, type 3 in byte 2",
         1,
         0,
         3,
         {0x5f, 0x01, 0x03, 0, 0, 0, 0, 0x00, 0x18, 0},
         cat({bytes(kKeyA), zero8, tail})},
        {"RESERVE: scope in bits 7-4",
         1,
         1,
         6,
         {0x5f, 0x01, 0x16, 0, 0, 0, 0, 0x00, 0x18, 0},
         cat({bytes(kKeyA), zero8, tail})},
        {"RELEASE: key only, type in byte 2",
         2,
         0,
         5,
         {0x5f, 0x02, 0x05, 0, 0, 0, 0, 0x00, 0x18, 0},
         cat({bytes(kKeyA), zero8, tail})},
        {"PREEMPT AND ABORT: both keys, type in byte 2",
         5,
         0,
         5,
         {0x5f, 0x05, 0x05, 0, 0, 0, 0, 0x00, 0x18, 0},
         cat({bytes(kKeyA), bytes(kKeyB), tail})},
        {"REGISTER AND IGNORE EXISTING KEY: both keys, no scope/type",
         6,
         0,
         5,
         {0x5f, 0x06, 0x00, 0, 0, 0, 0, 0x00, 0x18, 0},
         cat({bytes(kKeyA), bytes(kKeyB), tail})},
        {"CLEAR is sent with an all-zero list",
         3,
         0,
         5,
         {0x5f, 0x03, 0x00, 0, 0, 0, 0, 0x00, 0x18, 0},
         Bytes(24, 0)},
        {"PREEMPT is sent with an all-zero list",
         4,
         0,
         5,
         {0x5f, 0x04, 0x00, 0, 0, 0, 0, 0x00, 0x18, 0},
         Bytes(24, 0)},
        {"service action keeps its low five bits",
         0x27,
         0,
         5,
         {0x5f, 0x07, 0x00, 0, 0, 0, 0, 0x00, 0x18, 0},
         Bytes(24, 0)},
    };
    // APTPL reaches only the multipath request: byte 20 stays 0 here.
    opts.settings.APTPL = true;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lun.clear_log();
        prout(row.action, kKeyA, kKeyB, row.type, row.scope);
        ASSERT_EQ(lun.log().size(), 1u);
        const soft_scsi::request_t &req = lun.log().back();
        EXPECT_EQ(req.cdb, Bytes(row.cdb.begin(), row.cdb.end()));
        EXPECT_EQ(req.data_out, row.list);
        expect_pr_header(req.hdr_in, SG_DXFER_TO_DEV, 24u);
    }
}

// ---------------------------------------------------------------------------------------------
// Decoding of PERSISTENT RESERVE IN data

TEST_F(PrWireFormat, ReadKeysDecoding) {
    struct Row {
        const char *name;
        Bytes reply;
        uint32_t generation, additional_len, key_count;
        key_list_t keys;
    };
    const Row rows[] = {
        {"generation 00 00 01 02, ADDITIONAL LENGTH 20: two keys, last 4 bytes ignored",
         cat({{0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x14},
              bytes(kKeyA),
              bytes(kKeyB),
              {0xde, 0xad, 0xbe, 0xef}}),
         258,
         20,
         2,
         {kKeyA, kKeyB}},
        {"no registrations", {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00}, 7, 0, 0, {}},
        {"ADDITIONAL LENGTH FFFFFFF8h with 16 bytes returned: one key",
         cat({{0x00, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xf8}, bytes(kKeyA)}),
         1,
         0xfffffff8u,
         1,
         {kKeyA}},
        {"reply ends inside the second key",
         cat({{0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10}, bytes(kKeyA), {1, 2, 3}}),
         1,
         16,
         1,
         {kKeyA}},
        // Byte 3 did not arrive and counts as zero: 00 00 01 00.
        {"reply ends inside the header", {0x00, 0x00, 0x01}, 256, 0, 0, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The decoder alone: the transport refuses a reply shorter than its header before it.
        prin_response_read_keys_t keys;
        linux_decode_read_keys(row.reply.data(), row.reply.size(), 0, keys);
        EXPECT_EQ(keys.scsi_status, 0);
        EXPECT_EQ(keys.pr_generation, row.generation);
        EXPECT_EQ(keys.additional_len, row.additional_len);
        EXPECT_EQ(keys.key_count, row.key_count);
        ASSERT_TRUE(keys.key_list.has_value());
        EXPECT_EQ(*keys.key_list, row.keys);
    }
}

TEST_F(PrWireFormat, ReadKeysNeverReadsPastTheBuffer) {
    // A full 2048-byte reply announcing far more keys than fit: 255 keys after the header.
    Bytes reply = {0, 0, 0, 9, 0xff, 0xff, 0xff, 0xf8};
    for (size_t i = 0; reply.size() < VORL_PR_IN_REPLY_LEN; ++i) {
        reply.push_back(static_cast<uint8_t>(i / 8));
    }
    lun.canned_reply(reply, 1, match_prin(PR_IN_READ_KEYS));
    const prin_response_read_keys_t keys = read_keys();
    EXPECT_EQ(keys.additional_len, 0xfffffff8u);
    EXPECT_EQ(keys.key_count, (2048u - 8u) / 8u);
    ASSERT_EQ(keys.key_list->size(), 255u);
    pgr3_key_t last{};
    last.fill(254);  // key j is filled with the byte j
    EXPECT_EQ(keys.key_list->back(), last);
}

TEST_F(PrWireFormat, ReadKeysIgnoresBytesBeyondTheResidualCount) {
    // One key registered, the reply claims two, and the buffer beyond the bytes the device
    // returned holds stale data: only the returned key may be read.
    lun.set_registration(host_a, kKeyA);
    lun.lie_additional_length(16);
    lun.truncate_reply(16, 1, match_prin(), uint8_t{0xee});
    const prin_response_read_keys_t keys = read_keys();
    EXPECT_EQ(keys.additional_len, 16u);
    EXPECT_EQ(keys.key_count, 1u);
    EXPECT_EQ(*keys.key_list, key_list_t{kKeyA});
}

TEST_F(PrWireFormat, ReadKeysOutOfMemoryCountsAsNotIssued) {
    // Three keys: the list of 3 keys is the one allocation of 24 bytes the decoding makes.
    lun.set_registration(host_a, kKeyA);
    lun.set_registration(host_b, kKeyB);
    lun.set_registration(lun.add_path(), kKeyC);
    prin_response_t r;
    r.action = PR_IN_READ_KEYS;
    device_transport(opts.settings, dev);  // chosen before the allocation that is made to fail
    fail_allocation_of = 3 * sizeof(pgr3_key_t);
    const int32_t rc = transport_reserve_in(opts.settings, dev, r).result;
    const int error = errno;
    ASSERT_EQ(fail_allocation_of, 0u) << "the key list was not allocated";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(r.action, PR_IN_READ_KEYS);
    EXPECT_EQ(r.prin_union.prin_response_read_keys.key_count, 0u);
    EXPECT_EQ(r.prin_union.prin_response_read_keys.pr_generation, 0u);
    EXPECT_FALSE(r.prin_union.prin_response_read_keys.key_list.has_value());
}

TEST_F(PrWireFormat, ReadReservationDecoding) {
    struct Row {
        const char *name;
        Bytes reply;
        uint32_t generation, additional_len, key_count;
        std::optional<pgr3_key_t> key;
        uint8_t scope, type;
    };
    const Bytes obsolete4(4, 0);
    const Row rows[] = {
        {"no reservation", {0, 0, 0, 3, 0, 0, 0, 0}, 3, 0, 0, std::nullopt, 0, 0},
        {"one descriptor, scope 0 type 5",
         cat({{0, 0, 0, 4, 0, 0, 0, 16}, bytes(kKeyA), obsolete4, {0x00, 0x05, 0, 0}}), 4, 16, 1,
         kKeyA, 0, 5},
        {"scope in the upper four bits of byte 21",
         cat({{0, 0, 0, 4, 0, 0, 0, 16}, bytes(kKeyB), obsolete4, {0x00, 0x26, 0, 0}}), 4, 16, 1,
         kKeyB, 2, 6},
        {"descriptor cut short: not read",
         cat({{0, 0, 0, 4, 0, 0, 0, 16}, bytes(kKeyA), obsolete4}), 4, 16, 0, std::nullopt, 0, 0},
        {"two descriptors announced, one returned",
         cat({{0, 0, 0, 5, 0, 0, 0, 32}, bytes(kKeyA), obsolete4, {0x00, 0x05, 0, 0}}), 5, 32, 1,
         kKeyA, 0, 5},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The decoder alone: the transport refuses a cut descriptor before it.
        prin_response_read_resv_t resv;
        linux_decode_read_resv(row.reply.data(), row.reply.size(), 0, resv);
        EXPECT_EQ(resv.pr_generation, row.generation);
        EXPECT_EQ(resv.additional_len, row.additional_len);
        EXPECT_EQ(resv.key_count, row.key_count);
        EXPECT_EQ(resv.key, row.key);
        EXPECT_EQ(resv.scope, row.scope);
        EXPECT_EQ(resv.type, row.type);
    }
}

TEST_F(PrWireFormat, ShortPrInRepliesAreFailedNotEmpty) {
    // A reply that ends inside its header, or announces a reservation whose descriptor did not
    // arrive (the rest of the buffer holding stale bytes), says nothing about the holder.
    lun.set_registration(host_a, kKeyA);
    lun.set_reservation(host_a, soft_scsi::kTypeWERO);
    struct Row {
        const char *name;
        uint8_t action;
        uint32_t delivered;
    };
    const Row rows[] = {
        {"READ RESERVATION, descriptor cut", PR_IN_READ_RESERVATION, 20},
        {"READ RESERVATION, header cut", PR_IN_READ_RESERVATION, 5},
        {"READ KEYS, header cut", PR_IN_READ_KEYS, 7},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        lun.truncate_reply(row.delivered, 1, match_prin(), uint8_t{0x55});
        prin_response_t response;
        response.action = row.action;
        pr_reply_t reply;
        reply = transport_reserve_in(opts.settings, dev, response);
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(reply.outcome, pr_outcome_t::failed);
        EXPECT_EQ(std::string(reply.detail).rfind("short reply", 0), 0u) << reply.detail;
        EXPECT_FALSE(response.prin_union.prin_response_read_resv.key.has_value());
        EXPECT_FALSE(response.prin_union.prin_response_read_keys.key_list.has_value());
    }
}

TEST_F(PrWireFormat, OtherPrInActionReturnsAClearedResponse) {
    lun.set_registration(host_a, kKeyA);
    for (uint8_t action : {uint8_t{2}, uint8_t{3}}) {
        SCOPED_TRACE(static_cast<int>(action));
        int32_t rc = -1;
        const prin_response_t r = prin(action, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(r.action, action);
        EXPECT_FALSE(r.prin_union.prin_response_read_keys.key_list.has_value());
        EXPECT_EQ(r.prin_union.prin_response_read_keys.additional_len, 0u);
        EXPECT_FALSE(r.prin_union.prin_response_read_resv.key.has_value());
    }
}

TEST_F(PrWireFormat, ResponseRecordIsClearedBeforeFilling) {
    prin_response_t r;
    r.action = PR_IN_READ_RESERVATION;
    r.prin_union.prin_response_read_resv.key = kKeyC;
    r.prin_union.prin_response_read_resv.key_count = 9;
    r.prin_union.prin_response_read_keys.key_list = key_list_t{kKeyC};
    ASSERT_EQ(transport_reserve_in(opts.settings, dev, r).result, 0);
    EXPECT_EQ(r.action, PR_IN_READ_RESERVATION);
    EXPECT_FALSE(r.prin_union.prin_response_read_resv.key.has_value());
    EXPECT_EQ(r.prin_union.prin_response_read_resv.key_count, 0u);
    EXPECT_FALSE(r.prin_union.prin_response_read_keys.key_list.has_value());
}

TEST(PrInReply, ReceivedLength) {
    struct Row {
        uint32_t dxfer_len;
        int32_t resid;
        size_t received;
    };
    const Row rows[] = {
        {2048, 0, 2048}, {2048, 2040, 8},   {2048, 2048, 0},
        {2048, 4096, 0}, {2048, -16, 2048}, {24, 0, 24},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(linux_received_len(row.dxfer_len, row.resid), row.received)
            << row.dxfer_len << " " << row.resid;
    }
}

}  // namespace

}  // namespace vorl
