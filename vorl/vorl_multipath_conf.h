// The reservation_key entry of the multipath configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

/// Makes the defaults section of `filename` carry the key; result codes as documented in the
/// source (1 unchanged, 2..8 rewritten, negative on failure with errno set).
int32_t process_multipath_conf_file(const uint8_t *buffer, size_t buffsize, const char *filename);
/// One pass over the configuration lines from `ifp` into `ofp`.
int32_t process_multipath_conf_lines(const uint8_t *buff, size_t buffsize, FILE *ifp, FILE *ofp);
/// Converts the hexadecimal text (from its end) into the last bytes of `buffer`.
void hex_to_bytes(const char *hex_string, size_t hex_length, uint8_t *buffer, size_t bufflen);
/// Position just after `word` at the start of `string`, or null.
const char *is_word(const char *string, const char *word);
/// Writes prefix, the bytes as lower-case hex, and suffix; 0, or -1 when a write failed.
int print_key(FILE *ofp, const char *prefix, const char *suffix, const uint8_t *buff,
              size_t length);
