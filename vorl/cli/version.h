// Version facts of the build.
#pragma once

#include "vocabulary/settings.h"

namespace vorl {

const char *get_version();
const char *get_author();
/// Date and time of the build.
const char *get_compile_date();
const char *get_compile_OS();
const char *get_compile_compiler();
/// Revision of the sources (40 hexadecimal digits).
const char *get_build_commit();
/// Compiler options of the build.
const char *get_build_command();

/// Logs the version lines (the build command too when debug is on).
void print_version(const settings_t &settings);

}  // namespace vorl
