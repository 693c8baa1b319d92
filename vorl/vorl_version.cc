// Version facts fixed when vorl is built.
#include "vorl_version.h"

#include "vorl_build_date.h"
#include "vorl_build_info.h"
#include "vorl_log.h"
#include "vorl_reservation_codes.h"

// Hands out fixed strings that describe the build, and logs them together with one line that
// depends on the settings. The getters take no arguments, and vorl_show_version goes through them,
// so a changed value shows up in the log without touching the format strings.
const char *vorl_get_version() {
    return "1.6.0";
}
const char *vorl_get_author() {
    return "Marrowgate";
}
const char *vorl_get_compile_date() {
    return VORL_BUILD_DATE;
}
const char *vorl_get_compile_OS() {
    return "linux";
}
const char *vorl_get_compile_compiler() {
    return "gcc";
}
const char *vorl_get_build_commit() {
    return VORL_BUILD_COMMIT;
}
const char *vorl_get_build_command() {
    return VORL_BUILD_COMMAND;
}

void vorl_show_version(const vorl_settings_t &settings) {
    vorl_log(VORL_LOG_INFO, "VORL version %s built %s (%s)\n", vorl_get_version(),
             vorl_get_compile_date(), vorl_get_author());
    vorl_log(VORL_LOG_INFO, "Built on %s using %s with multi-path support (new API)\n",
             vorl_get_compile_OS(), vorl_get_compile_compiler());
    vorl_log(VORL_LOG_INFO, "Build VCS ID %s\n", vorl_get_build_commit());
    // The inner call picks the reservation type from the settings and the outer one turns it into
    // text for %s. Both take scheme_SCSI, so change the two together.
    vorl_log(VORL_LOG_INFO, "Configured to use %s when issuing PGR3 reservations.\n",
             vorl_pgr3_translate_reservation_type(
                 vorl_pgr3_get_reservation_type(settings, scheme_SCSI), scheme_SCSI));
    // Only a value equal to B_TRUE prints this; the second newline leaves a blank line after the
    // command.
    if (settings.debug == B_TRUE) {
        vorl_log(VORL_LOG_INFO, "Build with command: %s\n\n", vorl_get_build_command());
    }
}
