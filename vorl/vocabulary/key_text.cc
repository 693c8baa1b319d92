// Reservation keys as text: the colon form of messages and the plain form of the multipath
// configuration, and the reading of a key given on the command line.
#include "vocabulary/key_text.h"

#include <string_view>

#include "hex.h"

namespace vorl {

std::string key_to_hex_text(const pgr3_key_t &key, bool include_colon) {
    return kvn3::hex_from_bytes(key, include_colon ? ':' : '\0');
}

bool key_has_colon_text(const pgr3_key_t &key, std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    if (text.size() != key.size() * 3 - 1) {
        return false;
    }
    for (size_t i = 0; i < key.size(); ++i) {
        const size_t at = i * 3;
        if ((i != 0 && text[at - 1] != ':') || text[at] != kDigits[key[i] >> 4] ||
            text[at + 1] != kDigits[key[i] & 0x0f]) {
            return false;
        }
    }
    return true;
}

bool key_from_text(const char *text, pgr3_key_t *key) {
    if (text == nullptr) {
        return false;
    }
    std::string_view rest(text);
    const bool colon_form = rest.size() == 23;
    if (!colon_form && rest.size() == 18 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        rest.remove_prefix(2);
    }
    if (!colon_form && rest.size() != 16) {
        return false;
    }
    pgr3_key_t parsed{};
    if (kvn3::hex_to_bytes(rest, parsed, colon_form ? ':' : '\0') !=
            static_cast<int>(parsed.size()) ||
        parsed == pgr3_key_t{}) {
        return false;
    }
    *key = parsed;
    return true;
}

}  // namespace vorl
