// The help text of vorl.
#pragma once

/// Writes the help text to standard output.
void vorl_usage();
