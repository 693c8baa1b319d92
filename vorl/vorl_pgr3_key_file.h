// The host reservation key file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "vorl_pr_records.h"
#include "vorl_settings.h"

/// This host's key and its colon text, read or created once per process; brings the multipath
/// configuration in line on every call. Reads `quiet` and `assertion_run` (an assertion run goes
/// on when only the configuration cannot be brought in line). Throws `vorl_fatal` (host_key_file
/// or multipath_conf) after its message when the run cannot go on.
void vorl_pgr3_get_host_key(const vorl_settings_t &settings, const pgr3_key_t **my_key,
                            const char **my_key_str);
/// This host's key and its colon text, as vorl_pgr3_get_host_key, without bringing the
/// multipath configuration in line (the assertion when no multipath disc is listed).
void vorl_pgr3_read_host_key(const vorl_settings_t &settings, const pgr3_key_t **my_key,
                             const char **my_key_str);
/// Fills `buffsize` bytes from /dev/urandom, or /dev/random when that cannot be read; throws
/// `vorl_fatal` (host_key_file) after its message when neither can.
void vorl_get_random_bytes(uint8_t *buffer, size_t buffsize);
/// Releases the cached key text.
void vorl_key_file_fini();
/// Test hook: forgets the key of this run, so that the next call reads the key file again (lets
/// one test process act as several hosts). Never called by the program.
void vorl_key_file_reset_for_tests();

/// The calls through which the key file and the random devices are read. The program always uses
/// the defaults; tests replace them to make an open or a read fail with a chosen error.
struct vorl_key_file_io_t {
    int (*open)(const char *path, int flags);
    ssize_t (*read)(int fd, void *buffer, size_t count);
};

/// The calls in use.
extern vorl_key_file_io_t vorl_key_file_io;
