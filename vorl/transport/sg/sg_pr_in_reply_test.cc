// PERSISTENT RESERVE IN replies through SG_IO: READ KEYS and READ RESERVATION decoded within the
// bytes received, a key list longer than the reply buffer read again whole, and replies too
// short, with fewer keys than announced or out of memory counted as failed rather than empty.
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <array>
#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "failing_allocation.h"
#include "sg_transport_fixture.h"
#include "transport/device_transport.h"
#include "transport/reservation_transport.h"
#include "transport/sg/sg_transport.h"

namespace vorl {
namespace {

using namespace sg_test;
using soft_scsi::match_prin;

// Runs reply decoding at two levels against a simulated disc. Some tests hand a byte string
// straight to a decoder, which lets them use replies the transport would refuse first; others send
// the command through transport_reserve_in and then look at the outcome, the response record and
// the requests the simulated unit logged. The request log is what shows whether a list was read
// again and with which length. The rule running through the tests is that a list or holder that
// did not arrive whole gives a failed reply and an empty record, since an empty or partial answer
// would read as "not registered" or "not reserved".
class PrInReplyDecoding : public SgTransportTest {
  protected:
    /// READ KEYS of `unit` through its `path`, as an operation asks for it.
    pr_reply_t read_keys(soft_scsi::soft_scsi_target &unit, int path, prin_response_t &response) {
        disk_device_t disc;
        disc.path = unit.path(path);
        disc.fd = unit.open(path);
        // The action goes in before the call because it selects the command sent, and it is the
        // one field that outlives the clearing of the response.
        response.action = PR_IN_READ_KEYS;
        return transport_reserve_in(opts.settings, disc, response);
    }
};

// The number of keys announced is ADDITIONAL LENGTH divided by 8, rounded down: 20 gives two keys
// and a 4-byte rest that is dropped, and FFFFFFF8h gives 536870911. The keys that arrived are
// counted from the bytes after the 8-byte header, so 16 bytes hold one key, and 19 bytes still
// hold only one.
TEST_F(PrInReplyDecoding, ReadKeysDecoding) {
    struct Row {
        const char *name;
        Bytes reply;
        uint32_t generation, additional_len, key_count;
        key_list_t keys;
        // When this is set, the numeric columns are 0 even though the reply carried a generation
        // and a length: refusing a list clears the whole record, not just the keys.
        const char *failure;  // null: a good reply with `keys`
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
         {kKeyA, kKeyB},
         nullptr},
        {"no registrations",
         {0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00},
         7,
         0,
         0,
         {},
         nullptr},
        {"ADDITIONAL LENGTH FFFFFFF8h with 16 bytes returned",
         cat({{0x00, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xf8}, bytes(kKeyA)}),
         0,
         0,
         0,
         {},
         "incomplete key list (1 of 536870911 keys)"},
        {"reply ends inside the second key",
         cat({{0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x10}, bytes(kKeyA), {1, 2, 3}}),
         0,
         0,
         0,
         {},
         "incomplete key list (1 of 2 keys)"},
        // Byte 3 did not arrive and counts as zero: 00 00 01 00.
        {"reply ends inside the header", {0x00, 0x00, 0x01}, 256, 0, 0, {}, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The decoder alone: the transport refuses a reply shorter than its header before it.
        prin_response_read_keys_t keys;
        keys.key_count = 99;  // shows that a refused reply leaves nothing behind
        pr_reply_t reply;
        // The decoder receives a reply already classified as good, so a failed outcome below can
        // come only from the decoder itself.
        reply.outcome = pr_outcome_t::good;
        decode_read_keys_reply(row.reply.data(), row.reply.size(), 0, keys, reply);
        EXPECT_EQ(keys.scsi_status, 0);
        EXPECT_EQ(keys.pr_generation, row.generation);
        EXPECT_EQ(keys.additional_len, row.additional_len);
        EXPECT_EQ(keys.key_count, row.key_count);
        if (row.failure != nullptr) {
            EXPECT_EQ(reply.outcome, pr_outcome_t::failed);
            EXPECT_STREQ(reply.detail, row.failure);
            EXPECT_FALSE(keys.key_list.has_value());
            // A refused reply has no list, so the dereference of key_list further down must not be
            // reached.
            continue;
        }
        EXPECT_EQ(reply.outcome, pr_outcome_t::good);
        ASSERT_TRUE(keys.key_list.has_value());
        EXPECT_EQ(*keys.key_list, row.keys);
    }
}

/// Key `i` of a long list: its number in the last two bytes.
pgr3_key_t numbered_key(size_t i) {
    return {0x4b, 0x45, 0x59, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
}

/// ALLOCATION LENGTH of a logged PERSISTENT RESERVE IN, and whether the transfer was as long.
uint32_t allocation_len(const soft_scsi::request_t &request) {
    const uint32_t len = (uint32_t{request.cdb.at(7)} << 8) | request.cdb.at(8);
    EXPECT_EQ(request.hdr_in.dxfer_len, len);
    return len;
}

TEST_F(PrInReplyDecoding, ReadKeysOfAListLongerThanTheReplyBufferIsReadWhole) {
    // 255 keys fill the 2048-byte reply; the unit cuts a longer list there but announces it all,
    // and the keys are read again, once, with room for them all.
    struct Row {
        size_t registrations;
        std::vector<uint32_t> allocations;
    };
    // A reply takes 8 bytes of header plus 8 for each key: 255 keys need exactly 2048, 256 need
    // 2056 and 300 need 2408. The first row is the boundary at which no second request may be
    // sent.
    const Row rows[] = {{255, {2048}}, {256, {2048, 2056}}, {300, {2048, 2408}}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.registrations);
        soft_scsi::soft_scsi_target unit;
        const int path = unit.add_path();
        key_list_t expected;
        for (size_t i = 0; i < row.registrations; ++i) {
            expected.push_back(numbered_key(i));
            unit.set_registration(static_cast<int>(10 + i), expected.back());
        }
        prin_response_t response;
        const pr_reply_t reply = read_keys(unit, path, response);
        EXPECT_EQ(reply.outcome, pr_outcome_t::good) << reply.detail;
        const prin_response_read_keys_t &keys = response.prin_union.prin_response_read_keys;
        EXPECT_EQ(keys.additional_len, 8 * row.registrations);
        EXPECT_EQ(keys.key_count, row.registrations);
        ASSERT_TRUE(keys.key_list.has_value());
        // The comparison covers order as well as content, so keys swapped or repeated while
        // joining the two reads would show here.
        EXPECT_EQ(*keys.key_list, expected);
        const auto requests = unit.requests(soft_scsi::kPersistentReserveIn, PR_IN_READ_KEYS);
        // This one must stop the test on a mismatch, because the loop below indexes
        // row.allocations by request number.
        ASSERT_EQ(requests.size(), row.allocations.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(allocation_len(requests[i]), row.allocations[i]) << "request " << i;
            // The second read is given the same command timeout as the first.
            EXPECT_EQ(requests[i].hdr_in.timeout, requests[0].hdr_in.timeout);
        }
    }
}

// A second read is made only when the announced list does not fit the first buffer. Two announced
// keys need 24 bytes, which 2048 already cover, so asking again with more room could not help and
// one request is expected. With 300 keys the second read does happen, and it is the shortage in
// that one that is reported.
TEST_F(PrInReplyDecoding, ReadKeysWithFewerKeysThanAnnouncedIsFailed) {
    // Whatever cut the list, the keys that did not arrive may hold this host's: no list is
    // made of the others.
    struct Row {
        const char *name;
        size_t registrations;
        // Applied to the unit after its keys are registered and before the command is sent.
        std::function<void(soft_scsi::soft_scsi_target &)> fault;
        std::vector<uint32_t> allocations;
        const char *failure;
    };
    const Row rows[] = {
        {"the unit returns less than it announces (stale bytes after them)",
         2,
         [](auto &unit) { unit.truncate_reply(16, 1, match_prin(), uint8_t{0xee}); },
         {2048},
         "incomplete key list (1 of 2 keys)"},
        {"ADDITIONAL LENGTH announces a key that is not sent",
         1,
         [](auto &unit) { unit.lie_additional_length(16); },
         {2048},
         "incomplete key list (1 of 2 keys)"},
        {"the whole list read again comes back cut",
         300,
         [](auto &unit) { unit.truncate_reply(2048, 2, match_prin()); },
         {2048, 2408},
         "incomplete key list (255 of 300 keys)"},
        {"more keys than the 16-bit allocation length can ask for",
         1,
         [](auto &unit) { unit.lie_additional_length(0xfffffff8u, 2); },
         {2048, 65528},
         "incomplete key list (1 of 536870911 keys)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        soft_scsi::soft_scsi_target unit;
        const int path = unit.add_path();
        for (size_t i = 0; i < row.registrations; ++i) {
            unit.set_registration(static_cast<int>(10 + i), numbered_key(i));
        }
        row.fault(unit);
        prin_response_t response;
        const pr_reply_t reply = read_keys(unit, path, response);
        EXPECT_EQ(reply.outcome, pr_outcome_t::failed);
        // The command itself succeeded, so the result stays 0. Callers have to look at the outcome
        // to learn that the list is unusable.
        EXPECT_EQ(reply.result, 0);
        EXPECT_STREQ(reply.detail, row.failure);
        const prin_response_read_keys_t &keys = response.prin_union.prin_response_read_keys;
        EXPECT_FALSE(keys.key_list.has_value());
        EXPECT_EQ(keys.key_count, 0u);
        const auto requests = unit.requests(soft_scsi::kPersistentReserveIn, PR_IN_READ_KEYS);
        ASSERT_EQ(requests.size(), row.allocations.size());
        for (size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(allocation_len(requests[i]), row.allocations[i]) << "request " << i;
        }
    }
}

TEST_F(PrInReplyDecoding, ReadKeysNeverReadsPastTheBuffer) {
    // A full 2048-byte reply announcing far more keys than fit, then the same 2048 bytes in the
    // largest buffer: 255 keys arrive, the rest of the buffer is never read as keys.
    Bytes reply = {0, 0, 0, 9, 0xff, 0xff, 0xff, 0xf8};
    // Fills the 2040 bytes after the header with 255 keys, key j consisting of the byte j, up to
    // 254.
    for (size_t i = 0; reply.size() < kPrInReplyLen; ++i) {
        reply.push_back(static_cast<uint8_t>(i / 8));
    }
    lun.canned_reply(reply, 2, match_prin(PR_IN_READ_KEYS));
    prin_response_t response;
    response.action = PR_IN_READ_KEYS;
    const pr_reply_t outcome = transport_reserve_in(opts.settings, dev, response);
    EXPECT_EQ(outcome.outcome, pr_outcome_t::failed);
    EXPECT_STREQ(outcome.detail, "incomplete key list (255 of 536870911 keys)");
    EXPECT_FALSE(response.prin_union.prin_response_read_keys.key_list.has_value());
    const auto requests = lun.requests(soft_scsi::kPersistentReserveIn, PR_IN_READ_KEYS);
    ASSERT_EQ(requests.size(), 2u);
    // The second request asked for 65528 bytes and received 2048, so 63480 are left over. That
    // residual is what tells the decoder where the keys end.
    EXPECT_EQ(requests[1].resid, static_cast<int>(kPrInMaxKeysReplyLen - kPrInReplyLen));
}

// Zero means the first reply was long enough. Only whole keys count: 2047 announces 255 keys,
// which fit in 2048 bytes, while 2048 and 2055 both announce 256 and need 2056. The upper bound is
// 65528, or 8 + 8190 * 8, the longest whole-key reply a 16-bit length can request. For 0xfffffff8
// the bound also matters because adding the 8-byte header in 32 bits would wrap to 0.
TEST(PrInReply, ReissueLengthOfAReadKeysReply) {
    struct Row {
        uint32_t additional_len;
        size_t reissue_len;
    };
    const Row rows[] = {
        {0, 0},       {2040, 0},      {2047, 0},      {2048, 2056},
        {2055, 2056}, {65520, 65528}, {65528, 65528}, {0xfffffff8u, 65528},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(read_keys_reissue_len(row.additional_len), row.reissue_len) << row.additional_len;
    }
    EXPECT_EQ(kPrInMaxKeysReplyLen, 65528u);
    const std::array<uint8_t, 10> cdb = pr_in_cdb(PR_IN_READ_KEYS, kPrInMaxKeysReplyLen);
    EXPECT_EQ(cdb[7], 0xff);
    EXPECT_EQ(cdb[8], 0xf8);
}

TEST_F(PrInReplyDecoding, ReadKeysOutOfMemoryCountsAsNotIssued) {
    // Three keys: the list of 3 keys is the one allocation of 24 bytes the decoding makes.
    lun.set_registration(host_a, kKeyA);
    lun.set_registration(host_b, kKeyB);
    lun.set_registration(lun.add_path(), kKeyC);
    prin_response_t r;
    r.action = PR_IN_READ_KEYS;
    device_transport(opts.settings, dev);  // chosen before the allocation that is made to fail
    test_memory::fail_next_allocation_of(3 * sizeof(pgr3_key_t));
    const int32_t rc = transport_reserve_in(opts.settings, dev, r).result;
    // errno is part of the result here and is saved at once, before an assertion or other library
    // call can overwrite it.
    const int error = errno;
    // If no allocation of that size took place, the checks below would say nothing about running
    // out of memory, so the test stops.
    ASSERT_FALSE(test_memory::allocation_failure_pending()) << "the key list was not allocated";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, ENOMEM);
    EXPECT_EQ(r.action, PR_IN_READ_KEYS);
    EXPECT_EQ(r.prin_union.prin_response_read_keys.key_count, 0u);
    // The generation had arrived intact but is cleared as well, so that nothing in the record
    // looks like an answer.
    EXPECT_EQ(r.prin_union.prin_response_read_keys.pr_generation, 0u);
    EXPECT_FALSE(r.prin_union.prin_response_read_keys.key_list.has_value());
}

// After the 8-byte header the key takes bytes 8-15, and byte 21 holds scope and type: 0x26 is
// scope 2, type 6. A descriptor is read only if all its 16 bytes arrived; the 20-byte reply keeps
// its announced length of 16 but yields no key. With two descriptors announced, the one that
// arrived is used and key_count is 1.
TEST_F(PrInReplyDecoding, ReadReservationDecoding) {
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
        decode_read_reservation_reply(row.reply.data(), row.reply.size(), 0, resv);
        EXPECT_EQ(resv.pr_generation, row.generation);
        EXPECT_EQ(resv.additional_len, row.additional_len);
        EXPECT_EQ(resv.key_count, row.key_count);
        EXPECT_EQ(resv.key, row.key);
        EXPECT_EQ(resv.scope, row.scope);
        EXPECT_EQ(resv.type, row.type);
    }
}

TEST_F(PrInReplyDecoding, ShortPrInRepliesAreFailedNotEmpty) {
    // A reply that ends inside its header, or announces a reservation whose descriptor did not
    // arrive (the rest of the buffer holding stale bytes), says nothing about the holder.
    lun.set_registration(host_a, kKeyA);
    lun.set_reservation(host_a, soft_scsi::kTypeWERO);
    struct Row {
        const char *name;
        uint8_t action;
        uint32_t delivered;
    };
    // 20 bytes are the header and 12 of the descriptor's 16 bytes; 5 and 7 both fall short of the
    // 8-byte header.
    const Row rows[] = {
        {"READ RESERVATION, descriptor cut", PR_IN_READ_RESERVATION, 20},
        {"READ RESERVATION, header cut", PR_IN_READ_RESERVATION, 5},
        {"READ KEYS, header cut", PR_IN_READ_KEYS, 7},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // The cut is set up anew for each row and covers one reply. The 0x55 bytes behind it would
        // pass for a key or a length if the decoding went by the buffer size instead of the bytes
        // received.
        lun.truncate_reply(row.delivered, 1, match_prin(), uint8_t{0x55});
        prin_response_t response;
        response.action = row.action;
        const pr_reply_t reply = transport_reserve_in(opts.settings, dev, response);
        EXPECT_EQ(reply.result, 0);
        EXPECT_EQ(reply.outcome, pr_outcome_t::failed);
        // Only the start of the description is checked, by a search that may match at position 0
        // alone.
        EXPECT_EQ(std::string(reply.detail).rfind("short reply", 0), 0u) << reply.detail;
        EXPECT_FALSE(response.prin_union.prin_response_read_resv.key.has_value());
        EXPECT_FALSE(response.prin_union.prin_response_read_keys.key_list.has_value());
    }
}

// Actions other than READ KEYS and READ RESERVATION are sent and may succeed, but their data is
// not decoded: the caller gets result 0, its action and empty records.
TEST_F(PrInReplyDecoding, OtherPrInActionReturnsAClearedResponse) {
    lun.set_registration(host_a, kKeyA);
    for (uint8_t action : {uint8_t{2}, uint8_t{3}}) {
        SCOPED_TRACE(static_cast<int>(action));
        // Starts at a failing value so that the 0 checked below has to come from the call.
        int32_t rc = -1;
        const prin_response_t r = prin(action, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(r.action, action);
        EXPECT_FALSE(r.prin_union.prin_response_read_keys.key_list.has_value());
        EXPECT_EQ(r.prin_union.prin_response_read_keys.additional_len, 0u);
        EXPECT_FALSE(r.prin_union.prin_response_read_resv.key.has_value());
    }
}

// No reservation is set on the unit, so a key left over from an earlier use of the record would
// pass for a holder. The key list is filled too, although this action does not use it: clearing
// has to cover both records, not just the one about to be written.
TEST_F(PrInReplyDecoding, ResponseRecordIsClearedBeforeFilling) {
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

// The length received is the requested length less the residual, kept between 0 and the requested
// length: 2048 with 2040 left over gives 8. A residual of 4096 would take the unsigned result
// below zero and -16 would give 2064, past the end of the buffer, so these become 0 and 2048.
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
        EXPECT_EQ(data_in_received_len(row.dxfer_len, row.resid), row.received)
            << row.dxfer_len << " " << row.resid;
    }
}

}  // namespace

}  // namespace vorl
