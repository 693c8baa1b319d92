// Applying a command word to every disc of the device list.
#pragma once

#include <cstdint>

#include "cli/run.h"
#include "vocabulary/exit_codes.h"

namespace vorl {

/// Applies the command of `row` of the command table to every device of the run's list; returns
/// the run's result from what it did.
exit_t apply_command_word(run_t &options, int32_t row);

}  // namespace vorl
