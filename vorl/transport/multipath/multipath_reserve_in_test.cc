// PERSISTENT RESERVE IN through the multipath library double: READ KEYS and READ RESERVATION
// decoded from the library's reply, replies announcing more keys than they hold or whose keys
// cannot be kept counted as failed, and replies that are not decoded.
#include <endian.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "debug_output.h"
#include "failing_allocation.h"
#include "gtest/gtest.h"
#include "multipath_library_fixture.h"
#include "transport/device_transport.h"
#include "transport/multipath/multipath_transport.h"

namespace vorl {

namespace {

/// Puts `count` keys (key i: bytes i, i+1, ..., i+7) into the canned READ KEYS reply.
void fill_keys(prin_readdescr &reply, uint32_t count) {
    // The second bound stops at the end of the 8192-byte list, so 1024 keys fill it exactly and a
    // larger count is cut there.
    for (uint32_t i = 0; i < count * 8 && i < sizeof reply.key_list; ++i) {
        // Byte 11 belongs to key 1 at offset 3 and gets 1 + 3 = 4. The cast wraps at 256, so the
        // pattern repeats every 256 keys and long lists hold duplicates.
        reply.key_list[i] = static_cast<uint8_t>(i / 8 + i % 8);
    }
}

// The expected value for key i of fill_keys, with the same wrap: key 1023 starts at 0xff and runs
// on 00, 01, ... 06. A change to the pattern has to be made in both functions.
pgr3_key_t key_number(uint32_t i) {
    pgr3_key_t key;
    for (uint32_t b = 0; b < 8; ++b) {
        key[b] = static_cast<uint8_t>(i + b);
    }
    return key;
}

TEST_F(MultipathLibraryTest, ReadKeys) {
    prin_readdescr &reply = mp_->prin_reply.prin_descriptor.prin_readkeys;
    // 258 is 0x0102, whose bytes differ, so a header swapped by mistake after a result of 0 would
    // not compare equal.
    reply.prgeneration = 258;
    reply.additional_length = 16;
    fill_keys(reply, 2);
    set_debug_level(1);
    int32_t result = -1;
    prin_response_t response;
    const lines_t lines = captured_lines([&] { response = reserve_in(PR_IN_READ_KEYS, &result); });
    // Lowered before the checks, because a failing ASSERT returns from the test at once and would
    // leave the level raised.
    set_debug_level(0);

    EXPECT_EQ(result, 0);
    ASSERT_EQ(mp_->prin_calls, 1);
    EXPECT_EQ(mp_->prin[0].fd, kFd);
    EXPECT_EQ(mp_->prin[0].rq_servact, PR_IN_READ_KEYS);
    // library_reserve_in zeroes the thread's reply buffer before each call; without that, bytes of
    // an earlier reply could be taken for part of this one.
    EXPECT_TRUE(mp_->prin[0].resp_was_cleared);
    const prin_response_read_keys_t &keys = response.prin_union.prin_response_read_keys;
    EXPECT_EQ(keys.scsi_status, 0);
    EXPECT_EQ(keys.pr_generation, 258u);
    EXPECT_EQ(keys.additional_len, 16u);
    EXPECT_EQ(keys.key_count, 2u);
    ASSERT_TRUE(keys.key_list.has_value());
    EXPECT_EQ(*keys.key_list, (key_list_t{key_number(0), key_number(1)}));
    // The whole output is compared, so one more level 1 line on this path, or a changed wording,
    // fails here.
    EXPECT_EQ(lines, (lines_t{
                         "DEBUG: Issuing ioctl to multipath device",
                         "DEBUG: Allocating space for 2 keys",
                         "DEBUG: MP Read Keys: adding key to list[0]=[00:01:02:03:04:05:06:07]",
                         "DEBUG: MP Read Keys: adding key to list[1]=[01:02:03:04:05:06:07:08]",
                     }));
}

TEST_F(MultipathLibraryTest, ReadKeysCountFromTheAdditionalLength) {
    struct row_t {
        uint32_t additional_length;
        uint32_t key_count;
        const char *failure;  // null: a good reply with `key_count` keys
    };
    // 20 bytes: the last 4 are ignored. More keys than the 8192-byte key list holds: the library
    // cut the list, which is no answer.
    const row_t rows[] = {
        {0, 0, nullptr},
        {8, 1, nullptr},
        {20, 2, nullptr},
        {8192, 1024, nullptr},
        {8199, 1024, nullptr},
        {8200, 0, "incomplete key list (1024 of 1025 keys)"},
        {0xfffffff8u, 0, "incomplete key list (1024 of 536870911 keys)"},
    };
    // Filled once for all rows, which then change the length alone: the failing rows fail for what
    // is announced, not for missing key bytes.
    fill_keys(mp_->prin_reply.prin_descriptor.prin_readkeys, 1024);
    for (const row_t &row : rows) {
        mp_->prin_reply.prin_descriptor.prin_readkeys.additional_length = row.additional_length;
        int32_t result = -1;
        pr_reply_t reply;
        const prin_response_t response = reserve_in(PR_IN_READ_KEYS, &result, &reply);
        const prin_response_read_keys_t &keys = response.prin_union.prin_response_read_keys;
        SCOPED_TRACE(testing::Message() << "additional length " << row.additional_length);
        // The library call succeeds in the failing rows too; it is the decoding that turns their
        // outcome to failed.
        EXPECT_EQ(result, 0);
        if (row.failure != nullptr) {
            EXPECT_EQ(reply.outcome, pr_outcome_t::failed);
            EXPECT_STREQ(reply.detail, row.failure);
            // The keys that did arrive are withheld, so that a cut list is not searched for a host
            // key that may lie beyond the cut.
            EXPECT_FALSE(keys.key_list.has_value());
            EXPECT_EQ(keys.key_count, 0u);
            continue;
        }
        EXPECT_EQ(reply.outcome, pr_outcome_t::good);
        // The length is kept as announced, not rounded to whole keys: 20 stays 20 although only 16
        // bytes are decoded.
        EXPECT_EQ(keys.additional_len, row.additional_length);
        EXPECT_EQ(keys.key_count, row.key_count);
        // With length 0 the list is present but empty, which tells a disc without keys from a
        // reply that was not decoded.
        ASSERT_TRUE(keys.key_list.has_value());
        ASSERT_EQ(keys.key_list->size(), row.key_count);
        // back() on an empty list is undefined, hence the guard for the row of length 0.
        if (row.key_count != 0) {
            EXPECT_EQ(keys.key_list->back(), key_number(row.key_count - 1));
        }
    }
}

TEST_F(MultipathLibraryTest, ReadKeysBeyondTheKeyListWrittenAtLevelOne) {
    // The smallest length that is refused: 8200 / 8 = 1025 keys against 1024 listed, while 8199 /
    // 8 still gives 1024. The decoder returns before it looks at a key, so none are filled in.
    mp_->prin_reply.prin_descriptor.prin_readkeys.additional_length = 8200;
    set_debug_level(1);
    int32_t result = -1;
    const lines_t lines = captured_lines([&] { reserve_in(PR_IN_READ_KEYS, &result); });
    set_debug_level(0);
    // No list is made of the keys that are there.
    EXPECT_EQ(lines, (lines_t{
                         "DEBUG: Issuing ioctl to multipath device",
                         "DEBUG: MP Read Keys: additional length 8200 exceeds the 8192 bytes of "
                         "the key list",
                     }));
}

TEST_F(MultipathLibraryTest, ReadKeysOutOfMemoryCountsAsNotIssued) {
    // Three keys: the list of 3 keys is the one allocation of 24 bytes the decoding makes.
    prin_readdescr &reply = mp_->prin_reply.prin_descriptor.prin_readkeys;
    reply.prgeneration = 4;
    reply.additional_length = 24;
    fill_keys(reply, 3);
    prin_response_t response;
    response.action = PR_IN_READ_KEYS;
    // The same read with memory to spare: three keys.
    ASSERT_EQ(transport_reserve_in(options_.settings, device_, response).outcome,
              pr_outcome_t::good);
    // These three keys also stay in the response, so the zeros checked after the second read show
    // that it was cleared.
    ASSERT_EQ(response.prin_union.prin_response_read_keys.key_count, 3u);

    // Armed only after the good read. The size picks the allocation, so a different key count here
    // needs a different canned length as well.
    test_memory::fail_next_allocation_of(3 * sizeof(pgr3_key_t));
    const pr_reply_t failed = transport_reserve_in(options_.settings, device_, response);
    // Copied at once, since later calls may overwrite errno.
    const int error = errno;
    // A failure still pending would mean that the decoding met no shortage and the checks below
    // prove nothing.
    ASSERT_FALSE(test_memory::allocation_failure_pending()) << "the key list was not allocated";
    // One call for each read: the failed decoding is not followed by a reissue.
    EXPECT_EQ(mp_->prin_calls, 2);
    EXPECT_EQ(failed.outcome, pr_outcome_t::failed);
    EXPECT_EQ(failed.result, -1);
    EXPECT_EQ(failed.error, ENOMEM);
    EXPECT_EQ(error, ENOMEM);
    EXPECT_STREQ(failed.detail, "out of memory decoding keys");
    const prin_response_read_keys_t &keys = response.prin_union.prin_response_read_keys;
    EXPECT_EQ(response.action, PR_IN_READ_KEYS);
    // The generation was 4 in the reply. The decoder fills its fields only after the list is
    // built, so an exception on the way leaves them zero.
    EXPECT_EQ(keys.pr_generation, 0u);
    EXPECT_EQ(keys.key_count, 0u);
    EXPECT_FALSE(keys.key_list.has_value());
}

TEST_F(MultipathLibraryTest, ReadReservation) {
    struct row_t {
        uint32_t additional_length;
        uint8_t scope_type;
        uint32_t key_count;
        bool holder;
        uint8_t scope;
        uint8_t type;
    };
    // The high half of the byte is the scope and the low half the type: 0x13 gives scope 1, type
    // 3. The count is the length divided by 16, so 32 gives 2, though a single key is decoded.
    const row_t rows[] = {
        {0, 0x05, 0, false, 0, 0},  // no reservation: the stale byte is not decoded
        {16, 0x05, 1, true, 0, 5},
        {16, 0x13, 1, true, 1, 3},
        {32, 0x06, 2, true, 0, 6},
    };
    for (const row_t &row : rows) {
        prin_resvdescr &reply = mp_->prin_reply.prin_descriptor.prin_readresv;
        reply.prgeneration = 7;
        reply.additional_length = row.additional_length;
        // Set for the row without a reservation too, where a key in the result would mean the
        // length had been ignored.
        std::memcpy(reply.key, kKey.data(), kKey.size());
        reply.scope_type = row.scope_type;
        int32_t result = -1;
        const prin_response_t response = reserve_in(PR_IN_READ_RESERVATION, &result);
        const prin_response_read_resv_t &resv = response.prin_union.prin_response_read_resv;
        SCOPED_TRACE(testing::Message() << "additional length " << row.additional_length);
        EXPECT_EQ(result, 0);
        // The calls add up over the rows, so the latest one is at the count less one.
        EXPECT_EQ(mp_->prin[mp_->prin_calls - 1].rq_servact, PR_IN_READ_RESERVATION);
        EXPECT_EQ(resv.pr_generation, 7u);
        EXPECT_EQ(resv.additional_len, row.additional_length);
        EXPECT_EQ(resv.key_count, row.key_count);
        EXPECT_EQ(resv.key.has_value(), row.holder);
        if (row.holder) {
            EXPECT_EQ(*resv.key, kKey);
        }
        EXPECT_EQ(resv.scope, row.scope);
        EXPECT_EQ(resv.type, row.type);
        // The READ KEYS member stays untouched.
        EXPECT_FALSE(response.prin_union.prin_response_read_keys.key_list.has_value());
    }
}

TEST_F(MultipathLibraryTest, FailedReserveInDecodesNothing) {
    prin_readdescr &reply = mp_->prin_reply.prin_descriptor.prin_readkeys;
    reply.prgeneration = 9;
    reply.additional_length = 8;
    fill_keys(reply, 1);
    mp_->prin_result = MPATH_PR_RESERV_CONFLICT;

    for (const uint8_t action : {PR_IN_READ_KEYS, PR_IN_READ_RESERVATION}) {
        prin_response_t response;
        response.action = action;
        // Called without the transport class, which would return on this outcome before decoding.
        EXPECT_EQ(multipath_reserve_in(device_, action), MPATH_PR_RESERV_CONFLICT);
        // Even if asked, the failed reply is not decoded.
        pr_reply_t outcome;
        // Preset to good to show that the decoder leaves the outcome alone. It goes by the flag
        // kept from the library call, set for results 0 and 9 only.
        outcome.outcome = pr_outcome_t::good;
        decode_multipath_reserve_in(response, outcome);
        EXPECT_EQ(outcome.outcome, pr_outcome_t::good);
        const prin_response_read_keys_t &keys = response.prin_union.prin_response_read_keys;
        const prin_response_read_resv_t &resv = response.prin_union.prin_response_read_resv;
        EXPECT_EQ(keys.pr_generation, 0u);
        EXPECT_EQ(keys.key_count, 0u);
        EXPECT_FALSE(keys.key_list.has_value());
        EXPECT_EQ(resv.additional_len, 0u);
        EXPECT_FALSE(resv.key.has_value());
    }
}

TEST_F(MultipathLibraryTest, NoSenseReplyIsDecodedFromTheDeviceByteOrder) {
    // For CHECK CONDITION with NO SENSE the library returns 9 and leaves the reply as the device
    // sent it: the command completed, so its keys are read, the header put in host order.
    prin_readdescr &reply = mp_->prin_reply.prin_descriptor.prin_readkeys;
    reply.prgeneration = htobe32(9);
    // On a little-endian host an unconverted 16 reads as 268435456, or 33554432 keys, and the
    // reply would be refused as incomplete.
    reply.additional_length = htobe32(16);
    // Keys are plain byte strings and are copied as they are; only the two header fields are
    // converted.
    fill_keys(reply, 2);
    mp_->prin_result = 9;
    prin_response_t response;
    response.action = PR_IN_READ_KEYS;
    ASSERT_EQ(multipath_reserve_in(device_, PR_IN_READ_KEYS), 9);
    pr_reply_t classified;
    classify_multipath_result(9, classified);
    EXPECT_EQ(classified.outcome, pr_outcome_t::good);
    // The conversion clears its own flag, so decoding the same reply again would not swap the
    // header back.
    decode_multipath_reserve_in(response, classified);
    EXPECT_EQ(classified.outcome, pr_outcome_t::good);
    const prin_response_read_keys_t &keys = response.prin_union.prin_response_read_keys;
    EXPECT_EQ(keys.pr_generation, 9u);
    EXPECT_EQ(keys.additional_len, 16u);
    EXPECT_EQ(keys.key_count, 2u);
}

TEST_F(MultipathLibraryTest, OtherServiceActionIsIssuedNotDecoded) {
    // Read as READ KEYS this length would give one key, so the zeros below show that the reply was
    // left alone.
    mp_->prin_reply.prin_descriptor.prin_readkeys.additional_length = 8;
    int32_t result = -1;
    const prin_response_t response = reserve_in(2, &result);
    EXPECT_EQ(result, 0);
    ASSERT_EQ(mp_->prin_calls, 1);
    EXPECT_EQ(mp_->prin[0].rq_servact, 2);
    EXPECT_EQ(response.prin_union.prin_response_read_keys.additional_len, 0u);
    EXPECT_FALSE(response.prin_union.prin_response_read_keys.key_list.has_value());
    EXPECT_EQ(response.prin_union.prin_response_read_resv.additional_len, 0u);
}

}  // namespace

}  // namespace vorl
