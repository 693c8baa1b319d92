// Sense data of a CHECK CONDITION from SG_IO: sense key, ASC and ASCQ are read only from bytes the
// driver wrote, and the outcome follows from them alone.
#include <cstring>

#include "fuzz_support.h"
#include "transport/reservation_transport.h"

using namespace vorl;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto sense = fuzz::exact_copy(data, size);
    constexpr uint8_t kMaskedCheckCondition = 0x01;
    pr_reply_t reply;
    classify_sg_io_reply(0, 0, kMaskedCheckCondition, 0, 0, sense.get(), size, reply);
    FUZZ_CHECK(std::memchr(reply.detail, '\0', sizeof reply.detail) != nullptr);

    int16_t key = -1;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    const uint8_t code = size > 0 ? sense[0] & 0x7f : 0;
    if ((code == 0x70 || code == 0x71) && size >= 3) {
        key = sense[2] & 0x0f;
        if (size >= 14) {
            asc = sense[12];
            ascq = sense[13];
        }
    } else if ((code == 0x72 || code == 0x73) && size >= 2) {
        key = sense[1] & 0x0f;
        if (size >= 4) {
            asc = sense[2];
            ascq = sense[3];
        }
    }
    FUZZ_CHECK(reply.sense_key == key && reply.asc == asc && reply.ascq == ascq);

    // No sense and recovered error mean the command completed; unit attention, aborted command
    // and "becoming ready" (04/xx but not 04/03) are asked again; everything else is final.
    const bool completed = key == 0x0 || key == 0x1;
    const bool transient = key == 0x6 || key == 0xb || (key == 0x2 && asc == 0x04 && ascq != 0x03);
    const pr_outcome_t expected = completed   ? pr_outcome_t::good
                                  : transient ? pr_outcome_t::transient
                                              : pr_outcome_t::failed;
    FUZZ_CHECK(reply.outcome == expected);
    return 0;
}
