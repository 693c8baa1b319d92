// The reservation_key entry of the multipath configuration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace vorl {

/// What was done to bring the configuration in line. The line pass answers with a set of the
/// first three (two `defaults` sections can need an insertion in one and a rewrite in the other).
enum multipath_conf_change_t : int32_t {
    mpconf_key_present = 1,    ///< a key line of `defaults` already held the key
    mpconf_key_rewritten = 2,  ///< a key line of `defaults` held another key and was rewritten
    mpconf_key_inserted = 4,   ///< key lines were inserted before the closing brace of `defaults`
    mpconf_section_appended = 8,  ///< a `defaults` section was appended, or the file created
};

/// The step that failed. Its number is the one the caller's failure message shows.
enum class multipath_conf_failure_t : int32_t {
    none = 0,
    no_memory = -2,           ///< no memory for the copy's name
    cannot_open = -3,         ///< the configuration exists but cannot be opened for reading
    cannot_create_copy = -4,  ///< the copy cannot be created (or given the file's attributes)
    read_failed = -5,         ///< reading the configuration failed
    write_failed = -6,        ///< writing, flushing or closing the copy failed
    key_too_long = -7,        ///< the key is missing or longer than 32 bytes
    rename_failed = -8,       ///< renaming the copy over the configuration failed
};

/// The answer of the configuration functions.
struct multipath_conf_result_t {
    /// A set of `multipath_conf_change_t` values, or the negative errno of the failed step
    /// (-EOVERFLOW for a key that is too long, -EIO for a write that set no errno).
    int32_t status = 0;
    multipath_conf_failure_t failure = multipath_conf_failure_t::none;

    bool failed() const { return status < 0; }
};

/// Makes the defaults section of `filename` carry the key. Only mpconf_key_present means the
/// file was not touched; any other change means it was replaced by a corrected copy (or
/// created). A changed file keeps its mode, owner and group; when `filename` is a link, the file
/// its link chain ends at is replaced and the link stays. On failure the configuration is
/// untouched, no copy is left, and errno also holds the error of the failing step (0 for a key
/// that is too long).
multipath_conf_result_t put_key_in_multipath_conf(const uint8_t *buffer, size_t buffsize,
                                                  const char *filename);

/// One pass over the configuration lines from `ifp` into `ofp`: the set of changes (none when no
/// `defaults` section was closed), or read_failed, write_failed or key_too_long. With a null
/// `ofp` nothing is written, which tells whether a change is needed.
multipath_conf_result_t put_key_in_multipath_conf_lines(const uint8_t *buff, size_t buffsize,
                                                        FILE *ifp, FILE *ofp);

/// Converts the hexadecimal text (from its end) into the last bytes of `buffer`.
void hex_to_bytes(const char *hex_string, size_t hex_length, uint8_t *buffer, size_t bufflen);

/// Position just after `word` at the start of `string`, or null.
const char *after_leading_word(const char *string, const char *word);

/// Writes prefix, the bytes as lower-case hex, and suffix; 0, or -1 when a write failed.
int write_key_hex(FILE *ofp, const char *prefix, const char *suffix, const uint8_t *buff,
                  size_t length);

}  // namespace vorl
