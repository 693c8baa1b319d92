// Reading the command line: options, device words and command words, once from left to right.
#pragma once

#include "cli/argument_reader.h"

namespace vorl {

/// Reads the arguments from `reader.argn` on, applying options and command words, until they end
/// or an option ends the run; the caller carries out the outcome. Never exits the process.
outcome_t read_arguments(argument_reader_t &reader);

/// True when the arguments reach `-a` with only option letters that take no value before it:
/// the run is an assertion, which needs no firmware tables.
bool arguments_start_assertion(int argc, char **argv);

}  // namespace vorl
