// The vorl command line: options, device words and command words, read once from left to right.
#include "vorl.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vorl_assert_reservations.h"
#include "vorl_firmware.h"
#include "vorl_help.h"
#include "vorl_ioctl.h"
#include "vorl_key_text.h"
#include "vorl_linux_multipath.h"
#include "vorl_paths.h"
#include "vorl_pgr3_key_file.h"
#include "vorl_reservation_codes.h"
#include "vorl_reserved_drives.h"
#include "vorl_utils.h"
#include "vorl_version.h"

namespace {

// The value vorl_read_milliseconds gives for text it cannot use. It is also the largest uint32_t,
// so a caller cannot tell that exact length from bad text and refuses it.
constexpr uint32_t kBadMilliseconds = 4294967295u;
const char kStars65[] = "*****************************************************************";

// The code given here becomes the exit code even when earlier commands left another one in
// run.result, because vorl_main returns it directly.
outcome_t leave_with(int code) {
    return {next_step::leave, code};
}

/// The argument after the current one, or null (with the error line written) when there is none.
const char *take_value(vorl_run_t &run, const char *missing_message) {
    // The value is the next whole argument, never the rest of the current one: in "-Cq 5" the
    // count is 5 and q is still handled as an option. Several such letters in one cluster take
    // successive arguments. A value that begins with "-" is accepted as it stands.
    if (run.argn + 1 >= run.argc) {
        vorl_log(VORL_LOG_ERROR, "%s", missing_message);
        return nullptr;
    }
    // Advancing argn marks the value as used; otherwise the main loop would read it again as a
    // device or command word.
    return run.argv[++run.argn];
}

/// Reads the count of -P or -R; `cursor` points after the letter and is moved past the digits.
bool read_count(vorl_run_t &run, char letter, const char *&cursor, uint32_t *count) {
    // The digits may follow the letter ("-P5") or open the next argument ("-P 5"). Without a digit
    // in either place the count is missing, and argn and cursor stay unchanged.
    if (!(*cursor >= '0' && *cursor <= '9')) {
        if (run.argn + 1 >= run.argc ||
            !(run.argv[run.argn + 1][0] >= '0' && run.argv[run.argn + 1][0] <= '9')) {
            vorl_log(VORL_LOG_ERROR, "Missing sub-process count for -%c\n", letter);
            return false;
        }
        // The cursor belongs to the caller, so in the second form the cluster continues inside the
        // new argument: after "-P 5v" the v is handled as an option letter.
        cursor = run.argv[++run.argn];
    }
    cursor = vorl_rdn(cursor, count);
    VORL_DEBUG(1, "Option -%c=%d, option=%s\n", letter, static_cast<int>(*count), cursor - 1);
    return true;
}

/// Closes a success or fail file, reporting a write or close that failed.
void close_report_file(unique_file &stream, const char *path, const char *kind_lower) {
    // An empty stream means the file was never opened, failed to open or is closed already, so
    // this can be called for either report file at the end of every run.
    if (!stream) {
        return;
    }
    const bool write_failed = std::ferror(stream.get()) != 0;
    // Saved before fclose, which may change errno. The message uses the error of the close when
    // that failed, and this saved one when only an earlier write did.
    const int saved_errno = errno;
    // The stream gives up ownership first, so that its destructor does not close the same file
    // again. Closing also writes out buffered lines, which is why a full disc may show up only
    // here.
    const bool close_failed = std::fclose(stream.release()) != 0;
    if (write_failed || close_failed) {
        vorl_log(VORL_LOG_ERROR, "Write failed on %s file %s: %s\n", kind_lower, path,
                 strerror(close_failed ? errno : saved_errno));
    }
}

/// Opens a success or fail file for writing, replacing an earlier one.
void open_report_file(vorl_run_t &run, unique_file &stream, const char *&path, const char *value,
                      const char *kind_title, const char *kind_lower) {
    // Must come before path is replaced: with "-W a -W b" an error in closing the first file has
    // to name a, not b.
    close_report_file(stream, path, kind_lower);
    path = value;
    stream = run.open_report_file(value);
    if (stream) {
        VORL_DEBUG(1, "%s file opened and set to '%s'\n", kind_title, value);
    } else {
        // A failed open is reported but does not end the run. The stream stays empty, which
        // close_report_file accepts later.
        vorl_log(VORL_LOG_ERROR, "Open failed on %s file %s: %s\n", kind_lower, value,
                 strerror(errno));
    }
}

/// The reservation type list and an empty line, after a -t error.
void show_reservation_types() {
    vorl_pgr3_show_available_reservation_types();
    fputs("\n", stdout);
    fflush(stdout);
}

/// Initialises the host key, clears the reserved-drives files and ends the run.
int initialise_key_file(options_t *options) {
    VORL_DEBUG(1, "Initialising key file and removing reservation drives file.\n");
    const pgr3_key_t *key = nullptr;
    const char *key_text = nullptr;
    // Called for its effect on the host key; the two pointers it fills are not used here.
    vorl_pgr3_get_host_key(options->settings, &key, &key_text);
    // The results of both unlink calls are not looked at, so a file that is already absent does
    // not count as a failure.
    unlink(vorl_paths.reserved_drives);
    unlink(vorl_paths.reserved_drives_lock);
    return e_ok;
}

/// Handles the option letters of one argument beginning with "-".
outcome_t read_option_cluster(vorl_run_t &run) {
    options_t *options = &run.options;
    const char *cursor = run.argv[run.argn] + 1;
    while (*cursor != '\0') {
        const char *letter_position = cursor;
        const char letter = *cursor++;
        switch (letter) {
            case 'a':
                // Settings given before this letter are in force for the assertion; those after it
                // are never read.
                return {next_step::assert_reservations, 0};
            case 'c':
                break;
            case 'C': {
                const char *value = take_value(run, "Missing count for -C\n");
                if (value == nullptr) {
                    return leave_with(e_error);
                }
                // strtol stops at the first character that is not a digit, so "3x" gives 3. Text
                // without a leading number gives 0, which is treated like a literal 0 and replaced
                // by 1 below.
                options->settings.test_count = static_cast<int32_t>(strtol(value, nullptr, 10));
                if (options->settings.test_count == 0) {
                    vorl_log(VORL_LOG_ERROR,
                             "Bad integer value for -C: %s - setting to default of %d\n", value, 1);
                    options->settings.test_count = 1;
                }
                break;
            }
            case 'd':
                run.first_device_index = run.argn + 1;
                run.last_device_index = run.argn;
                for (++run.argn; run.argn < run.argc && run.argv[run.argn][0] != '-'; ++run.argn) {
                    run.last_device_index = run.argn;
                }
                break;
            case 'D':
                options->settings.debug = B_TRUE;
                vorl_set_debug_level(1);
                break;
            case 'f': {
                const char *value = take_value(run, "Missing file argument for -f\n");
                if (value == nullptr) {
                    return leave_with(e_error);
                }
                VORL_DEBUG(1, "Drive file set to '%s'\n", value);
                break;
            }
            case 'F':
                // Both lists are filled already, because vorl_main loads them before it reads any
                // argument. Reading goes on after the tables are shown.
                vorl_show_firmware_blacklist_table(
                    "Unsupported  firmware  for  PGR3 - triggers reservation  conflict panic  on "
                    "multipath",
                    "devices with quickstop, therefore blcaklist drives are reserved, but without "
                    "quickstop:",
                    options->firmware_blacklist_head);
                vorl_show_firmware_blacklist_table(
                    "Toxic firmware for PGR3  (cannot release PGR3 reserve - power cycle needed to "
                    "clear),",
                    "these drives will *not* be used for PGR3 reservations:",
                    options->firmware_toxic_head);
                break;
            case 'h':
                vorl_usage();
                return leave_with(e_ok);
            case 'i':
                break;
            case 'I':
                return {next_step::initialise_key_file, 0};
            case 'k':
                options->settings.pgr3_status_key_only = B_TRUE;
                break;
            case 'K': {
                const char *value = take_value(run, "Missing key value for -K\n");
                if (value == nullptr) {
                    return leave_with(e_error);
                }
                pgr3_key_t key{};
                // Parsed into a local key first, so the setting changes only when the whole text
                // was accepted. A bad key ends the run before any later command could act without
                // the intended one.
                if (vorl_pgr3_key_from_text(value, &key) != B_TRUE) {
                    vorl_log(VORL_LOG_ERROR, "Bad reservation key for -K: %s\n", value);
                    return leave_with(e_error);
                }
                options->settings.pgr3_take_key = key;
                VORL_DEBUG(1, "Take pre-empts key [%s]\n",
                           vorl_pgr3_key_to_hex_str(key, B_TRUE).c_str());
                break;
            }
            case 'M':
                break;
            case 'n':
                fputs("NVMe support is not enabled\n", stderr);
                return leave_with(1);
            case 'N':
                break;
            case 'p':
                options->settings.APTPL = B_TRUE;
                break;
            case 'P':
                if (!read_count(run, letter, cursor, &options->settings.pgr3_retry)) {
                    return leave_with(e_error);
                }
                break;
            case 'q':
                options->settings.quiet = B_TRUE;
                break;
            case 'r':
                break;
            case 'R': {
                uint32_t scsi2_retry = 0;  // accepted for compatibility; no SCSI-2 commands
                if (!read_count(run, letter, cursor, &scsi2_retry)) {
                    return leave_with(e_error);
                }
                break;
            }
            case 's': {
                // Although the number has no effect, it must still be taken and checked: left in
                // place, it would be read as a device or command word.
                const char *value = take_value(run, "Missing milliseconds value for -s\n");
                if (value == nullptr) {
                    return leave_with(e_error);
                }
                // Accepted for compatibility; no SCSI-2 commands are issued.
                if (vorl_read_milliseconds(value) == kBadMilliseconds) {
                    vorl_log(VORL_LOG_ERROR, "Bad milliseconds value for -s: %s\n", value);
                    return leave_with(e_error);
                }
                break;
            }
            case 't': {
                const char *value =
                    take_value(run, "Missing code value for -t; valid types are:\n\n");
                if (value == nullptr) {
                    show_reservation_types();
                    return leave_with(e_error);
                }
                const int32_t row = vorl_pgr3_set_reservation_type_row_index(value);
                // Row 0 is a valid row, so only -1 means that the text matched no type.
                if (row == -1) {
                    printf("Invalid value (%s) for reservation type, valid types are:\n\n", value);
                    show_reservation_types();
                    return leave_with(e_error);
                }
                // What is kept is the row of the type table, not a protocol code. The NVMe and
                // SCSI codes for the same type are looked up from this row by scheme.
                options->settings.PR_code_type_index = row;
                VORL_DEBUG(1, "Reservation type set to [%s], NVMe code [%d], SCSI code [%d]\n",
                           vorl_pgr3_get_reservation_row_name(options->settings),
                           vorl_pgr3_get_reservation_type(options->settings, scheme_NVMe),
                           vorl_pgr3_get_reservation_type(options->settings, scheme_SCSI));
                break;
            }
            case 'v':
                ++options->settings.verbose;
                break;
            case 'V':
                vorl_show_version(options);
                return leave_with(e_ok);
            case 'w': {
                const char *value = take_value(run, "Missing milliseconds value for -w\n");
                if (value == nullptr) {
                    return leave_with(e_error);
                }
                const uint32_t ms = vorl_read_milliseconds(value);
                if (ms == kBadMilliseconds) {
                    vorl_log(VORL_LOG_ERROR, "Bad milliseconds value for -w: %s\n", value);
                    return leave_with(e_error);
                }
                // Only stored here: the pause happens once, in vorl_main, after all arguments are
                // read. A second -w replaces the first instead of adding to it.
                run.millisleep = ms;
                break;
            }
            case 'W': {
                const char *value = take_value(run, "Missing file argument for -W\n");
                if (value == nullptr) {
                    return leave_with(e_error);
                }
                open_report_file(run, options->state.success_fp, options->state.success_file, value,
                                 "Success", "success");
                break;
            }
            case 'X': {
                const char *value = take_value(run, "Missing file argument for -X\n");
                if (value == nullptr) {
                    return leave_with(e_error);
                }
                open_report_file(run, options->state.fail_fp, options->state.fail_file, value,
                                 "Fail", "fail");
                break;
            }
            case 'z':
                break;
            default:
                // An unknown letter ends the run, but the letters and commands before it have
                // already taken effect.
                vorl_log(VORL_LOG_ERROR, "Unknown option '%c'\n", letter);
                VORL_DEBUG(1, "unknown option %s\n", letter_position);
                return leave_with(e_error);
        }
    }
    return {};
}

}  // namespace

// Runs one row of command_table on every listed device and leaves the outcome in run.result,
// replacing that of the command before. The row is used as an index unchecked, so it must come
// from a successful look-up. The device and command reach vorl_call_ioctl through options, which
// is why current_device is set anew on each pass.
void vorl_apply_command(vorl_run_t &run, int32_t row) {
    options_t *options = &run.options;
    const st_command_t *command = &command_table[row];
    exit_t this_result = e_ok;
    options->command = command;
    run.result = command->value == MHIOCSCSI_BLK4K ? e_ok : e_max;

    // For a release, every listed device is marked as released and the list is processed before
    // the first ioctl is issued.
    if (command->value == MHIOCPGR3_RELEASE) {
        for (disk_device_t &device : options->disk_devices_head) {
            VORL_DEBUG(1, "Pre-releasing drive [%s] from on disk list of reserved drives\n",
                       device.path.c_str());
            options->current_device = &device;
            vorl_update_reserved_drives_list(options->state.resdrv_table, device.path.c_str(),
                                             op_released);
        }
        vorl_process_reserved_drives(options->state.resdrv_table, options->settings.quiet);
    }

    bool ran_on_any = false;
    uint32_t highest = 0;
    for (disk_device_t &device : options->disk_devices_head) {
        options->current_device = &device;
        device.is_linux_MP_device = vorl_pgr3_is_multipath_device(device.path.c_str());
        VORL_DEBUG(1, "%s\n", kStars65);
        VORL_DEBUG(1, "Processing drive '%s'\n", device.path.c_str());
        VORL_DEBUG(1, "%s\n", kStars65);
        // The device records outlive a single command, so a failure flagged during one command
        // makes the following ones pass over that device, while the other devices carry on.
        if (device.last_ioctl_failed == B_TRUE) {
            vorl_log(VORL_LOG_INFO, "Skipping %s on %s because previous operation failed\n",
                     command->name, device.path.c_str());
            continue;
        }
        VORL_DEBUG(1, "calling vorl_call_ioctl()\n");
        this_result = vorl_call_ioctl(options);
        VORL_DEBUG(1, "result after vorl_call_ioctl = %d\n", this_result);
        ran_on_any = true;
        // One device that passes the test is enough: the status is set to e_ok here and a later
        // device that fails does not take it back.
        if (command->value == MHIOCPGR3_TEST && this_result == e_ok) {
            options->state.pgr3_supported = e_ok;
        }
        if (static_cast<uint32_t>(this_result) > highest) {
            highest = static_cast<uint32_t>(this_result);
        }
    }

    // Three ways to sum up several devices. If they return 0, 3 and 2 in that order,
    // MHIOCSCSI_BLK4K reports the highest, 3, while an ordinary command reports the last, 2.
    // MHIOCPGR3_TEST reports the support status instead of an ioctl result.
    if (command->value == MHIOCSCSI_BLK4K) {
        run.result = static_cast<exit_t>(highest);
    } else if (command->value == MHIOCPGR3_TEST) {
        VORL_DEBUG(1, "MHIOCPGR3 setting result to supported status %d\n",
                   options->state.pgr3_supported);
        run.result = options->state.pgr3_supported;
    } else {
        // When no device was listed or all were skipped, this_result still holds its initial e_ok;
        // e_max keeps that from passing for success.
        run.result = ran_on_any ? this_result : e_max;
    }
}

namespace {

/// Handles a word in the command position.
next_step read_command_word(vorl_run_t &run) {
    options_t *options = &run.options;
    const char *word = run.argv[run.argn];
    ++run.commands_seen;
    // The device records are built at the first command word and then reused, which carries each
    // device's state from one command to the next. Once the list has entries, a later -d no longer
    // changes it.
    if (options->disk_devices_head.empty()) {
        // Both ends are included: a single device word gives first equal to last and one pass. A
        // -d without devices leaves last one below first, so nothing is added.
        for (int32_t i = run.first_device_index; i <= run.last_device_index; ++i) {
            VORL_DEBUG(1, "Adding to device tree [%s]\n", run.argv[i]);
            vorl_append_to_disk_device_tree(options->disk_devices_head, run.argv[i]);
        }
    }
    VORL_DEBUG(1, "table-lookup command (%s)\n", word);
    const int32_t row = vorl_table_lookup(command_table, word, "MHIOC");
    if (row >= 0) {
        // Called through the pointer held in run, so the caller that fills run decides what
        // carries out the command.
        run.apply_command(run, row);
        return next_step::read_on;
    }
    // Tried only after the table has no match. The command does nothing here, but its time value
    // must be present, valid and consumed, or the value would be taken for the next command.
    if (strcasecmp(word, "ENQUICKSTOP") == 0) {
        if (run.argn + 1 >= run.argc) {
            vorl_log(VORL_LOG_ERROR, "Missing time value for ENQUICKSTOP\n");
            run.result = e_error;
            // Unlike leave, stop_reading only ends the reading: vorl_main still pauses if asked,
            // tidies up and returns run.result.
            return next_step::stop_reading;
        }
        const char *value = run.argv[++run.argn];
        if (vorl_read_milliseconds(value) == kBadMilliseconds) {
            vorl_log(VORL_LOG_ERROR, "Bad time value given for ENQUICKSTOP\"%s\"\n", value);
            run.result = e_error;
            return next_step::stop_reading;
        }
        VORL_DEBUG(1, "Detected ENQUICKSTOP for NON Solaris node - ignoring.");
        return next_step::read_on;
    }
    vorl_log(VORL_LOG_ERROR, "Bad command ignored: \"%s\"\n", word);
    // Only a result that is not a failure gives way to e_error, so the more telling code of an
    // earlier failed command survives an unknown word. A valid command after it sets the result
    // afresh.
    if (run.result == e_ok || run.result == e_reserved) {
        run.result = e_error;
    }
    return next_step::read_on;
}

// Splits the time into whole seconds and nanoseconds, as nanosleep needs fewer than 1000000000 of
// the latter: 2500 ms becomes 2 s and 500000000 ns.
void pause_milliseconds(int64_t ms) {
    struct timespec remaining {
        static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)
    };
    // When a signal interrupts the sleep, nanosleep stores the time still left in its second
    // argument, so the next pass sleeps just that remainder. Any other error ends the pause.
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

}  // namespace

// The order matters for the reserved drives: their changes are processed while the list still
// exists, and only then is it freed.
void vorl_tidy_before_exit(options_t *options_tab) {
    close_report_file(options_tab->state.success_fp, options_tab->state.success_file, "success");
    close_report_file(options_tab->state.fail_fp, options_tab->state.fail_file, "fail");
    vorl_process_reserved_drives(options_tab->state.resdrv_table, options_tab->settings.quiet);
    vorl_free_reserved_drives_list(options_tab->state.resdrv_table);
    vorl_linux_fini();
    vorl_fini_blacklist(options_tab->firmware_blacklist_head, options_tab->firmware_toxic_head);
    vorl_fini_disk_device_tree(options_tab);
    vorl_key_file_fini();
}

boolean_t vorl_debug_switch_on(const char *path) {
    // Only root may switch every run of the node to debug output: a file that anyone else owns,
    // or a link (not followed), is ignored.
    struct stat st {};
    if (lstat(path, &st) != 0) {
        return B_FALSE;
    }
    // lstat describes a link itself and not its target, so a link fails the S_ISREG test even when
    // it points to a regular file of root.
    return S_ISREG(st.st_mode) && st.st_uid == 0 ? B_TRUE : B_FALSE;
}

unique_file vorl_open_report_file(const char *path) {
    // Created without following a link planted at the path, with the bits fopen would give.
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    // The null result leaves the reason in errno, from which open_report_file builds its message.
    if (!fd) {
        return nullptr;
    }
    unique_file stream(fdopen(fd.get(), "w"));
    if (stream) {
        // From here the stream owns the descriptor and closes it; without the release it would be
        // closed twice. If fdopen failed, fd keeps it and closes it on return.
        fd.release();
    }
    return stream;
}

// Sorts each argument by position: one that begins with "-" is an option cluster, the first other
// word is the device unless -d has named some, and each later word is a command run at once. In
// "d1 c1 -q c2" both commands use d1, but -q applies only to c2.
outcome_t vorl_read_arguments(vorl_run_t &run) {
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
        // take_value and read_count leave argn on the last argument they used, so this one step
        // moves on to the first unread one.
        ++run.argn;
    }
    return {};
}

// Sets the defaults, then the debug level and the firmware lists, and only then reads the
// arguments, because commands already run during the reading and need all of these. What follows
// is the pause, the clean-up and the exit code.
int vorl_main(int argc, char **argv) {
    vorl_run_t run;
    run.argc = argc;
    run.argv = argv;
    vorl_set_default_option_values(&run.options);

    // Looked at before the arguments, so that the loading of the firmware lists and the reading
    // itself are covered by the debug output.
    if (vorl_debug_switch_on(vorl_paths.debug_switch)) {
        vorl_set_debug_level(3);
        VORL_DEBUG(1, "[%s]: found - debug set to level 3.\n", vorl_paths.debug_switch);
    }
    vorl_initialise_blacklist(run.options.firmware_blacklist_head, run.options.firmware_toxic_head,
                              run.options.settings.quiet);

    const outcome_t outcome = vorl_read_arguments(run);
    switch (outcome.step) {
        case next_step::leave:
            return outcome.exit_code;
        case next_step::assert_reservations:
            vorl_assert_reservations(&run.options);
        case next_step::initialise_key_file:
            return initialise_key_file(&run.options);
        case next_step::read_on:
        case next_step::stop_reading:
            break;
    }
    // A lone word is always taken as the device, so a command given without one ends up here: its
    // index is both first and last, and no command was counted.
    if (run.commands_seen == 0 && run.first_device_index > 0 &&
        run.first_device_index == run.last_device_index) {
        VORL_DEBUG(1, "Command for no device found: '%s'\n", run.argv[run.first_device_index]);
    }
    // The pause comes after the last command and before the clean-up, so the success and fail
    // files stay open while it lasts.
    if (run.millisleep > 0) {
        if (run.options.settings.quiet != B_TRUE) {
            vorl_log(VORL_LOG_INFO, "Sleeping for %ld ms\n", static_cast<long>(run.millisleep));
        }
        pause_milliseconds(run.millisleep);
    }
    vorl_tidy_before_exit(&run.options);
    VORL_DEBUG(1, "finished main - exit code set to [%d]\n", run.result);
    return run.result;
}
