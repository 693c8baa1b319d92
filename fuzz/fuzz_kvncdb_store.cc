// The kvncdb store text. Input: key, NUL, value, NUL, store text. Properties: after setting a key
// the store reads back the new value, every other key keeps its value, and setting it again
// changes nothing.
#include <string_view>

#include "fuzz_support.h"
#include "kvncdb_store.h"

namespace {

std::string_view next_part(std::string_view &input) {
    const size_t nul = input.find('\0');
    const std::string_view part = input.substr(0, nul);
    input = nul == std::string_view::npos ? std::string_view{} : input.substr(nul + 1);
    return part;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto copy = fuzz::exact_copy(data, size);
    std::string_view input(reinterpret_cast<const char *>(copy.get()), size);
    const std::string_view key = next_part(input);
    const std::string_view value = next_part(input);
    const std::string_view text = input;

    std::string found;
    const bool had_key = kvncdb::find_value(text, key, &found);
    FUZZ_CHECK(!had_key || !key.empty());
    if (!kvncdb::valid_key(key) || !kvncdb::valid_value(value)) {
        return 0;
    }
    const std::string updated = kvncdb::with_value(text, key, value);
    std::string read_back;
    FUZZ_CHECK(kvncdb::find_value(updated, key, &read_back) && read_back == value);
    FUZZ_CHECK(kvncdb::with_value(updated, key, value) == updated);

    // Every other key of the old text keeps its value.
    std::string_view rest = text;
    while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos || eq == 0 || line.substr(0, eq) == key) {
            continue;
        }
        std::string before, after;
        FUZZ_CHECK(kvncdb::find_value(text, line.substr(0, eq), &before));
        FUZZ_CHECK(kvncdb::find_value(updated, line.substr(0, eq), &after) && before == after);
    }
    return 0;
}
