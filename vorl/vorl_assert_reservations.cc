// Placeholder until the assertion lands.
#include "vorl_assert_reservations.h"

#include <cstdlib>

void vorl_assert_reservations(options_t *) { std::exit(e_error); }
