// Placeholder until reserve and take land.
#include "vorl_pgr3_reserve.h"

int32_t vorl_pgr3_reserve(options_t *) { return -1; }
int32_t vorl_pgr3_preempt(options_t *) { return -1; }
