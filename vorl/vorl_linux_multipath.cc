// Placeholder until the multipath transport lands.
#include "vorl_linux_multipath.h"

boolean_t vorl_pgr3_is_multipath_device(const char *) { return B_FALSE; }
void vorl_linux_fini() {}
