// Reservation keys as text: the colon form of messages and the plain form of the multipath
// configuration, and the reading of a key given on the command line.
#include "vorl_key_text.h"

#include <string_view>

std::string vorl_pgr3_key_to_hex_str(const pgr3_key_t &key, boolean_t include_colon) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(23);
    for (size_t i = 0; i < key.size(); ++i) {
        if (include_colon == B_TRUE && i != 0) {
            text += ':';
        }
        text += kDigits[key[i] >> 4];
        text += kDigits[key[i] & 0x0f];
    }
    return text;
}

namespace {

/// Value of one hexadecimal digit, or -1.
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

}  // namespace

boolean_t vorl_pgr3_key_from_text(const char *text, pgr3_key_t *key) {
    if (text == nullptr) {
        return B_FALSE;
    }
    std::string_view rest(text);
    const bool colon_form = rest.size() == 23;
    if (!colon_form && rest.size() == 18 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        rest.remove_prefix(2);
    }
    if (!colon_form && rest.size() != 16) {
        return B_FALSE;
    }
    pgr3_key_t parsed{};
    for (size_t i = 0; i < parsed.size(); ++i) {
        if (colon_form && i != 0) {
            if (rest[0] != ':') {
                return B_FALSE;
            }
            rest.remove_prefix(1);
        }
        const int high = hex_digit_value(rest[0]);
        const int low = hex_digit_value(rest[1]);
        if (high < 0 || low < 0) {
            return B_FALSE;
        }
        parsed[i] = static_cast<reservation_key_t>(high * 16 + low);
        rest.remove_prefix(2);
    }
    if (parsed == pgr3_key_t{}) {
        return B_FALSE;
    }
    *key = parsed;
    return B_TRUE;
}
