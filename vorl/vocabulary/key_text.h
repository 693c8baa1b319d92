// Reservation keys as text.
#pragma once

#include <string>
#include <string_view>

#include "vocabulary/pr_records.h"

namespace vorl {

/// Key as lower-case hex pairs, colon separated (23 characters) or run together (16).
std::string key_to_hex_text(const pgr3_key_t &key, bool include_colon);
/// True when `text` is the colon form of `key` (key_to_hex_text with colons), compared
/// without making the text: the assertion compares a key of every disc it checks.
bool key_has_colon_text(const pgr3_key_t &key, std::string_view text);
/// Reads a key given as 16 hexadecimal digits (optionally after "0x") or as eight colon-separated
/// pairs, in either case; false (and `key` untouched) for any other text or the all-zero key.
bool key_from_text(const char *text, pgr3_key_t *key);

}  // namespace vorl
