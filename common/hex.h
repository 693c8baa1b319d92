// Bytes as lower-case hexadecimal text and back (see kvn3_common.h for the error convention).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kvn3 {

/// `bytes` as lower-case hex pairs; when `separator` is not '\0' it stands between the pairs
/// ("01:23:45"), else they run together ("012345").
std::string hex_from_bytes(std::span<const uint8_t> bytes, char separator = '\0');

/// Value of the hexadecimal digit `c` (either case), or -1.
int hex_digit_value(char c);

/// Reads `text`, hex pairs in either case separated by `separator` (or run together when it is
/// '\0'), into `out`. Returns the number of bytes, or -EINVAL when `text` is not such a text or
/// holds more bytes than `out` has room for (an empty text is none); `out` is left unchanged
/// on failure.
int hex_to_bytes(std::string_view text, std::span<uint8_t> out, char separator = '\0');

}  // namespace kvn3
