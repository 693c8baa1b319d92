// Firmware tables: the blacklist and the toxic list, loaded from six optional files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>

#include "vorl_options.h"

using firmware_list_t = std::list<new_firmware_t>;

/// Loads the six firmware table files in their fixed order.
void vorl_initialise_blacklist(options_t *options_tab);

/// Loads one table file and appends its rows to `list`.
void vorl_load_ondisk_tables(options_t *options_tab, firmware_list_t *list, const char *filename,
                             int32_t static_i, const char *title);

/// Reads one line (without its line feed) into `buffer`; its length, or -1 at end of input.
int vorl_readline(FILE *fp, char *buffer, int32_t buffer_len, int32_t line_number,
                  const char *filename);

/// Appends a row to `list`; returns 1.
int vorl_append_to_firmware_tree(options_t *options_tab, firmware_list_t *list, const char *vendor,
                                 const char *product, const char *revision, const char *location);

/// A row with fixed-width copies of the three fields.
new_firmware_t vorl_new_firmware_node(const char *vendor, const char *product, const char *revision,
                                      const char *location);

/// Exactly `width` characters of `text`: cut, or padded with blanks.
std::string vorl_firmware_strdup(const char *text, size_t width);

/// Copies at most size-1 characters and terminates when size is not 0; returns strlen(src).
size_t vorl_zot_strlcpy(char *dst, const char *src, size_t size);

/// Logs the titles and one line per row.
void vorl_show_firmware_blacklist_table(const char *title1, const char *title2,
                                        options_t *options_tab, const firmware_list_t &rows);

/// Frees both lists.
void vorl_fini_blacklist(options_t *options_tab);
