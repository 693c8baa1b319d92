// The watchdog's command-line split: the words are the maximal runs of non-blank characters, in
// order, and nothing else.
#include "fuzz_support.h"
#include "quickstop_spawn.h"

namespace {

// NUL is not a blank here, so a zero byte in the input counts as part of a word.
bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const auto copy = fuzz::exact_copy(data, size);
    const std::string_view line(reinterpret_cast<const char *>(copy.get()), size);
    const std::vector<std::string> words = quickstop::split_command_line(line);

    std::string joined;
    size_t runs = 0;
    for (size_t i = 0; i < size; ++i) {
        if (!blank(line[i])) {
            joined += line[i];
            // A run is counted at its first character: "ab  c" gives two runs and the joined text
            // "abc". Testing i == 0 first avoids reading before the line.
            runs += i == 0 || blank(line[i - 1]) ? 1 : 0;
        }
    }
    FUZZ_CHECK(words.size() == runs);
    std::string concatenated;
    for (const std::string &word : words) {
        FUZZ_CHECK(!word.empty());
        for (char c : word) {
            FUZZ_CHECK(!blank(c));
        }
        concatenated += word;
    }
    // Equal text shows that no character was lost, repeated or moved.
    FUZZ_CHECK(concatenated == joined);
    return 0;
}
