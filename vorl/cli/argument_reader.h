// Where the reading of the command line stands: the position, the device words, the run it fills
// in, and what a reading step asks for next.
#pragma once

#include <cstdint>

#include "cli/apply_command.h"
#include "cli/report_files.h"
#include "cli/run.h"
#include "vocabulary/exit_codes.h"

namespace vorl {

/// How reading goes on after an argument, or why it ended.
enum class next_step {
    read_on,              ///< next argument (at the end: all arguments read)
    stop_reading,         ///< reading ended early; the end of the run follows
    leave,                ///< the run ends at once with `exit_code`
    assert_reservations,  ///< -a: the assertion ends the run
    initialise_key_file,  ///< -I: the key initialisation ends the run
};

struct outcome_t {
    next_step step = next_step::read_on;
    int exit_code = 0;  ///< for next_step::leave
};

/// Where the reading of the arguments stands, and the run it fills in.
struct argument_reader_t {
    int argc = 0;
    char **argv = nullptr;
    /// The run's exit code so far, set by the command words.
    exit_t result = e_ok;
    /// The argument being read.
    int32_t argn = 1;
    /// The device words: arguments first_device_index to last_device_index; -1 before any.
    int32_t first_device_index = -1;
    int32_t last_device_index = -1;
    int32_t commands_seen = 0;
    /// -w: the pause after all commands; -1 for none.
    int64_t millisleep = -1;
    run_t options;
    /// What command words and -W/-X do; the program's own unless a test replaces them.
    exit_t (*apply_command)(run_t &options, int32_t row) = apply_command_word;
    unique_file (*open_report_file)(const char *path) = open_report_stream;
};

}  // namespace vorl
