// The host reservation key file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vorl_struct.h"

/// This host's key and its colon text, read or created once per run; brings the multipath
/// configuration in line on every call. Ends the process with 6 on failure.
void vorl_pgr3_get_host_key(options_t *options_tab, const pgr3_key_t **my_key,
                            const char **my_key_str);
/// Fills `buffsize` bytes from the random devices, or the time-seeded generator.
void vorl_get_random_bytes(uint8_t *buffer, size_t buffsize);
/// Releases the cached key text.
void vorl_key_file_fini();
/// Test hook: forgets the key of this run, so that the next call reads the key file again (lets
/// one test process act as several hosts). Never called by the program.
void vorl_key_file_reset_for_tests();
