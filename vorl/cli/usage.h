// The help text of vorl.
#pragma once

namespace vorl {

/// Writes the help text to standard output.
void print_usage();

}  // namespace vorl
