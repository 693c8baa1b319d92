// The decimal numbers of the command line: option counts and millisecond values.
#pragma once

#include <cstdint>

namespace vorl {

/// What read_milliseconds answers for text that is not a plain decimal number.
inline constexpr uint32_t kNotMilliseconds = 4294967295u;

/// Reads the leading decimal digits of `text` into `*number` (0 when there are none; a value
/// past 32 bits wraps); returns the position after them.
const char *read_decimal_digits(const char *text, uint32_t *number);

/// The plain decimal number in `text`, or kNotMilliseconds when it is not one.
uint32_t read_milliseconds(const char *text);

}  // namespace vorl
