/*
 * The single shared instance, filled by the struct's default member initializers.
 */
#include "vorl_paths.h"

vorl_paths_t vorl_paths;
