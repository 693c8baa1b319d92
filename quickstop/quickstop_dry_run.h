// The dry run: one cycle the way the watchdog would run it, printed for the operator, without
// any of its actions.
#pragma once

#include "quickstop.h"

namespace quickstop {

/// Exit statuses of `quickstop --check`.
enum dry_run_status : int {
    dry_run_passed = 0,        ///< the check passed: the watchdog would go on watching
    dry_run_would_fence = 1,   ///< the watchdog would have reset the node (or ended, marker set)
    dry_run_cannot_start = 2,  ///< the watchdog would refuse to start (trigger not the kernel's)
};

/// Looks at the trigger (without opening it), the once-per-boot records, the failed flag, the
/// marker and the list; makes the store queries and reads the store as the watchdog does; runs
/// the chosen program with -a once within the check limit; and writes on standard output what it
/// saw and what the watchdog would have done. Never writes the trigger or the kernel log, never
/// runs -I, never opens the hardware watchdog, never removes or creates a file.
int dry_run(watchdog_t &watchdog);

}  // namespace quickstop
