// Finding the row of a command word.
#include "cli/command_words.h"

#include <cstring>

#include "vocabulary/log.h"

namespace vorl {

// Matches a word as a case-blind abbreviation of the table's names, in table order; a second match
// ends the scan, so only a unique match yields a row.
bool starts_with_ignoring_case(const char *text, const char *candidate) {
    auto upper = [](char c) {
        return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    };
    for (; *candidate != '\0'; ++candidate, ++text) {
        if (*text == '\0' || upper(*text) != upper(*candidate)) {
            return false;
        }
    }
    return true;
}

int32_t find_command_row(const st_command_t *table, const char *word, const char *prefix) {
    // An empty word or "MHI" begins the prefix, so it too is compared from the name's start, not
    // after "MHIOC".
    const size_t offset =
        (starts_with_ignoring_case(word, prefix) || starts_with_ignoring_case(prefix, word))
            ? 0
            : strlen(prefix);
    int32_t found = -1;
    for (int32_t i = 0; table[i].name != nullptr; ++i) {
        const char *name = table[i].name;
        // The length check comes first, so name + offset never points past the terminator.
        if (strlen(name) < offset || !starts_with_ignoring_case(name + offset, word)) {
            continue;
        }
        if (found >= 0) {
            log_message(VORL_LOG_ERROR, "Ambiguous - %s matches both %s and %s\n", word, name,
                        table[found].name);
            return -2;
        }
        found = i;
    }
    return found;
}

}  // namespace vorl
