// Finding the row of a command word: with or without its prefix, abbreviated, in any case.
#pragma once

#include <cstdint>

#include "vocabulary/command_table.h"

namespace vorl {

/// Row index of the command matching `word` (with or without `prefix`), -1 for none, -2 when
/// ambiguous (the ambiguity is logged).
int32_t find_command_row(const st_command_t *table, const char *word, const char *prefix);

/// True when `candidate` is a prefix of `text`, ASCII letters compared without regard to case.
bool starts_with_ignoring_case(const char *text, const char *candidate);

}  // namespace vorl
