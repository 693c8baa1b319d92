// Counters of an assertion run for the watchdog that started it. The watchdog names a
// descriptor it passed down (a pipe or a file) in VORL_COUNTS_FD; at its end the run writes one
// short line there: "reissued=N checked=M\n", the commands reissued after an answer that was not
// good (busy, unit attention, a transport error of the moment) and the listed discs it checked.
// Standard output and standard error stay exactly as they are; the write never blocks and never
// changes the exit status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorl {

/// The environment variable that names the descriptor.
inline constexpr const char *kRunCountsVariable = "VORL_COUNTS_FD";

/// Counts one reissued command (any thread).
void count_reissue();

/// Records the number of discs the run checks (a disc in both lists counts once).
void count_discs_checked(size_t discs);

/// The counters' line as written.
std::string run_counts_line();

/// The descriptor that `value` names when it may take the line: a decimal number beyond the
/// three standard descriptors (those are the run's compared output), open for writing on a pipe
/// or a regular file; -1 otherwise.
int run_counts_fd(const char *value);

/// Writes the counters' line to the descriptor VORL_COUNTS_FD names, if any, in one write that
/// does not wait (the descriptor is made non-blocking); a line that does not fit is dropped.
void report_run_counts();

/// Sets the counters back to zero (tests).
void reset_run_counts();

}  // namespace vorl
