// The vorl command line.
#pragma once

#include "vorl_struct.h"

/// Runs vorl with the given arguments; returns the exit code.
int vorl_main(int argc, char **argv);
/// End-of-run clean-up: close the success and fail files, merge the reserved-drives changes,
/// free the lists, release the multipath library and the key text.
void vorl_tidy_before_exit(options_t *options_tab);
