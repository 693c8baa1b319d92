// Starting the watchdog's child processes: its command lines, and how each is started.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"

namespace quickstop {

using kvn3::clock_type;

/// Splits `line` into words at runs of white space, ignoring leading and trailing white space.
std::vector<std::string> split_command_line(std::string_view line);

/// Path of the program named by `word`: `word` itself when it holds a "/", otherwise the first
/// executable regular file named `word` in the directories of `search_path` (colon separated;
/// empty entries are skipped; null means the system default path); nullopt when none is found.
std::optional<std::string> find_in_path(const std::string &word, const char *search_path);

using kvn3::child_end_t;
using kvn3::child_process;
using kvn3::child_status_t;
using kvn3::leftover_children;
using kvn3::reap_leftover_children;

/// Starts the program at `path` with the arguments `argv`, the process's environment (with the
/// entries of `environment` set over it) and working directory, standard input and standard
/// error on /dev/null, standard output into a pipe when `capture_output` is set and on /dev/null
/// otherwise, default signal handling, an empty signal mask and no descriptors beyond the three,
/// but `pass_fd` as descriptor 3 when given. On failure returns nullopt and sets `*error` to the
/// error number.
std::optional<child_process> spawn_child(const std::string &path,
                                         const std::vector<std::string> &argv, bool capture_output,
                                         int *error, int pass_fd = -1,
                                         const std::vector<std::string> &environment = {});

/// As spawn_child, made on a thread of its own and waited for until `deadline`: a start waits
/// until the child has read its program, which a stalled file system can hold for ever. When the
/// start does not end in time, returns nullopt with `*error` ETIMEDOUT (a child that starts
/// later is killed and reaped by that thread); EAGAIN when no thread could be started.
std::optional<child_process> spawn_child_within(clock_type::time_point deadline,
                                                const std::string &path,
                                                const std::vector<std::string> &argv,
                                                bool capture_output, int *error, int pass_fd = -1,
                                                const std::vector<std::string> &environment = {});

/// Test seam: called on the starting thread of spawn_child_within before each start (null:
/// nothing), to hold a start back as a stalled file system would.
void set_start_delay_for_tests(void (*delay)());

}  // namespace quickstop
