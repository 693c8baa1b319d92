// The counters a check run hands back beside its output: vorl -a writes one line,
// "reissued=N checked=M", to the descriptor that VORL_COUNTS_FD names (see vorl_run_counts.h).
// The watchdog passes the write end of a pipe of its own as descriptor 3 and reads the line once
// the check has ended; standard output and standard error of the check are not touched.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "unique_fd.h"

namespace quickstop {

/// The variable and the descriptor number the check program is given.
inline constexpr const char *run_counts_variable = "VORL_COUNTS_FD";
inline constexpr int run_counts_child_fd = 3;

/// What one check run reported.
struct run_counts_t {
    uint64_t reissued = 0;
    uint64_t checked = 0;
};

/// The counters of the line `text` ("reissued=N checked=M", a newline at its end or not);
/// nullopt when it is not that line. Words it does not know are left out.
std::optional<run_counts_t> parse_run_counts(std::string_view text);

/// The pipe the checks report through: created once, both ends close-on-exec and non-blocking.
class run_counts_channel {
  public:
    /// Creates the pipe when it does not exist yet; false when it cannot be created (the checks
    /// then run without it).
    bool open();
    /// The write end to pass to a check, or -1.
    int write_end() const { return write_.get(); }
    /// Reads what the last check wrote (at most a short line; the rest is drained and dropped)
    /// without waiting, and returns its counters; nullopt when it wrote nothing usable.
    std::optional<run_counts_t> take();

  private:
    unique_fd read_;
    unique_fd write_;
};

}  // namespace quickstop
