// Conditions that end a run of vorl at once, and the one table of their exit codes.
//
// The library never ends the process. Where it meets a condition after which the run cannot go
// on (memory for a record, the host key file, the reserved-drives lock), it logs the condition's
// message and throws `fatal_error`; only the program's main catches it and returns the exit code
// that `exit_code_for` gives. The unwinding closes what is open, as the process exit would, and
// the end-of-run tidy-up is skipped, as before.
#pragma once

#include <exception>

#include "vocabulary/exit_codes.h"

namespace vorl {

/// What ended the run.
enum class fatal_cause {
    device_record_memory,  ///< no memory for a device record or its path
    firmware_row_memory,   ///< no memory for a firmware table row
    list_node_memory,      ///< no memory for a reserved-drives list entry
    host_key_file,         ///< the host key file cannot be read or written
    multipath_conf,        ///< the multipath configuration cannot be brought in line
    reserved_drives_lock,  ///< the reserved-drives lock cannot be had
    reserved_drives_file,  ///< the reserved-drives file cannot be read or written in full
};

/// Thrown, after the condition's message was logged, where a run must end at once.
class fatal_error : public std::exception {
  public:
    explicit fatal_error(fatal_cause failure) noexcept : failure_(failure) {}
    fatal_cause failure() const noexcept { return failure_; }
    const char *what() const noexcept override;

  private:
    fatal_cause failure_;
};

/// The exit status a failure ends the run with.
exit_t exit_code_for(fatal_cause failure);

}  // namespace vorl
