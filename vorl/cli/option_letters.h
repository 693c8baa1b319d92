// The option letters of the command line and what each does.
#pragma once

#include "cli/argument_reader.h"

namespace vorl {

/// Handles the option letters of the argument at `reader.argn` (it begins with "-"), left to
/// right, until one ends the reading; an unknown letter ends the run with e_error.
outcome_t read_option_cluster(argument_reader_t &reader);

}  // namespace vorl
