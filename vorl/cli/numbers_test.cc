/*
 * Checks the two readers of decimal text against each other's limits: read_decimal_digits stops
 * quietly at the first other character and wraps, while read_milliseconds refuses the whole text
 * for one stray character.
 */
#include "cli/numbers.h"

#include <gtest/gtest.h>

namespace vorl {

namespace {

TEST(ReadDecimalDigits, StopsAtTheFirstNonDigitAndWraps) {
    // Starts at a value no case expects, so a call that failed to write would show.
    uint32_t n = 7;
    const char text[] = "123v";
    EXPECT_EQ(read_decimal_digits(text, &n), text + 3);
    EXPECT_EQ(n, 123u);
    const char none[] = "x1";
    EXPECT_EQ(read_decimal_digits(none, &n), none);
    EXPECT_EQ(n, 0u);
    read_decimal_digits("4294967296", &n);  // 2^32 wraps to 0
    EXPECT_EQ(n, 0u);
}

TEST(ReadMilliseconds, AcceptsOnlyPlainDecimalNumbers) {
    const struct {
        const char *text;
        uint32_t value;
    } cases[] = {{"0", 0},
                 {"250", 250},
                 {"4294967294", 4294967294u},
                 {"10x", 4294967295u},
                 {"-5", 4294967295u},
                 {" 5", 4294967295u},
                 {"", 4294967295u},
                 {"5 ", 4294967295u},
                 {"1ms", 4294967295u}};
    for (const auto &c : cases) {
        EXPECT_EQ(read_milliseconds(c.text), c.value) << c.text;
    }
    // Kept out of the table because a failing case there prints its text, which must not be null.
    EXPECT_EQ(read_milliseconds(nullptr), 4294967295u);
}

}  // namespace

}  // namespace vorl
