// Sense data from SG_IO: the sense key is read only from bytes the driver wrote.
#include "fuzz_support.h"
#include "vorl_linux_sg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto sense = fuzz::exact_copy(data, size);
    const int32_t key = vorl_linux_sense_key(sense.get(), size);
    FUZZ_CHECK(key >= -1 && key <= 15);
    if (size == 0) {
        FUZZ_CHECK(key == -1);
        return 0;
    }
    const uint8_t code = sense[0] & 0x7f;
    if ((code == 0x70 || code == 0x71) && size >= 3) {
        FUZZ_CHECK(key == (sense[2] & 0x0f));
    } else if ((code == 0x72 || code == 0x73) && size >= 2) {
        FUZZ_CHECK(key == (sense[1] & 0x0f));
    } else {
        FUZZ_CHECK(key == -1);
    }
    return 0;
}
