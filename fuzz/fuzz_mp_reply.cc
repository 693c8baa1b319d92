// Replies of the multipath persistent-reservation library: the first input byte picks READ KEYS
// or READ RESERVATION, the rest fills the library's reply structure.
#include <mpath_persist.h>

#include <cstring>

#include "fuzz_support.h"
#include "transport/multipath/multipath_transport.h"

using namespace vorl;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz::silence_stdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const bool read_keys = (data[0] & 1) == 0;
    auto reply = std::make_unique<prin_resp>();
    std::memset(reply.get(), 0, sizeof *reply);
    std::memcpy(reply.get(), data + 1, std::min(size - 1, sizeof *reply));

    if (read_keys) {
        const prin_readdescr &descr = reply->prin_descriptor.prin_readkeys;
        prin_response_read_keys_t keys;
        pr_reply_t outcome;
        outcome.outcome = pr_outcome_t::good;
        decode_multipath_read_keys(descr, keys, outcome);
        // A length beyond the key list is a failed reply, never the keys that fit.
        const bool whole = descr.additional_length / 8 <= sizeof descr.key_list / 8;
        FUZZ_CHECK((outcome.outcome == pr_outcome_t::good) == whole);
        FUZZ_CHECK(keys.key_list.has_value() == whole);
        if (keys.key_list) {
            FUZZ_CHECK(keys.key_list->size() == keys.key_count);
            FUZZ_CHECK(keys.key_count == descr.additional_length / 8);
            for (size_t i = 0; i < keys.key_count; ++i) {
                FUZZ_CHECK(std::memcmp((*keys.key_list)[i].data(), &descr.key_list[8 * i], 8) == 0);
            }
        } else {
            FUZZ_CHECK(keys.key_count == 0);
        }
    } else {
        const prin_resvdescr &descr = reply->prin_descriptor.prin_readresv;
        prin_response_read_resv_t resv;
        decode_multipath_read_reservation(descr, resv);
        FUZZ_CHECK(resv.key.has_value() == (descr.additional_length != 0));
        if (resv.key) {
            FUZZ_CHECK(std::memcmp(resv.key->data(), descr.key, 8) == 0);
        }
    }
    return 0;
}
