// Version facts of the build.
#pragma once

#include "vorl_settings.h"

const char *vorl_get_version();
const char *vorl_get_author();
/// Date and time of the build.
const char *vorl_get_compile_date();
const char *vorl_get_compile_OS();
const char *vorl_get_compile_compiler();
/// Revision of the sources (40 hexadecimal digits).
const char *vorl_get_build_commit();
/// Compiler options of the build.
const char *vorl_get_build_command();

/// Logs the version lines (the build command too when debug is on).
void vorl_show_version(const vorl_settings_t &settings);
