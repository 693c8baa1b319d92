// One run of vorl.
#include "cli/run_program.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "cli/arguments.h"
#include "cli/report_files.h"
#include "host/firmware.h"
#include "host/key_file.h"
#include "host/nvme_host_identity.h"
#include "host/registered_drives.h"
#include "host/reserved_drives.h"
#include "ops/assert_reservations.h"
#include "transport/device_transport.h"
#include "vocabulary/fatal.h"
#include "vocabulary/log.h"
#include "vocabulary/paths.h"

namespace vorl {

namespace {

/// Initialises the host key, clears the reserved-drives files and ends the run.
int initialise_key_file(run_t *options) {
    VORL_DEBUG(1, "Initialising key file and removing reservation drives file.\n");
    const pgr3_key_t *key = nullptr;
    const char *key_text = nullptr;
    read_host_key_and_align_multipath_conf(options->settings, &key, &key_text);
    // Under the locks, as a merge: a merge running meanwhile must not publish its old list over
    // the cleared one, nor lose its lock to a removal.
    clear_reserved_drives(options->settings.quiet);
    clear_registered_drives(options->settings.quiet);
    // NVMe: the host identity the connections use must be this host's own.
    return check_nvme_host_identity() ? e_ok : e_error;
}

void pause_milliseconds(int64_t ms) {
    struct timespec remaining {
        static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)
    };
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

}  // namespace

void finish_run(run_t *options_tab) {
    close_report_file(options_tab->state.success_fp, options_tab->state.success_file, "success");
    close_report_file(options_tab->state.fail_fp, options_tab->state.fail_file, "fail");
    options_tab->state.reserved_changes.merge_locked(options_tab->settings.quiet);
    options_tab->state.reserved_changes.clear();
    options_tab->state.registered_changes.merge_locked(options_tab->settings.quiet);
    options_tab->state.registered_changes.clear();
    release_transports();
    clear_firmware_tables(options_tab->firmware_blacklist, options_tab->firmware_toxic);
    options_tab->current_device = nullptr;
    options_tab->devices.clear();
    release_host_key_text();
}

bool debug_switch_on(const char *path) {
    // Only root may switch every run of the node to debug output: a file that anyone else owns,
    // or a link (not followed), is ignored.
    struct stat st {};
    if (lstat(path, &st) != 0) {
        return false;
    }
    return S_ISREG(st.st_mode) && st.st_uid == 0 ? true : false;
}

process_end_t run_program(int argc, char **argv) {
    auto run = std::make_unique<argument_reader_t>();
    run->argc = argc;
    run->argv = argv;

    if (debug_switch_on(file_paths.debug_switch)) {
        set_log_debug_level(3);
        VORL_DEBUG(1, "[%s]: found - debug set to level 3.\n", file_paths.debug_switch);
    }
    if (!arguments_start_assertion(argc, argv)) {
        // The assertion never shows the tables: the watchdog's run every second skips the six
        // files.
        load_firmware_tables(run->options.firmware_blacklist, run->options.firmware_toxic,
                             run->options.settings.quiet);
    }

    const outcome_t outcome = read_arguments(*run);
    switch (outcome.step) {
        case next_step::leave:
            return {outcome.exit_code, false};
        case next_step::assert_reservations: {
            // The process ends at once: nothing of the run is closed, flushed or freed, as if it
            // ended right here. Checks may still run in other threads, also when a condition
            // ends the run.
            argument_reader_t *kept = run.release();
            try {
                return assert_reservations(kept->options.settings);
            } catch (const fatal_error &fatal) {
                return {exit_code_for(fatal.failure()), true};
            }
        }
        case next_step::initialise_key_file:
            return {initialise_key_file(&run->options), false};
        case next_step::read_on:
        case next_step::stop_reading:
            break;
    }
    if (run->commands_seen == 0 && run->first_device_index > 0 &&
        run->first_device_index == run->last_device_index) {
        VORL_DEBUG(1, "Command for no device found: '%s'\n", run->argv[run->first_device_index]);
    }
    if (run->millisleep > 0) {
        if (!run->options.settings.quiet) {
            log_message(VORL_LOG_INFO, "Sleeping for %ld ms\n", static_cast<long>(run->millisleep));
        }
        pause_milliseconds(run->millisleep);
    }
    finish_run(&run->options);
    VORL_DEBUG(1, "finished main - exit code set to [%d]\n", run->result);
    return {run->result, false};
}

}  // namespace vorl
