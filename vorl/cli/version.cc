// Version facts fixed when vorl is built.
#include "cli/version.h"

#include "vocabulary/log.h"
#include "vocabulary/reservation_codes.h"
#include "vorl_build_date.h"
#include "vorl_build_info.h"

namespace vorl {

// Supplies the facts of the build as fixed text and logs them for the version option. The date,
// the commit and the build command come from macros of the build headers, while the other facts
// are written here and change only by editing this code.
const char *get_version() {
    return "1.6.0";
}
const char *get_author() {
    return "Marrowgate";
}
const char *get_compile_date() {
    return VORL_BUILD_DATE;
}
const char *get_compile_OS() {
    return "linux";
}
const char *get_compile_compiler() {
    return "gcc";
}
const char *get_build_commit() {
    return VORL_BUILD_COMMIT;
}
const char *get_build_command() {
    return VORL_BUILD_COMMAND;
}

void print_version(const settings_t &settings) {
    log_message(VORL_LOG_INFO, "VORL version %s built %s (%s)\n", get_version(), get_compile_date(),
                get_author());
    log_message(VORL_LOG_INFO, "Built on %s using %s with multi-path support (new API)\n",
                get_compile_OS(), get_compile_compiler());
    log_message(VORL_LOG_INFO, "Build VCS ID %s\n", get_build_commit());
    // Unlike the lines above, this one depends on the settings passed in. Both calls name
    // scheme_SCSI, so that the code and its description belong to the same scheme.
    log_message(
        VORL_LOG_INFO, "Configured to use %s when issuing PGR3 reservations.\n",
        reservation_type_description(reservation_type_code(settings, scheme_SCSI), scheme_SCSI));
    // Looks at the debug field of the settings, not at the debug level of the log.
    if (settings.debug) {
        log_message(VORL_LOG_INFO, "Build with command: %s\n\n", get_build_command());
    }
}

}  // namespace vorl
