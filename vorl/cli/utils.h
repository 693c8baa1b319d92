// Option defaults, the device list, command-word lookup and the number readers.
#pragma once

#include <cstdint>
#include <list>

#include "cli/run.h"

namespace vorl {

/// Clears the record and sets the non-zero defaults.
void set_default_option_values(options_t *options_tab);

/// A new device record for `path`; throws `fatal_error` (device_record_memory) when memory runs
/// out.
disk_device_t new_disk_device_node(const char *path);

/// Appends a record for `path` at the tail of `disk_devices`; returns 1, the number of records
/// appended.
int append_to_disk_device_tree(std::list<disk_device_t> &disk_devices, const char *path);

/// Releases the device list.
void fini_disk_device_tree(options_t *options_tab);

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
