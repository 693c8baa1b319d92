// The one reader of the store's numeric settings.
#include "store_numbers.h"

#include <algorithm>

namespace kvn3 {

// Turns decimal text into a number within a setting's range, and finds settings by key.
// store_number_or_fallback puts the fallback in place first and ignores the parse result, so it
// depends on parse_store_number leaving `*value` untouched on failure.
number_text_t parse_store_number(const store_number_t &setting, std::string_view text,
                                 uint32_t *value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return number_text_t::not_a_number;
    }
    // Ten digits hold every uint32_t; a longer number is out of every range.
    constexpr size_t max_digits = 10;
    // Leading zeros do not count towards the ten digits. For "000" the search gives npos, which
    // min turns into the size, so no digits remain and the number is 0.
    const size_t first = std::min(text.find_first_not_of('0'), text.size());
    if (text.size() - first > max_digits) {
        return number_text_t::out_of_range;
    }
    // Ten digits reach 9999999999, which would wrap in 32 bits and could then pass the range
    // check.
    uint64_t number = 0;
    for (char c : text.substr(first)) {
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number < setting.min || number > setting.max) {
        return number_text_t::out_of_range;
    }
    *value = static_cast<uint32_t>(number);
    return number_text_t::valid;
}

uint32_t store_number_or_fallback(const store_number_t &setting, const std::string_view *text) {
    uint32_t value = setting.fallback;
    if (text != nullptr) {
        parse_store_number(setting, *text, &value);
    }
    return value;
}

const store_number_t *find_store_number(std::string_view key) {
    for (const store_number_t &setting : store_numbers) {
        if (key == setting.key) {
            return &setting;
        }
    }
    return nullptr;
}

}  // namespace kvn3
