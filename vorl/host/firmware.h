// Firmware tables: the blacklist and the toxic list, loaded from six optional files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "host/firmware_row.h"

namespace vorl {

/// Loads the six firmware table files in their fixed order: three into `blacklist`, three into
/// `toxic`; `quiet` leaves out the count lines. Throws `fatal_error` (firmware_row_memory) when
/// memory runs out.
void load_firmware_tables(firmware_list_t &blacklist, firmware_list_t &toxic, bool quiet);

/// Loads one table file and appends its rows to `list`.
void load_firmware_table_file(firmware_list_t &list, const char *filename, int32_t static_i,
                              const char *title, bool quiet);

/// Reads one line (without its line feed) into `buffer`; its length, or -1 at end of input.
int read_table_line(FILE *fp, char *buffer, int32_t buffer_len, int32_t line_number,
                    const char *filename);

/// Appends a row to `list`; returns 1, the number of rows appended.
int append_firmware_row(firmware_list_t &list, const char *vendor, const char *product,
                        const char *revision, const char *location);

/// A row with fixed-width copies of the three fields.
firmware_row_t make_firmware_row(const char *vendor, const char *product, const char *revision,
                                 const char *location);

/// Exactly `width` characters of `text`: cut, or padded with blanks.
std::string fixed_width_field(const char *text, size_t width);

/// Copies at most size-1 characters and terminates when size is not 0; returns strlen(src).
size_t copy_truncated(char *dst, const char *src, size_t size);

/// Logs the titles and one line per row.
void show_firmware_table(const char *title1, const char *title2, const firmware_list_t &rows);

/// Frees both lists.
void clear_firmware_tables(firmware_list_t &blacklist, firmware_list_t &toxic);

}  // namespace vorl
