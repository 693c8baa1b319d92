// Reading the command line: an argument beginning with "-" is a cluster of option letters, the
// first other word (or the words after -d) names the devices, every later one is a command word.
#include "cli/arguments.h"

#include <strings.h>

#include <string_view>

#include "cli/command_words.h"
#include "cli/numbers.h"
#include "cli/option_letters.h"
#include "transport/device.h"
#include "vocabulary/log.h"

namespace vorl {

namespace {

/// The device words before the first command word make the device list, once.
void make_device_list(argument_reader_t &reader) {
    run_t *options = &reader.options;
    if (!options->devices.empty()) {
        return;
    }
    for (int32_t i = reader.first_device_index; i <= reader.last_device_index; ++i) {
        VORL_DEBUG(1, "Adding to device tree [%s]\n", reader.argv[i]);
        append_disk_device(options->devices, reader.argv[i]);
    }
}

/// ENQUICKSTOP and its time value are checked and otherwise ignored on this system.
next_step read_enquickstop(argument_reader_t &reader) {
    if (reader.argn + 1 >= reader.argc) {
        log_message(VORL_LOG_ERROR, "Missing time value for ENQUICKSTOP\n");
        reader.result = e_error;
        return next_step::stop_reading;
    }
    const char *value = reader.argv[++reader.argn];
    if (read_milliseconds(value) == kNotMilliseconds) {
        log_message(VORL_LOG_ERROR, "Bad time value given for ENQUICKSTOP\"%s\"\n", value);
        reader.result = e_error;
        return next_step::stop_reading;
    }
    VORL_DEBUG(1, "Detected ENQUICKSTOP for NON Solaris node - ignoring.");
    return next_step::read_on;
}

/// Handles a word in the command position.
next_step read_command_word(argument_reader_t &reader) {
    const char *word = reader.argv[reader.argn];
    ++reader.commands_seen;
    make_device_list(reader);
    VORL_DEBUG(1, "table-lookup command (%s)\n", word);
    const int32_t row = find_command_row(command_table, word, "MHIOC");
    if (row >= 0) {
        reader.result = reader.apply_command(reader.options, row);
        return next_step::read_on;
    }
    if (strcasecmp(word, "ENQUICKSTOP") == 0) {
        return read_enquickstop(reader);
    }
    log_message(VORL_LOG_ERROR, "Bad command ignored: \"%s\"\n", word);
    if (reader.result == e_ok || reader.result == e_reserved) {
        reader.result = e_error;
    }
    return next_step::read_on;
}

}  // namespace

outcome_t read_arguments(argument_reader_t &reader) {
    while (reader.argn < reader.argc) {
        const char *arg = reader.argv[reader.argn];
        VORL_DEBUG(1, "main arg handling loop [argc %d argn %d]: %s\n", reader.argc, reader.argn,
                   arg);
        next_step step = next_step::read_on;
        if (arg[0] == '-') {
            const outcome_t outcome = read_option_cluster(reader);
            if (outcome.step != next_step::read_on) {
                return outcome;
            }
        } else if (reader.first_device_index < 0) {
            reader.first_device_index = reader.argn;
            reader.last_device_index = reader.argn;
        } else {
            step = read_command_word(reader);
        }
        if (step == next_step::stop_reading) {
            return {next_step::stop_reading, 0};
        }
        ++reader.argn;
    }
    return {};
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

}  // namespace vorl
