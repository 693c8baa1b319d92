// Hexadecimal keys: hex_to_bytes reads the key text from its end, write_key_hex writes it back. The
// printed text is the trailing hex digits of the input, lower-cased and zero-padded, and reads
// back to the same bytes.
#include <cctype>
#include <cstring>

#include "fuzz_support.h"
#include "host/multipath_conf.h"

using namespace vorl;

namespace {

std::string printed(const uint8_t *bytes, size_t len) {
    char *text = nullptr;
    size_t text_size = 0;
    FILE *out = open_memstream(&text, &text_size);
    FUZZ_CHECK(out != nullptr);
    FUZZ_CHECK(write_key_hex(out, nullptr, nullptr, bytes, len) == 0);
    std::fclose(out);
    std::string result(text, text_size);
    std::free(text);
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t key_len = 1 + data[0] % 32;
    const auto hex = fuzz::exact_copy(data + 1, size - 1);
    const size_t hex_len = size - 1;

    std::unique_ptr<uint8_t[]> key(new uint8_t[key_len]);
    hex_to_bytes(reinterpret_cast<const char *>(hex.get()), hex_len, key.get(), key_len);
    const std::string text = printed(key.get(), key_len);
    FUZZ_CHECK(text.size() == 2 * key_len);

    // The trailing hex digits of the input, at most two per byte of the key.
    size_t start = hex_len;
    while (start > 0 && hex_len - start < 2 * key_len && std::isxdigit(hex[start - 1])) {
        --start;
    }
    std::string expected(2 * key_len - (hex_len - start), '0');
    for (size_t i = start; i < hex_len; ++i) {
        expected += static_cast<char>(std::tolower(hex[i]));
    }
    FUZZ_CHECK(text == expected);

    std::unique_ptr<uint8_t[]> again(new uint8_t[key_len]);
    hex_to_bytes(text.data(), text.size(), again.get(), key_len);
    FUZZ_CHECK(std::memcmp(key.get(), again.get(), key_len) == 0);
    return 0;
}
