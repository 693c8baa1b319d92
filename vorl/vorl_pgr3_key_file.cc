// Placeholder until the host key file lands.
#include "vorl_pgr3_key_file.h"

#include <cstdlib>

void vorl_pgr3_get_host_key(options_t *, const pgr3_key_t **, const char **) { std::exit(e_keywrite); }
void vorl_get_random_bytes(uint8_t *, size_t) {}
void vorl_key_file_fini() {}
