// Placeholder until key registration lands.
#include "vorl_pgr3_keys.h"
