// One run of vorl: the arguments read, then the assertion, the key initialisation or the end of
// the run with its pause and clean-up.
#pragma once

#include "cli/run.h"
#include "vocabulary/process_end.h"

namespace vorl {

/// Runs vorl with the given arguments; returns how the process ends. Never ends the process
/// itself; a condition that ends the run at once is thrown as `fatal_error`.
process_end_t run_program(int argc, char **argv);

/// End-of-run clean-up: close the success and fail files, merge the reserved-drives changes,
/// free the lists, release the multipath library and the key text.
void finish_run(run_t *options_tab);

/// True when the debug switch at `path` is a regular file owned by root (a link is not
/// followed).
bool debug_switch_on(const char *path);

}  // namespace vorl
