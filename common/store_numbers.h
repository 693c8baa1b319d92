// The numeric settings of the configuration store and the one rule by which every program reads
// them: vorl and quickstop when they use a value, kvncdb when it is asked to store one.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvn3 {

/// A number kept in the configuration store: its key, the value used when the key is absent or
/// its value is not valid, and the range a valid value lies in.
struct store_number_t {
    const char *key;
    uint32_t fallback;
    uint32_t min;
    uint32_t max;
};

/// One day, the longest time limit accepted.
inline constexpr uint32_t one_day_ms = 24u * 60 * 60 * 1000;

/// Time within which `vorl -a` answers, in milliseconds; quickstop's limit of a check follows it.
inline constexpr store_number_t assert_budget_ms{"assert_budget_ms", 10000, 1, one_day_ms};
/// Timeout of one command of the assertion, in milliseconds.
inline constexpr store_number_t assert_command_timeout_ms{"assert_command_timeout_ms", 5000, 1,
                                                          one_day_ms};
/// Timeout of the hardware watchdog in seconds; 0 (the fallback) leaves it off.
inline constexpr store_number_t hw_watchdog_timeout_s{"quickstop_hw_watchdog_timeout", 0, 0, 65535};

/// Every numeric setting, for the checks of kvncdb write.
inline constexpr store_number_t store_numbers[] = {assert_budget_ms, assert_command_timeout_ms,
                                                   hw_watchdog_timeout_s};

/// How a value reads.
enum class number_text_t { valid, not_a_number, out_of_range };

/// Reads `text` as the decimal value of `setting`: 1 to 10 digits, no sign, no blanks, within
/// the setting's range. `*value` is set only when valid.
number_text_t parse_store_number(const store_number_t &setting, std::string_view text,
                                 uint32_t *value);

/// The value `text` gives the setting: the text's when valid, else the fallback; a null `text`
/// (the key is absent) gives the fallback too.
uint32_t store_number_or_fallback(const store_number_t &setting, const std::string_view *text);

/// The numeric setting named `key`, or null when the key holds no number.
const store_number_t *find_store_number(std::string_view key);

}  // namespace kvn3
