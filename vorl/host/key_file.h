// The host reservation key file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "vocabulary/pr_records.h"
#include "vocabulary/settings.h"

namespace vorl {

/// This host's key and its colon text, read or created once per process. Reads `quiet`. Throws
/// `fatal_error` (host_key_file) after its message when the key can be neither read nor created.
void read_host_key(const settings_t &settings, const pgr3_key_t **my_key, const char **my_key_str);
/// Brings the reservation_key entry of the multipath configuration in line with the key that
/// read_host_key read. A failure is logged; it ends the run (`fatal_error` multipath_conf) unless
/// `assertion_run` is set, when only the key is needed.
void align_multipath_conf_with_host_key(const settings_t &settings);
/// read_host_key, then align_multipath_conf_with_host_key: what every command but the assertion
/// without multipath discs does before it uses the key.
void read_host_key_and_align_multipath_conf(const settings_t &settings, const pgr3_key_t **my_key,
                                            const char **my_key_str);
/// Fills `buffsize` bytes from /dev/urandom, or /dev/random when that cannot be read; throws
/// `fatal_error` (host_key_file) after its message when neither can.
void get_random_bytes(uint8_t *buffer, size_t buffsize);
/// Releases the cached key text.
void release_host_key_text();
/// Test hook: forgets the key of this run, so that the next call reads the key file again (lets
/// one test process act as several hosts). Never called by the program.
void key_file_reset_for_tests();

/// The calls through which the key file and the random devices are read. The program always uses
/// the defaults; tests replace them to make an open or a read fail with a chosen error.
struct key_file_io_t {
    int (*open)(const char *path, int flags);
    ssize_t (*read)(int fd, void *buffer, size_t count);
};

/// The calls in use.
extern key_file_io_t key_file_io;

}  // namespace vorl
