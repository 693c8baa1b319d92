// The vorl command line: options, device words and command words, read once from left to right.
#include "cli/command_line.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include "cli/dispatcher.h"
#include "cli/usage.h"
#include "cli/utils.h"
#include "cli/version.h"
#include "host/firmware.h"
#include "host/key_file.h"
#include "host/nvme_host_identity.h"
#include "host/registered_drives.h"
#include "host/reserved_drives.h"
#include "ops/assert_reservations.h"
#include "transport/device_transport.h"
#include "vocabulary/fatal.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/paths.h"
#include "vocabulary/reservation_codes.h"

namespace vorl {

namespace {

constexpr uint32_t kBadMilliseconds = 4294967295u;
const char kStars65[] = "*****************************************************************";

outcome_t leave_with(int code) {
    return {next_step::leave, code};
}

/// The argument after the current one, or null (with the error line written) when there is none.
const char *take_value(command_line_t &run, const char *missing_message) {
    if (run.argn + 1 >= run.argc) {
        log_message(VORL_LOG_ERROR, "%s", missing_message);
        return nullptr;
    }
    return run.argv[++run.argn];
}

/// Reads the count of -P or -R; `cursor` points after the letter and is moved past the digits.
bool read_count(command_line_t &run, char letter, const char *&cursor, uint32_t *count) {
    if (!(*cursor >= '0' && *cursor <= '9')) {
        if (run.argn + 1 >= run.argc ||
            !(run.argv[run.argn + 1][0] >= '0' && run.argv[run.argn + 1][0] <= '9')) {
            log_message(VORL_LOG_ERROR, "Missing sub-process count for -%c\n", letter);
            return false;
        }
        cursor = run.argv[++run.argn];
    }
    cursor = rdn(cursor, count);
    VORL_DEBUG(1, "Option -%c=%d, option=%s\n", letter, static_cast<int>(*count), cursor - 1);
    return true;
}

/// Closes a success or fail file, reporting a write or close that failed.
void close_report_file(unique_file &stream, const char *path, const char *kind_lower) {
    if (!stream) {
        return;
    }
    const bool write_failed = std::ferror(stream.get()) != 0;
    const int saved_errno = errno;
    const bool close_failed = std::fclose(stream.release()) != 0;
    if (write_failed || close_failed) {
        log_message(VORL_LOG_ERROR, "Write failed on %s file %s: %s\n", kind_lower, path,
                    strerror(close_failed ? errno : saved_errno));
    }
}

/// Opens a success or fail file for writing, replacing an earlier one.
void open_report_file(command_line_t &run, unique_file &stream, const char *&path,
                      const char *value, const char *kind_title, const char *kind_lower) {
    close_report_file(stream, path, kind_lower);
    path = value;
    stream = run.open_report_file(value);
    if (stream) {
        VORL_DEBUG(1, "%s file opened and set to '%s'\n", kind_title, value);
    } else {
        log_message(VORL_LOG_ERROR, "Open failed on %s file %s: %s\n", kind_lower, value,
                    strerror(errno));
    }
}

/// The reservation type list and an empty line, after a -t error.
void show_reservation_types() {
    pgr3_show_available_reservation_types();
    fputs("\n", stdout);
    fflush(stdout);
}

/// Initialises the host key, clears the reserved-drives files and ends the run.
int initialise_key_file(run_t *options) {
    VORL_DEBUG(1, "Initialising key file and removing reservation drives file.\n");
    const pgr3_key_t *key = nullptr;
    const char *key_text = nullptr;
    pgr3_get_host_key(options->settings, &key, &key_text);
    // Under the locks, as a merge: a merge running meanwhile must not publish its old list over
    // the cleared one, nor lose its lock to a removal.
    clear_reserved_drives(options->settings.quiet);
    clear_registered_drives(options->settings.quiet);
    // NVMe: the host identity the connections use must be this host's own.
    return check_nvme_host_identity() ? e_ok : e_error;
}

/// What one option letter does; `cursor` points after the letter (the counts of -P and -R may
/// follow it directly and are read past).
using option_handler_t = outcome_t (*)(command_line_t &run, const char *&cursor);

/// c, i, M, N, r, z: accepted for compatibility, with nothing to do.
outcome_t accept_without_effect(command_line_t &, const char *&) {
    return {};
}

outcome_t assert_reservations(command_line_t &, const char *&) {
    return {next_step::assert_reservations, 0};
}

outcome_t set_test_count(command_line_t &run, const char *&) {
    const char *value = take_value(run, "Missing count for -C\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    settings_t &settings = run.options.settings;
    settings.test_count = static_cast<int32_t>(strtol(value, nullptr, 10));
    if (settings.test_count == 0) {
        log_message(VORL_LOG_ERROR, "Bad integer value for -C: %s - setting to default of %d\n",
                    value, 1);
        settings.test_count = 1;
    }
    return {};
}

/// -d: the words up to the next option are the devices.
outcome_t read_device_list(command_line_t &run, const char *&) {
    run.first_device_index = run.argn + 1;
    run.last_device_index = run.argn;
    for (++run.argn; run.argn < run.argc && run.argv[run.argn][0] != '-'; ++run.argn) {
        run.last_device_index = run.argn;
    }
    return {};
}

outcome_t turn_on_debug(command_line_t &run, const char *&) {
    run.options.settings.debug = true;
    set_log_debug_level(1);
    return {};
}

/// -f: the drive file is named and otherwise ignored.
outcome_t name_drive_file(command_line_t &run, const char *&) {
    const char *value = take_value(run, "Missing file argument for -f\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    VORL_DEBUG(1, "Drive file set to '%s'\n", value);
    return {};
}

outcome_t show_firmware_tables(command_line_t &run, const char *&) {
    run_t *options = &run.options;
    show_firmware_blacklist_table(
        "Unsupported  firmware  for  PGR3 - triggers reservation  conflict panic  on "
        "multipath",
        "devices with quickstop, therefore blcaklist drives are reserved, but without "
        "quickstop:",
        options->firmware_blacklist);
    show_firmware_blacklist_table(
        "Toxic firmware for PGR3  (cannot release PGR3 reserve - power cycle needed to "
        "clear),",
        "these drives will *not* be used for PGR3 reservations:", options->firmware_toxic);
    return {};
}

outcome_t show_help(command_line_t &, const char *&) {
    print_usage();
    return leave_with(e_ok);
}

outcome_t initialise_key(command_line_t &, const char *&) {
    return {next_step::initialise_key_file, 0};
}

outcome_t show_key_only(command_line_t &run, const char *&) {
    run.options.settings.pgr3_status_key_only = true;
    return {};
}

outcome_t set_take_key(command_line_t &run, const char *&) {
    const char *value = take_value(run, "Missing key value for -K\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    pgr3_key_t key{};
    if (!pgr3_key_from_text(value, &key)) {
        log_message(VORL_LOG_ERROR, "Bad reservation key for -K: %s\n", value);
        return leave_with(e_error);
    }
    run.options.settings.pgr3_take_key = key;
    VORL_DEBUG(1, "Take pre-empts key [%s]\n", pgr3_key_to_hex_str(key, true).c_str());
    return {};
}

/// -n: NVMe namespaces are recognised from the device, so the option changes nothing; only a
/// kernel without the NVMe driver refuses it.
outcome_t refuse_nvme(command_line_t &, const char *&) {
    if (nvme_driver_present()) {
        return {};
    }
    fputs("NVMe support is not enabled\n", stderr);
    return leave_with(1);
}

outcome_t persist_through_power_loss(command_line_t &run, const char *&) {
    run.options.settings.APTPL = true;
    return {};
}

outcome_t set_pgr3_retry(command_line_t &run, const char *&cursor) {
    if (!read_count(run, 'P', cursor, &run.options.settings.pgr3_retry)) {
        return leave_with(e_error);
    }
    return {};
}

outcome_t be_quiet(command_line_t &run, const char *&) {
    run.options.settings.quiet = true;
    return {};
}

/// -R: accepted for compatibility; no SCSI-2 commands are issued.
outcome_t read_scsi2_retry(command_line_t &run, const char *&cursor) {
    uint32_t scsi2_retry = 0;
    if (!read_count(run, 'R', cursor, &scsi2_retry)) {
        return leave_with(e_error);
    }
    return {};
}

/// -s: accepted for compatibility; no SCSI-2 commands are issued.
outcome_t read_scsi2_pause(command_line_t &run, const char *&) {
    const char *value = take_value(run, "Missing milliseconds value for -s\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    if (read_milliseconds(value) == kBadMilliseconds) {
        log_message(VORL_LOG_ERROR, "Bad milliseconds value for -s: %s\n", value);
        return leave_with(e_error);
    }
    return {};
}

outcome_t set_reservation_type(command_line_t &run, const char *&) {
    const char *value = take_value(run, "Missing code value for -t; valid types are:\n\n");
    if (value == nullptr) {
        show_reservation_types();
        return leave_with(e_error);
    }
    const int32_t row = pgr3_set_reservation_type_row_index(value);
    if (row == -1) {
        printf("Invalid value (%s) for reservation type, valid types are:\n\n", value);
        show_reservation_types();
        return leave_with(e_error);
    }
    const settings_t &settings = run.options.settings;
    run.options.settings.PR_code_type_index = row;
    VORL_DEBUG(1, "Reservation type set to [%s], NVMe code [%d], SCSI code [%d]\n",
               pgr3_get_reservation_row_name(settings),
               pgr3_get_reservation_type(settings, scheme_NVMe),
               pgr3_get_reservation_type(settings, scheme_SCSI));
    return {};
}

outcome_t add_verbosity(command_line_t &run, const char *&) {
    ++run.options.settings.verbose;
    return {};
}

outcome_t show_version(command_line_t &run, const char *&) {
    print_version(run.options.settings);
    return leave_with(e_ok);
}

/// -w: the pause after all commands.
outcome_t set_final_pause(command_line_t &run, const char *&) {
    const char *value = take_value(run, "Missing milliseconds value for -w\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    const uint32_t ms = read_milliseconds(value);
    if (ms == kBadMilliseconds) {
        log_message(VORL_LOG_ERROR, "Bad milliseconds value for -w: %s\n", value);
        return leave_with(e_error);
    }
    run.millisleep = ms;
    return {};
}

outcome_t open_success_file(command_line_t &run, const char *&) {
    const char *value = take_value(run, "Missing file argument for -W\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    run_state_t &state = run.options.state;
    open_report_file(run, state.success_fp, state.success_file, value, "Success", "success");
    return {};
}

outcome_t open_fail_file(command_line_t &run, const char *&) {
    const char *value = take_value(run, "Missing file argument for -X\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    run_state_t &state = run.options.state;
    open_report_file(run, state.fail_fp, state.fail_file, value, "Fail", "fail");
    return {};
}

struct option_letter_t {
    char letter;
    option_handler_t handler;
};

constexpr option_letter_t kOptionLetters[] = {
    {'a', assert_reservations},   {'c', accept_without_effect},
    {'C', set_test_count},        {'d', read_device_list},
    {'D', turn_on_debug},         {'f', name_drive_file},
    {'F', show_firmware_tables},  {'h', show_help},
    {'i', accept_without_effect}, {'I', initialise_key},
    {'k', show_key_only},         {'K', set_take_key},
    {'M', accept_without_effect}, {'n', refuse_nvme},
    {'N', accept_without_effect}, {'p', persist_through_power_loss},
    {'P', set_pgr3_retry},        {'q', be_quiet},
    {'r', accept_without_effect}, {'R', read_scsi2_retry},
    {'s', read_scsi2_pause},      {'t', set_reservation_type},
    {'v', add_verbosity},         {'V', show_version},
    {'w', set_final_pause},       {'W', open_success_file},
    {'X', open_fail_file},        {'z', accept_without_effect},
};

option_handler_t handler_of_letter(char letter) {
    for (const option_letter_t &row : kOptionLetters) {
        if (row.letter == letter) {
            return row.handler;
        }
    }
    return nullptr;
}

/// Handles the option letters of one argument beginning with "-", left to right, until one
/// ends the reading.
outcome_t read_option_cluster(command_line_t &run) {
    const char *cursor = run.argv[run.argn] + 1;
    while (*cursor != '\0') {
        const char *letter_position = cursor;
        const char letter = *cursor++;
        const option_handler_t handler = handler_of_letter(letter);
        if (handler == nullptr) {
            log_message(VORL_LOG_ERROR, "Unknown option '%c'\n", letter);
            VORL_DEBUG(1, "unknown option %s\n", letter_position);
            return leave_with(e_error);
        }
        const outcome_t outcome = handler(run, cursor);
        if (outcome.step != next_step::read_on) {
            return outcome;
        }
    }
    return {};
}

/// What the command did over the device list.
struct device_list_outcome_t {
    bool ran_on_any = false;
    exit_t last = e_ok;
    uint32_t highest = 0;
};

/// Runs the command on every device of the list that no earlier command failed on.
device_list_outcome_t run_on_every_device(run_t *options) {
    const st_command_t *command = options->command;
    device_list_outcome_t outcome;
    for (disk_device_t &device : options->devices) {
        options->current_device = &device;
        device.multipath = path_is_multipath_map(device.path.c_str());
        VORL_DEBUG(1, "%s\n", kStars65);
        VORL_DEBUG(1, "Processing drive '%s'\n", device.path.c_str());
        VORL_DEBUG(1, "%s\n", kStars65);
        if (device.failed_earlier) {
            log_message(VORL_LOG_INFO, "Skipping %s on %s because previous operation failed\n",
                        command->name, device.path.c_str());
            continue;
        }
        VORL_DEBUG(1, "calling vorl_call_ioctl()\n");
        outcome.last = run_command_on_device(options);
        VORL_DEBUG(1, "result after vorl_call_ioctl = %d\n", outcome.last);
        outcome.ran_on_any = true;
        if (command->value == MHIOCPGR3_TEST && outcome.last == e_ok) {
            options->state.pgr3_supported = e_ok;
        }
        if (static_cast<uint32_t>(outcome.last) > outcome.highest) {
            outcome.highest = static_cast<uint32_t>(outcome.last);
        }
    }
    return outcome;
}

}  // namespace

void apply_command_word(command_line_t &run, int32_t row) {
    run_t *options = &run.options;
    const st_command_t *command = &command_table[row];
    options->command = command;
    run.result = command->value == MHIOCSCSI_BLK4K ? e_ok : e_max;
    if (command->value == MHIOCPGR3_RELEASE) {
        pre_release_listed_drives(options);
    }
    const device_list_outcome_t outcome = run_on_every_device(options);
    // BLK4K answers with the highest code, TEST with whether any disc passed, every other
    // command with the code of the last disc it ran on.
    if (command->value == MHIOCSCSI_BLK4K) {
        run.result = static_cast<exit_t>(outcome.highest);
    } else if (command->value == MHIOCPGR3_TEST) {
        VORL_DEBUG(1, "MHIOCPGR3 setting result to supported status %d\n",
                   options->state.pgr3_supported);
        run.result = options->state.pgr3_supported;
    } else {
        run.result = outcome.ran_on_any ? outcome.last : e_max;
    }
}

namespace {

/// The device words before the first command word make the device list, once.
void make_device_list(command_line_t &run) {
    run_t *options = &run.options;
    if (!options->devices.empty()) {
        return;
    }
    for (int32_t i = run.first_device_index; i <= run.last_device_index; ++i) {
        VORL_DEBUG(1, "Adding to device tree [%s]\n", run.argv[i]);
        append_disk_device(options->devices, run.argv[i]);
    }
}

/// ENQUICKSTOP and its time value are checked and otherwise ignored on this system.
next_step read_enquickstop(command_line_t &run) {
    if (run.argn + 1 >= run.argc) {
        log_message(VORL_LOG_ERROR, "Missing time value for ENQUICKSTOP\n");
        run.result = e_error;
        return next_step::stop_reading;
    }
    const char *value = run.argv[++run.argn];
    if (read_milliseconds(value) == kBadMilliseconds) {
        log_message(VORL_LOG_ERROR, "Bad time value given for ENQUICKSTOP\"%s\"\n", value);
        run.result = e_error;
        return next_step::stop_reading;
    }
    VORL_DEBUG(1, "Detected ENQUICKSTOP for NON Solaris node - ignoring.");
    return next_step::read_on;
}

/// Handles a word in the command position.
next_step read_command_word(command_line_t &run) {
    const char *word = run.argv[run.argn];
    ++run.commands_seen;
    make_device_list(run);
    VORL_DEBUG(1, "table-lookup command (%s)\n", word);
    const int32_t row = table_lookup(command_table, word, "MHIOC");
    if (row >= 0) {
        run.apply_command(run, row);
        return next_step::read_on;
    }
    if (strcasecmp(word, "ENQUICKSTOP") == 0) {
        return read_enquickstop(run);
    }
    log_message(VORL_LOG_ERROR, "Bad command ignored: \"%s\"\n", word);
    if (run.result == e_ok || run.result == e_reserved) {
        run.result = e_error;
    }
    return next_step::read_on;
}

void pause_milliseconds(int64_t ms) {
    struct timespec remaining {
        static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)
    };
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

}  // namespace

void tidy_before_exit(run_t *options_tab) {
    close_report_file(options_tab->state.success_fp, options_tab->state.success_file, "success");
    close_report_file(options_tab->state.fail_fp, options_tab->state.fail_file, "fail");
    options_tab->state.reserved_changes.merge_locked(options_tab->settings.quiet);
    options_tab->state.reserved_changes.clear();
    options_tab->state.registered_changes.merge_locked(options_tab->settings.quiet);
    options_tab->state.registered_changes.clear();
    release_transports();
    fini_blacklist(options_tab->firmware_blacklist, options_tab->firmware_toxic);
    fini_disk_device_tree(options_tab);
    key_file_fini();
}

bool arguments_start_assertion(int argc, char **argv) {
    // Only letters that take no value may come before the -a: anything else is read by the
    // option table as before.
    constexpr std::string_view kWithoutValue = "acDikMNpqrvz";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.size() < 2 || arg[0] != '-') {
            return false;
        }
        for (const char letter : arg.substr(1)) {
            if (letter == 'a') {
                return true;
            }
            if (kWithoutValue.find(letter) == std::string_view::npos) {
                return false;
            }
        }
    }
    return false;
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

unique_file open_report_stream(const char *path) {
    // Created without following a link planted at the path, with the bits fopen would give.
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        return nullptr;
    }
    unique_file stream(fdopen(fd.get(), "w"));
    if (stream) {
        fd.release();
    }
    return stream;
}

outcome_t read_arguments(command_line_t &run) {
    while (run.argn < run.argc) {
        const char *arg = run.argv[run.argn];
        VORL_DEBUG(1, "main arg handling loop [argc %d argn %d]: %s\n", run.argc, run.argn, arg);
        next_step step = next_step::read_on;
        if (arg[0] == '-') {
            const outcome_t outcome = read_option_cluster(run);
            if (outcome.step != next_step::read_on) {
                return outcome;
            }
        } else if (run.first_device_index < 0) {
            run.first_device_index = run.argn;
            run.last_device_index = run.argn;
        } else {
            step = read_command_word(run);
        }
        if (step == next_step::stop_reading) {
            return {next_step::stop_reading, 0};
        }
        ++run.argn;
    }
    return {};
}

process_end_t run_program(int argc, char **argv) {
    auto run = std::make_unique<command_line_t>();
    run->argc = argc;
    run->argv = argv;
    set_default_option_values(&run->options);

    if (debug_switch_on(file_paths.debug_switch)) {
        set_log_debug_level(3);
        VORL_DEBUG(1, "[%s]: found - debug set to level 3.\n", file_paths.debug_switch);
    }
    if (!arguments_start_assertion(argc, argv)) {
        // The assertion never shows the tables: the watchdog's run every second skips the six
        // files.
        initialise_blacklist(run->options.firmware_blacklist, run->options.firmware_toxic,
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
            command_line_t *kept = run.release();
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
    tidy_before_exit(&run->options);
    VORL_DEBUG(1, "finished main - exit code set to [%d]\n", run->result);
    return {run->result, false};
}

}  // namespace vorl
