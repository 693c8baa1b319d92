// Reserve and take.
#pragma once

#include <cstdint>

#include "vorl_options.h"

/// Reserves the current device; 0, or -1 with the reason in pgr3_errno.
int32_t vorl_pgr3_reserve(options_t *options_tab);
/// Takes the current device's reservation from its holder; 0 when this host holds it at the end.
int32_t vorl_pgr3_preempt(options_t *options_tab);
/// Attempts reserve and take make before giving up: 1 + pgr3_retry, never less than 1.
uint64_t vorl_pgr3_attempt_count(const options_t *options_tab);
