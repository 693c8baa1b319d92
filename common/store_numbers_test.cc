// Tests of the one rule by which the store's numbers are read.
#include "store_numbers.h"

#include <gtest/gtest.h>

#include <optional>

namespace kvn3 {
namespace {

// Puts each row through both parse_store_number and store_number_or_fallback, so the status, the
// stored number and the number a program ends up using are checked together. A second test covers
// the lookup by key.
TEST(StoreNumbers, OneRuleForEveryReader) {
    struct row_t {
        const store_number_t &setting;
        const char *text;
        number_text_t read;
        uint32_t value;  ///< what a reader uses
    };
    // The budget rows sit on the limits 1 and 86400000 and just outside them. "99999999999" has
    // eleven digits and is refused for its length, while "2147483647" has ten and is refused by
    // the range. "99999999999x" is also too long but reads as not_a_number, because the digit
    // check comes first.
    const row_t rows[] = {
        {assert_budget_ms, "250", number_text_t::valid, 250},
        {assert_budget_ms, "1", number_text_t::valid, 1},
        {assert_budget_ms, "86400000", number_text_t::valid, 86400000},
        {assert_budget_ms, "0086400000", number_text_t::valid, 86400000},
        {assert_budget_ms, "86400001", number_text_t::out_of_range, 10000},
        {assert_budget_ms, "2147483647", number_text_t::out_of_range, 10000},
        {assert_budget_ms, "99999999999", number_text_t::out_of_range, 10000},
        {assert_budget_ms, "00000000000000250", number_text_t::valid, 250},
        {assert_budget_ms, "99999999999x", number_text_t::not_a_number, 10000},
        {assert_budget_ms, "0", number_text_t::out_of_range, 10000},
        {assert_budget_ms, "", number_text_t::not_a_number, 10000},
        {assert_budget_ms, " 12", number_text_t::not_a_number, 10000},
        {assert_budget_ms, "12 ", number_text_t::not_a_number, 10000},
        {assert_budget_ms, "-5", number_text_t::not_a_number, 10000},
        {assert_budget_ms, "+5", number_text_t::not_a_number, 10000},
        {assert_budget_ms, "10s", number_text_t::not_a_number, 10000},
        {assert_budget_ms, "1e3", number_text_t::not_a_number, 10000},
        {assert_command_timeout_ms, "700", number_text_t::valid, 700},
        {assert_command_timeout_ms, "x", number_text_t::not_a_number, 5000},
        {hw_watchdog_timeout_s, "0", number_text_t::valid, 0},
        {hw_watchdog_timeout_s, "65535", number_text_t::valid, 65535},
        {hw_watchdog_timeout_s, "65536", number_text_t::out_of_range, 0},
        {hw_watchdog_timeout_s, "20\n", number_text_t::not_a_number, 0},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(std::string(row.setting.key) + "='" + row.text + "'");
        // A marker that no row expects, so a write to the output on refused text would show.
        uint32_t value = 12345;
        const number_text_t read = parse_store_number(row.setting, row.text, &value);
        EXPECT_EQ(read, row.read);
        EXPECT_EQ(value, read == number_text_t::valid ? row.value : 12345u);
        // The function takes a pointer, so the view needs a name. The empty row passes a non-null
        // pointer to an empty view, unlike the null of an absent key below.
        const std::string_view text = row.text;
        EXPECT_EQ(store_number_or_fallback(row.setting, &text), row.value);
    }
    EXPECT_EQ(store_number_or_fallback(assert_budget_ms, nullptr), 10000u);
}

TEST(StoreNumbers, FoundByKey) {
    // ASSERT ends the test here on null, before the next line dereferences the result.
    ASSERT_NE(find_store_number("assert_budget_ms"), nullptr);
    EXPECT_EQ(find_store_number("assert_budget_ms")->fallback, 10000u);
    EXPECT_EQ(find_store_number("assert_command_timeout_ms")->fallback, 5000u);
    EXPECT_EQ(find_store_number("quickstop_hw_watchdog_timeout")->max, 65535u);
    EXPECT_EQ(find_store_number("linux_mpath_enabled"), nullptr);
    // A key must match whole: this one is only the start of "assert_budget_ms".
    EXPECT_EQ(find_store_number("assert_budget"), nullptr);
}

}  // namespace
}  // namespace kvn3
