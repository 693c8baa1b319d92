// Hex text of bytes: the two forms, round trips and texts that are refused.
#include "hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <vector>

namespace kvn3 {
namespace {

// One row serves both directions: bytes to text, then text back to bytes.
struct hex_case_t {
    std::vector<uint8_t> bytes;
    char separator;
    const char *text;
};

TEST(Hex, FormsAndRoundTrips) {
    const hex_case_t cases[] = {
        {{0x00}, '\0', "00"},
        {{0xff}, ':', "ff"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, '\0', "0123456789abcdef"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, ':', "01:23:45:67:89:ab:cd:ef"},
        {{0xa0, 0x0b}, ' ', "a0 0b"},
        {{}, '\0', ""},
    };
    for (const hex_case_t &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(hex_from_bytes(c.bytes, c.separator), c.text);
        // hex_to_bytes refuses an empty text, so the empty row is tested in one direction only.
        if (c.bytes.empty()) {
            continue;
        }
        // Larger than the longest row of 8 bytes, so only the first bytes.size() elements are
        // compared.
        std::array<uint8_t, 16> out{};
        ASSERT_EQ(hex_to_bytes(c.text, out, c.separator), static_cast<int>(c.bytes.size()));
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.bytes.size()), c.bytes);
    }
}

TEST(Hex, ReadsUpperCase) {
    std::array<uint8_t, 2> out{};
    ASSERT_EQ(hex_to_bytes("AB:cD", out, ':'), 2);
    EXPECT_EQ(out, (std::array<uint8_t, 2>{0xab, 0xcd}));
}

TEST(Hex, RefusesBadTextAndLeavesTheOutputAlone) {
    struct bad_t {
        const char *text;
        char separator;
        const char *why;
    };
    // "0123" with ':' already fails on its length: (4 + 1) / 3 = 1 pair needs 2 characters, not 4.
    // "01-23" has the right length and fails at text[2]. The last row is well formed, but its 5
    // bytes exceed the 4 of out.
    const bad_t cases[] = {
        {"", '\0', "empty"},
        {"0", '\0', "half a pair"},
        {"012", '\0', "odd length"},
        {"0g", '\0', "not a digit"},
        {" 01", '\0', "leading space"},
        {"01:23", '\0', "separator where none is expected"},
        {"0123", ':', "pairs run together where a separator is expected"},
        {"01-23", ':', "wrong separator"},
        {"01:23:", ':', "trailing separator"},
        {":01:23", ':', "leading separator"},
        {"01::23", ':', "two separators"},
        {"0102030405", '\0', "more bytes than room"},
    };
    for (const bad_t &c : cases) {
        SCOPED_TRACE(c.why);
        // The fill makes a stray write visible, for instance with "01-23", whose first pair is
        // valid.
        std::array<uint8_t, 4> out{0x5a, 0x5a, 0x5a, 0x5a};
        EXPECT_EQ(hex_to_bytes(c.text, out, c.separator), -EINVAL);
        EXPECT_EQ(out, (std::array<uint8_t, 4>{0x5a, 0x5a, 0x5a, 0x5a}));
    }
}

TEST(Hex, DigitValues) {
    EXPECT_EQ(hex_digit_value('0'), 0);
    EXPECT_EQ(hex_digit_value('9'), 9);
    EXPECT_EQ(hex_digit_value('a'), 10);
    EXPECT_EQ(hex_digit_value('F'), 15);
    // These include the neighbours of the accepted ranges: '/' and ':' around the digits, '@' and
    // 'G' around A to F, '`' and 'g' around a to f.
    for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) {
        EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
    }
}

}  // namespace
}  // namespace kvn3
