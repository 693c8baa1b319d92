// Release.
#pragma once

#include <cstdint>

#include "vorl_options.h"

/// Gives up this host's reservation and registration; -1 when the reservation was kept.
int32_t vorl_pgr3_release(options_t *options_tab);
