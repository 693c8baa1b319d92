// The store's numbers, read by one rule for vorl, quickstop and kvncdb write. Input: the first
// byte picks the setting, the rest is the value. Properties: a valid value lies in the setting's
// range and prints back as the text without its leading zeros; an invalid one leaves the output
// alone and gives the fallback; kvncdb write refuses exactly the invalid (non-empty) values.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "kvncdb_settings.h"
#include "store_numbers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const kvn3::store_number_t &setting =
        kvn3::store_numbers[data[0] % std::size(kvn3::store_numbers)];
    const auto text = fuzz::exact_copy(data + 1, size - 1);
    const std::string_view view(reinterpret_cast<const char *>(text.get()), size - 1);
    uint32_t value = 0xa5a5a5a5;
    const kvn3::number_text_t read = kvn3::parse_store_number(setting, view, &value);
    const uint32_t used = kvn3::store_number_or_fallback(setting, &view);
    if (read == kvn3::number_text_t::valid) {
        FUZZ_CHECK(value >= setting.min && value <= setting.max);
        FUZZ_CHECK(used == value);
        std::string_view digits = view;
        while (digits.size() > 1 && digits.front() == '0') {
            digits.remove_prefix(1);
        }
        FUZZ_CHECK(std::to_string(value) == digits);
    } else {
        FUZZ_CHECK(value == 0xa5a5a5a5);
        FUZZ_CHECK(used == setting.fallback);
    }
    const bool refused = !kvncdb::refused_value(setting.key, view).empty();
    FUZZ_CHECK(refused == (!view.empty() && read != kvn3::number_text_t::valid));
    return 0;
}
