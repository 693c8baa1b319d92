// The vorl command line.
#pragma once

#include "cli/run.h"
#include "vocabulary/process_end.h"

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

struct command_line_t;

/// Applies the command of `row` of the command table to every device of the list.
void apply_command_word(command_line_t &run, int32_t row);
/// Creates or empties a success or fail file without following a link at `path`; null with
/// errno set on failure.
unique_file open_report_stream(const char *path);

/// Working state of one run of the command line.
struct command_line_t {
    int argc = 0;
    char **argv = nullptr;
    exit_t result = e_ok;
    int32_t argn = 1;
    int32_t first_device_index = -1;
    int32_t last_device_index = -1;
    int32_t commands_seen = 0;
    int64_t millisleep = -1;
    run_t options;
    /// What command words and -W/-X do; the program's own unless a test replaces them.
    void (*apply_command)(command_line_t &run, int32_t row) = apply_command_word;
    unique_file (*open_report_file)(const char *path) = open_report_stream;
};

/// Reads the arguments from `run.argn` on, applying options and command words, until they end
/// or an option ends the run; the caller carries out the outcome. Never exits the process.
outcome_t read_arguments(command_line_t &run);

/// true when the debug switch at `path` is a regular file owned by root (a link is not
/// followed).
bool debug_switch_on(const char *path);
/// True when the arguments reach `-a` with only option letters that take no value before it:
/// the run is an assertion, which needs no firmware tables.
bool arguments_start_assertion(int argc, char **argv);

/// Runs vorl with the given arguments; returns how the process ends. Never ends the process
/// itself; a condition that ends the run at once is thrown as `fatal_error`.
process_end_t run_program(int argc, char **argv);
/// End-of-run clean-up: close the success and fail files, merge the reserved-drives changes,
/// free the lists, release the multipath library and the key text.
void tidy_before_exit(run_t *options_tab);

}  // namespace vorl
