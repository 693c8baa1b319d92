/*
 * Checks the conversions between an 8-byte reservation key and its text. Writing gives lower-case
 * pairs with or without colons, and the comparison accepts just the colon form as written. Reading
 * is looser, taking either case and an optional 0x, but refuses the zero key that writing can
 * still produce.
 */
#include "vocabulary/key_text.h"

#include <gtest/gtest.h>

namespace vorl {

namespace {

TEST(KeyText, ColonAndPlainForms) {
    const pgr3_key_t zero{};
    EXPECT_EQ(key_to_hex_text(zero, true), "00:00:00:00:00:00:00:00");
    EXPECT_EQ(key_to_hex_text(zero, false), "0000000000000000");
    // Bytes below 0x10 show that the leading zero is kept; 0xff and 0x80 show that high-bit bytes
    // still give two digits.
    const pgr3_key_t key{0x0a, 0xff, 0x10, 0x01, 0xab, 0x00, 0x7f, 0x80};
    EXPECT_EQ(key_to_hex_text(key, true), "0a:ff:10:01:ab:00:7f:80");
    EXPECT_EQ(key_to_hex_text(key, false), "0aff1001ab007f80");
}

// The length is compared first, 8 * 3 - 1 = 23, so the texts of 0, 16, 22 and 24 characters fail
// before a digit is read.
TEST(KeyText, ColonTextIsComparedAsTheWrittenForm) {
    const pgr3_key_t key{0x0a, 0xff, 0x10, 0x01, 0xab, 0x00, 0x7f, 0x80};
    const struct {
        const char *text;
        bool same;
    } cases[] = {
        {"0a:ff:10:01:ab:00:7f:80", true},
        {"0a:ff:10:01:ab:00:7f:81", false},
        {"1a:ff:10:01:ab:00:7f:80", false},
        {"0A:FF:10:01:AB:00:7F:80", false},
        {"0aff1001ab007f80", false},
        {"0a-ff-10-01-ab-00-7f-80", false},
        {"0a:ff:10:01:ab:00:7f:80:", false},
        {"0a:ff:10:01:ab:00:7f:8", false},
        {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(key_has_colon_text(key, c.text), c.same);
        // The same answer as comparing the written text.
        EXPECT_EQ(key_has_colon_text(key, c.text), key_to_hex_text(key, true) == c.text);
    }
}

// The length picks the form: 16 plain, 18 with the prefix, 23 with colons.
TEST(KeyText, ReadsTheThreeWrittenForms) {
    const pgr3_key_t want{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    const char *const good[] = {"0123456789abcdef",        "0123456789ABCDEF",
                                "0x0123456789abcdef",      "0X0123456789abcdef",
                                "01:23:45:67:89:ab:cd:ef", "01:23:45:67:89:AB:CD:EF"};
    for (const char *text : good) {
        SCOPED_TRACE(text);
        pgr3_key_t key{};
        EXPECT_EQ(key_from_text(text, &key), true);
        EXPECT_EQ(key, want);
    }
}

// A fitting length is not enough: "00x123456789abcdef" has 18 characters, but its second is not x,
// so no prefix is dropped and 18 is not 16.
TEST(KeyText, RefusesAnythingElseAndLeavesTheKeyAlone) {
    const char *const bad[] = {"",
                               "0123456789abcde",
                               "0123456789abcdef0",
                               "0123456789abcdeg",
                               "0x0123456789abcde",
                               "x0123456789abcdef",
                               "00x123456789abcdef",
                               "01-23-45-67-89-ab-cd-ef",
                               "01:23:45:67:89:ab:cd:e:",
                               "0123:45:67:89:ab:cd:ef:",
                               " 123456789abcdef",
                               "0000000000000000",
                               "00:00:00:00:00:00:00:00"};
    // Not zero, so a refused text that cleared or partly filled the key would show.
    const pgr3_key_t untouched{9, 9, 9, 9, 9, 9, 9, 9};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        pgr3_key_t key = untouched;
        EXPECT_EQ(key_from_text(text, &key), false);
        EXPECT_EQ(key, untouched);
    }
    pgr3_key_t key = untouched;
    EXPECT_EQ(key_from_text(nullptr, &key), false);
}

}  // namespace

}  // namespace vorl
