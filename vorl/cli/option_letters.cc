// The option letters of the command line and what each does.
#include "cli/option_letters.h"

#include <cstdio>
#include <cstdlib>

#include "cli/numbers.h"
#include "cli/usage.h"
#include "cli/version.h"
#include "host/firmware.h"
#include "host/nvme_host_identity.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/reservation_codes.h"
#include "vocabulary/table_row.h"

namespace vorl {

namespace {

// Ends the reading: read_option_cluster hands any step other than read_on straight to its caller,
// with this code.
outcome_t leave_with(int code) {
    return {next_step::leave, code};
}

/// The argument after the current one, or null (with the error line written) when there is none.
const char *take_value(argument_reader_t &reader, const char *missing_message) {
    if (reader.argn + 1 >= reader.argc) {
        log_message(VORL_LOG_ERROR, "%s", missing_message);
        return nullptr;
    }
    // Moves argn onto the value but leaves the cluster's cursor alone, so in "-Cq 5" the C takes 5
    // and q is read next. The value may itself begin with a dash.
    return reader.argv[++reader.argn];
}

/// Reads the count of -P or -R; `cursor` points after the letter and is moved past the digits.
bool read_count(argument_reader_t &reader, char letter, const char *&cursor, uint32_t *count) {
    // The count may follow the letter directly or open the next argument. Both "-P5v" and "-P 5v"
    // give 5 and leave the cursor on v, which is then read as an option letter.
    if (!(*cursor >= '0' && *cursor <= '9')) {
        if (reader.argn + 1 >= reader.argc ||
            !(reader.argv[reader.argn + 1][0] >= '0' && reader.argv[reader.argn + 1][0] <= '9')) {
            log_message(VORL_LOG_ERROR, "Missing sub-process count for -%c\n", letter);
            return false;
        }
        cursor = reader.argv[++reader.argn];
    }
    cursor = read_decimal_digits(cursor, count);
    // At least one digit has been read by now, so cursor - 1 still lies inside the text; for 12v
    // it prints 2v.
    VORL_DEBUG(1, "Option -%c=%d, option=%s\n", letter, static_cast<int>(*count), cursor - 1);
    return true;
}

/// The reservation type list and an empty line, after a -t error.
void show_reservation_types() {
    show_reservation_type_list();
    fputs("\n", stdout);
    fflush(stdout);
}

/// What one option letter does; `cursor` points after the letter (the counts of -P and -R may
/// follow it directly and are read past).
using option_handler_t = outcome_t (*)(argument_reader_t &reader, const char *&cursor);

/// c, i, M, N, r, z: accepted for compatibility, with nothing to do.
outcome_t accept_without_effect(argument_reader_t &, const char *&) {
    // The empty outcome means read on, which keeps the loop in read_option_cluster going.
    return {};
}

// The work is left to the caller, which gets the step at once; letters after this one in the
// cluster are not read.
outcome_t assert_reservations(argument_reader_t &, const char *&) {
    return {next_step::assert_reservations, 0};
}

outcome_t set_test_count(argument_reader_t &reader, const char *&) {
    const char *value = take_value(reader, "Missing count for -C\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    settings_t &settings = reader.options.settings;
    settings.test_count = static_cast<int32_t>(strtol(value, nullptr, 10));
    // strtol gives 0 for text without leading digits as well as for a plain 0, so both "abc" and
    // "0" are logged and become 1, and reading goes on. "5x" counts as 5.
    if (settings.test_count == 0) {
        log_message(VORL_LOG_ERROR, "Bad integer value for -C: %s - setting to default of %d\n",
                    value, 1);
        settings.test_count = 1;
    }
    return {};
}

/// -d: the words up to the next option are the devices.
outcome_t read_device_list(argument_reader_t &reader, const char *&) {
    // Starts as an empty range, with last one below first, and stays so when no word follows. With
    // -d at index 2 and devices at 3 and 4, first is 3, last is 4 and argn ends at 5, on the next
    // option or at argc. A second -d replaces the range.
    reader.first_device_index = reader.argn + 1;
    reader.last_device_index = reader.argn;
    for (++reader.argn; reader.argn < reader.argc && reader.argv[reader.argn][0] != '-';
         ++reader.argn) {
        reader.last_device_index = reader.argn;
    }
    return {};
}

outcome_t turn_on_debug(argument_reader_t &reader, const char *&) {
    reader.options.settings.debug = true;
    // The level changes during the reading, so the position of -D among the options decides which
    // of their debug lines it can affect.
    set_log_debug_level(1);
    return {};
}

/// -f: the drive file is named and otherwise ignored.
outcome_t name_drive_file(argument_reader_t &reader, const char *&) {
    const char *value = take_value(reader, "Missing file argument for -f\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    VORL_DEBUG(1, "Drive file set to '%s'\n", value);
    return {};
}

// Prints both tables as they stand in the run record and reads on, unlike -h and -V, which end the
// run.
outcome_t show_firmware_tables(argument_reader_t &reader, const char *&) {
    run_t *options = &reader.options;
    show_firmware_table(
        "Unsupported  firmware  for  PGR3 - triggers reservation  conflict panic  on "
        "multipath",
        "devices with quickstop, therefore blcaklist drives are reserved, but without "
        "quickstop:",
        options->firmware_blacklist);
    show_firmware_table(
        "Toxic firmware for PGR3  (cannot release PGR3 reserve - power cycle needed to "
        "clear),",
        "these drives will *not* be used for PGR3 reservations:", options->firmware_toxic);
    return {};
}

outcome_t show_help(argument_reader_t &, const char *&) {
    print_usage();
    return leave_with(e_ok);
}

// Like -a, stops the reading and leaves the work to the caller, so options meant to affect it must
// come earlier.
outcome_t initialise_key(argument_reader_t &, const char *&) {
    return {next_step::initialise_key_file, 0};
}

outcome_t show_key_only(argument_reader_t &reader, const char *&) {
    reader.options.settings.pgr3_status_key_only = true;
    return {};
}

outcome_t set_take_key(argument_reader_t &reader, const char *&) {
    const char *value = take_value(reader, "Missing key value for -K\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    // Parsed into a local first, so that a bad text leaves the configured take key untouched.
    pgr3_key_t key{};
    if (!key_from_text(value, &key)) {
        log_message(VORL_LOG_ERROR, "Bad reservation key for -K: %s\n", value);
        return leave_with(e_error);
    }
    reader.options.settings.pgr3_take_key = key;
    VORL_DEBUG(1, "Take pre-empts key [%s]\n", key_to_hex_text(key, true).c_str());
    return {};
}

/// -n: NVMe namespaces are recognised from the device, so the option changes nothing; only a
/// kernel without the NVMe driver refuses it.
outcome_t accept_nvme(argument_reader_t &, const char *&) {
    if (nvme_driver_present()) {
        return {};
    }
    fputs("NVMe support is not enabled\n", stderr);
    return leave_with(1);
}

outcome_t persist_through_power_loss(argument_reader_t &reader, const char *&) {
    reader.options.settings.APTPL = true;
    return {};
}

// The count goes straight into the settings, and the cursor is passed on by reference so that its
// digits are not taken for option letters.
outcome_t set_pgr3_retry(argument_reader_t &reader, const char *&cursor) {
    if (!read_count(reader, 'P', cursor, &reader.options.settings.pgr3_retry)) {
        return leave_with(e_error);
    }
    return {};
}

outcome_t be_quiet(argument_reader_t &reader, const char *&) {
    reader.options.settings.quiet = true;
    return {};
}

/// -R: accepted for compatibility; no SCSI-2 commands are issued.
outcome_t read_scsi2_retry(argument_reader_t &reader, const char *&cursor) {
    // The count is dropped, but it must still be read: otherwise the 3 of "-R3" would be reported
    // as an unknown option.
    uint32_t scsi2_retry = 0;
    if (!read_count(reader, 'R', cursor, &scsi2_retry)) {
        return leave_with(e_error);
    }
    return {};
}

/// -s: accepted for compatibility; no SCSI-2 commands are issued.
outcome_t read_scsi2_pause(argument_reader_t &reader, const char *&) {
    const char *value = take_value(reader, "Missing milliseconds value for -s\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    // The number is checked and not kept; a malformed one still ends the run with an error.
    if (read_milliseconds(value) == kNotMilliseconds) {
        log_message(VORL_LOG_ERROR, "Bad milliseconds value for -s: %s\n", value);
        return leave_with(e_error);
    }
    return {};
}

outcome_t set_reservation_type(argument_reader_t &reader, const char *&) {
    const char *value = take_value(reader, "Missing code value for -t; valid types are:\n\n");
    if (value == nullptr) {
        // The message just logged ends by announcing the valid types, so the list has to follow
        // it.
        show_reservation_types();
        return leave_with(e_error);
    }
    const int32_t row = reservation_type_row(value);
    if (row == -1) {
        printf("Invalid value (%s) for reservation type, valid types are:\n\n", value);
        show_reservation_types();
        return leave_with(e_error);
    }
    const settings_t &settings = reader.options.settings;
    // Stores the row and not a code, because one type has separate NVMe and SCSI codes that are
    // looked up by scheme. The settings reference above names the same object, so the debug line
    // already shows the new type.
    reader.options.settings.PR_code_type_index = row;
    VORL_DEBUG(1, "Reservation type set to [%s], NVMe code [%d], SCSI code [%d]\n",
               reservation_type_name(settings), reservation_type_code(settings, scheme_NVMe),
               reservation_type_code(settings, scheme_SCSI));
    return {};
}

// Repeats add up: "-vv" raises the level by two.
outcome_t add_verbosity(argument_reader_t &reader, const char *&) {
    ++reader.options.settings.verbose;
    return {};
}

// Gets the settings as read so far, so options placed after -V have no influence on it.
outcome_t show_version(argument_reader_t &reader, const char *&) {
    print_version(reader.options.settings);
    return leave_with(e_ok);
}

/// -w: the pause after all commands.
outcome_t set_final_pause(argument_reader_t &reader, const char *&) {
    const char *value = take_value(reader, "Missing milliseconds value for -w\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    const uint32_t ms = read_milliseconds(value);
    // The failure value is distinct from 0, so "-w 0" is accepted as a pause of zero.
    if (ms == kNotMilliseconds) {
        log_message(VORL_LOG_ERROR, "Bad milliseconds value for -w: %s\n", value);
        return leave_with(e_error);
    }
    reader.millisleep = ms;
    return {};
}

// The stream and its name are handed over together so that they stay in step, and the opening goes
// through the reader's own open_report_file.
outcome_t open_success_file(argument_reader_t &reader, const char *&) {
    const char *value = take_value(reader, "Missing file argument for -W\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    run_state_t &state = reader.options.state;
    replace_report_file(reader.open_report_file, state.success_fp, state.success_file, value,
                        "Success", "success");
    return {};
}

// The counterpart of -W for failures, with its own stream and name; the two options can be given
// together.
outcome_t open_fail_file(argument_reader_t &reader, const char *&) {
    const char *value = take_value(reader, "Missing file argument for -X\n");
    if (value == nullptr) {
        return leave_with(e_error);
    }
    run_state_t &state = reader.options.state;
    replace_report_file(reader.open_report_file, state.fail_fp, state.fail_file, value, "Fail",
                        "fail");
    return {};
}

// Ties a letter to its handler; the handlers share one signature so that they fit in one table.
struct option_letter_t {
    char letter;
    option_handler_t handler;
};

// Case matters: c and C are different options. A letter has one row here, and a new option needs a
// row and a handler that returns an empty outcome to read on.
constexpr option_letter_t kOptionLetters[] = {
    {'a', assert_reservations},   {'c', accept_without_effect},
    {'C', set_test_count},        {'d', read_device_list},
    {'D', turn_on_debug},         {'f', name_drive_file},
    {'F', show_firmware_tables},  {'h', show_help},
    {'i', accept_without_effect}, {'I', initialise_key},
    {'k', show_key_only},         {'K', set_take_key},
    {'M', accept_without_effect}, {'n', accept_nvme},
    {'N', accept_without_effect}, {'p', persist_through_power_loss},
    {'P', set_pgr3_retry},        {'q', be_quiet},
    {'r', accept_without_effect}, {'R', read_scsi2_retry},
    {'s', read_scsi2_pause},      {'t', set_reservation_type},
    {'v', add_verbosity},         {'V', show_version},
    {'w', set_final_pause},       {'W', open_success_file},
    {'X', open_fail_file},        {'z', accept_without_effect},
};

// Null for a letter without a row, which the caller must test before calling.
option_handler_t handler_of_letter(char letter) {
    const option_letter_t *row = find_row(kOptionLetters, &option_letter_t::letter, letter);
    return row != nullptr ? row->handler : nullptr;
}

}  // namespace

/// Handles the option letters of one argument beginning with "-", left to right, until one
/// ends the reading.
outcome_t read_option_cluster(argument_reader_t &reader) {
    // Skips the dash. A lone "-" therefore has no letters, and the reading simply goes on.
    const char *cursor = reader.argv[reader.argn] + 1;
    while (*cursor != '\0') {
        const char *letter_position = cursor;
        // The cursor passes the letter before the handler runs, because the handlers of -P and -R
        // look for their digits there.
        const char letter = *cursor++;
        const option_handler_t handler = handler_of_letter(letter);
        if (handler == nullptr) {
            log_message(VORL_LOG_ERROR, "Unknown option '%c'\n", letter);
            VORL_DEBUG(1, "unknown option %s\n", letter_position);
            return leave_with(e_error);
        }
        // The handler may move the cursor: for "-vP3q", v raises the verbosity, P reads 3 and
        // leaves the cursor on q, and q sets quiet. In "-hv" the help ends the reading and v is
        // never reached.
        const outcome_t outcome = handler(reader, cursor);
        if (outcome.step != next_step::read_on) {
            return outcome;
        }
    }
    return {};
}

}  // namespace vorl
