// Placeholder until release lands.
#include "vorl_pgr3_release.h"

int32_t vorl_pgr3_release(options_t *) { return -1; }
