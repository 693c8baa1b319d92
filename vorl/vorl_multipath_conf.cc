// Placeholder until the multipath configuration key lands.
#include "vorl_multipath_conf.h"

int32_t process_multipath_conf_file(const uint8_t *, size_t, const char *) { return -5; }
