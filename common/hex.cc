// Bytes as lower-case hexadecimal text and back.
#include "hex.h"

#include <cerrno>

namespace kvn3 {

std::string hex_from_bytes(std::span<const uint8_t> bytes, char separator) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * (separator != '\0' ? 3 : 2));
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (separator != '\0' && i != 0) {
            text += separator;
        }
        // High half first: 0xa0 gives "a0", and 0x0b keeps its zero as "0b".
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0x0f];
    }
    return text;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

int hex_to_bytes(std::string_view text, std::span<uint8_t> out, char separator) {
    const size_t step = separator != '\0' ? 3 : 2;
    // n pairs take 2n characters, plus n - 1 separators.
    const size_t count = (text.size() + step - 2) / step;
    // The division rounds down, so the length is computed back from count. "01:23" gives (5 + 1) /
    // 3 = 2 pairs and 2 * 3 - 1 = 5, a match; "01:23:" also gives 2 pairs, but 5 is not 6. The
    // INT32_MAX bound lets the count fit the int returned.
    if (text.empty() || count * step - (step - 2) != text.size() || count > out.size() ||
        count > static_cast<size_t>(INT32_MAX)) {
        return -EINVAL;
    }
    // The whole text is checked before the first byte is written, so a failure cannot leave out
    // half filled.
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * step;
        if (i != 0 && separator != '\0' && text[at - 1] != separator) {
            return -EINVAL;
        }
        if (hex_digit_value(text[at]) < 0 || hex_digit_value(text[at + 1]) < 0) {
            return -EINVAL;
        }
    }
    // "ab" gives 10 * 16 + 11 = 171, which is 0xab.
    for (size_t i = 0; i < count; ++i) {
        const size_t at = i * step;
        out[i] =
            static_cast<uint8_t>(hex_digit_value(text[at]) * 16 + hex_digit_value(text[at + 1]));
    }
    return static_cast<int>(count);
}

}  // namespace kvn3
