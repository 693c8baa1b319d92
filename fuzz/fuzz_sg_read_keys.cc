// READ KEYS and READ RESERVATION replies from SG_IO: the first four input bytes are the residual
// count the driver reported, the rest the reply buffer. Only the received bytes are handed to the
// decoders, in a buffer of exactly that size, so that AddressSanitizer sees any read past them.
#include <cstring>

#include "fuzz_support.h"
#include "transport/sg/sg_transport.h"

using namespace vorl;

namespace {

/// The big-endian ADDITIONAL LENGTH of a reply of `size` bytes; bytes beyond them count as zero.
uint32_t additional_length(const uint8_t *reply, size_t size) {
    uint32_t value = 0;
    for (size_t i = 4; i < 8; ++i) {
        value = (value << 8) | (i < size ? reply[i] : 0u);
    }
    return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) {
        return 0;
    }
    int32_t resid = 0;
    std::memcpy(&resid, data, sizeof resid);
    data += 4;
    size -= 4;
    const size_t received = data_in_received_len(static_cast<uint32_t>(size), resid);
    FUZZ_CHECK(received <= size);
    FUZZ_CHECK(resid <= 0 ||
               received ==
                   (static_cast<size_t>(resid) >= size ? 0 : size - static_cast<size_t>(resid)));
    const auto reply = fuzz::exact_copy(data, received);

    // Only a whole list is a list: a reply with fewer keys than it announces is failed.
    prin_response_read_keys_t keys;
    pr_reply_t outcome;
    outcome.outcome = pr_outcome_t::good;
    decode_read_keys_reply(reply.get(), received, 0, keys, outcome);
    const uint32_t additional_len = additional_length(reply.get(), received);
    const size_t announced = additional_len / 8;
    const size_t arrived = received > 8 ? (received - 8) / 8 : 0;
    FUZZ_CHECK(keys.key_list.has_value() == (outcome.outcome == pr_outcome_t::good));
    FUZZ_CHECK((outcome.outcome == pr_outcome_t::good) == (arrived >= announced));
    if (!keys.key_list) {
        FUZZ_CHECK(keys.key_count == 0);
        FUZZ_CHECK(std::strncmp(outcome.detail, "incomplete key list", 19) == 0);
    } else {
        FUZZ_CHECK(keys.key_list->size() == keys.key_count);
        FUZZ_CHECK(keys.key_count == announced);
        FUZZ_CHECK(keys.key_count == 0 || 8 + 8 * static_cast<size_t>(keys.key_count) <= received);
        for (size_t i = 0; i < keys.key_count; ++i) {
            FUZZ_CHECK(std::memcmp((*keys.key_list)[i].data(), reply.get() + 8 + 8 * i, 8) == 0);
        }
    }
    // A list longer than the reply buffer is asked for whole, within the 16-bit allocation length.
    const size_t reissue = read_keys_reissue_len(additional_len);
    FUZZ_CHECK(reissue == 0 ||
               (reissue > kPrInReplyLen && reissue <= kPrInMaxKeysReplyLen && reissue % 8 == 0));
    FUZZ_CHECK((reissue == 0) == (announced <= (kPrInReplyLen - 8) / 8));

    prin_response_read_resv_t resv;
    decode_read_reservation_reply(reply.get(), received, 0, resv);
    FUZZ_CHECK(!resv.key.has_value() || received >= 24);
    FUZZ_CHECK(resv.key_count == 0 || 8 + 16 * static_cast<size_t>(resv.key_count) <= received);
    if (resv.key) {
        FUZZ_CHECK(std::memcmp(resv.key->data(), reply.get() + 8, 8) == 0);
        FUZZ_CHECK(resv.type == (reply[21] & 0x0f) && resv.scope == (reply[21] >> 4));
    }
    return 0;
}
