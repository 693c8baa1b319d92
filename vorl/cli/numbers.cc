// The decimal numbers of the command line.
#include "cli/numbers.h"

namespace vorl {

const char *read_decimal_digits(const char *text, uint32_t *number) {
    uint32_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        value = value * 10u + static_cast<uint32_t>(*text - '0');
    }
    *number = value;
    return text;
}

uint32_t read_milliseconds(const char *text) {
    // Without this check an empty text would pass as 0, because reading no digits also ends at the
    // terminator.
    if (text == nullptr || !(*text >= '0' && *text <= '9')) {
        return kNotMilliseconds;
    }
    uint32_t value = 0;
    const char *end = read_decimal_digits(text, &value);
    // Digits must reach the end of the text: 10x stops at x and is refused.
    return *end == '\0' ? value : kNotMilliseconds;
}

}  // namespace vorl
