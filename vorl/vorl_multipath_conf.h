// The reservation_key entry of the multipath configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

/// Makes the defaults section of `filename` carry the key: 1 when it already did (the file is
/// not touched), 2..7 when a key line was inserted or rewritten, 8 when a defaults section was
/// appended or the file created; negative on failure with errno set (-2 no memory, -3 cannot
/// open, -4 cannot create the copy, -5 read error, -6 write error, -7 key longer than 32 bytes,
/// -8 rename failed). A changed file keeps its mode, owner and group; when `filename` is a link,
/// the file its link chain ends at is replaced and the link stays.
int32_t process_multipath_conf_file(const uint8_t *buffer, size_t buffsize, const char *filename);

/// One pass over the configuration lines from `ifp` into `ofp`: the bit set 1 (key present),
/// 2 (key line rewritten), 4 (key lines inserted), or -5 (read), -6 (write), -7 (key too long).
/// With a null `ofp` nothing is written, which tells whether a change is needed.
int32_t process_multipath_conf_lines(const uint8_t *buff, size_t buffsize, FILE *ifp, FILE *ofp);

/// Converts the hexadecimal text (from its end) into the last bytes of `buffer`.
void hex_to_bytes(const char *hex_string, size_t hex_length, uint8_t *buffer, size_t bufflen);

/// Position just after `word` at the start of `string`, or null.
const char *is_word(const char *string, const char *word);

/// Writes prefix, the bytes as lower-case hex, and suffix; 0, or -1 when a write failed.
int print_key(FILE *ofp, const char *prefix, const char *suffix, const uint8_t *buff,
              size_t length);
