// Hex text of the shared helpers: a text that reads as bytes prints back as the same text in
// lower case, with the same separator; anything else is refused without touching the output.
#include <cerrno>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "hex.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks the separator.
    static constexpr char kSeparators[] = {'\0', ':', ' ', '-'};
    const char separator = kSeparators[data[0] % sizeof kSeparators];
    const auto text = fuzz::exact_copy(data + 1, size - 1);
    const std::string_view view(reinterpret_cast<const char *>(text.get()), size - 1);
    uint8_t out[32];
    std::fill(std::begin(out), std::end(out), 0xa5);
    const int n = kvn3::hex_to_bytes(view, out, separator);
    if (n < 0) {
        FUZZ_CHECK(n == -EINVAL);
        for (uint8_t b : out) {
            FUZZ_CHECK(b == 0xa5);
        }
        return 0;
    }
    FUZZ_CHECK(n > 0 && static_cast<size_t>(n) <= sizeof out);
    std::string lower(view);
    for (char &c : lower) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    FUZZ_CHECK(kvn3::hex_from_bytes(std::span<const uint8_t>(out, static_cast<size_t>(n)),
                                    separator) == lower);
    return 0;
}
