// Option defaults, the device list, command-word lookup and the number readers.
#pragma once

#include <cstdint>
#include <list>

#include "cli/run.h"

namespace vorl {

/// Clears the record and sets the non-zero defaults.
void set_default_option_values(run_t *options_tab);

/// Releases the device list.
void fini_disk_device_tree(run_t *options_tab);

/// Row index of the command matching `word` (with or without `prefix`), -1 for none, -2 when
/// ambiguous.
int32_t table_lookup(const st_command_t *table, const char *word, const char *prefix);

/// 1 when `candidate` is a case-insensitive prefix of `text`, else 0.
int startswith(const char *text, const char *candidate);

/// Reads the leading decimal digits of `text` into `*number`; returns the position after them.
const char *rdn(const char *text, uint32_t *number);

/// The plain decimal number in `text`, or 4294967295 when it is not one.
uint32_t read_milliseconds(const char *text);

}  // namespace vorl
