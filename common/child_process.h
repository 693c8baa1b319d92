// Starting, waiting for and stopping child processes: no shell, a clean signal state, a time
// bound on every wait, and every child reaped. See kvn3_common.h for the error convention.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace kvn3 {

using clock_type = std::chrono::steady_clock;

/// How a child run ended.
enum class child_end_t {
    exited,       ///< ended with an exit status (see `code`)
    signalled,    ///< ended through a signal (see `code`)
    timed_out,    ///< still running when the deadline passed
    wait_failed,  ///< the state of the child could not be learnt (`code`: the error number)
};

/// Outcome of waiting for a child.
struct child_status_t {
    child_end_t end = child_end_t::wait_failed;
    int code = 0;  ///< exit status, signal number or error number
    /// True for an exit with status 0, the only successful end.
    bool ok() const { return end == child_end_t::exited && code == 0; }
};

/// Where a child's standard streams go and what else it gets.
struct spawn_options_t {
    /// Standard output into a pipe that `wait_until` reads; /dev/null otherwise.
    bool capture_output = false;
    /// Standard error on /dev/null; shared with the parent otherwise.
    bool discard_errors = true;
    /// The child leads a process group of its own, which a kill takes down with it.
    bool own_process_group = true;
    /// Descriptors beyond the three standard ones are closed in the child, even those without
    /// close-on-exec.
    bool close_other_descriptors = true;
    /// A descriptor the child gets as descriptor 3 (-1: none): a channel beside its output.
    int pass_fd = -1;
    /// Entries ("NAME=value") set in the child's environment, over the process's own.
    std::vector<std::string> environment;
};

/// The step of a start that failed.
enum class spawn_step_t { pipe, spawn };

class child_process;

/// Starts the program at `path` (no search path) with the arguments `argv`, the process's
/// environment and working directory, standard input on /dev/null, default signal handling and
/// an empty signal mask, as `options` say for the rest. Returns 0 with `*child` running, or
/// -errno (-EINVAL for an empty `argv`) with the step that failed in `*failed_step` when given.
int start_child(const std::string &path, const std::vector<std::string> &argv,
                const spawn_options_t &options, child_process *child,
                spawn_step_t *failed_step = nullptr);

/// A running child process; one that is still running when the object goes away is killed,
/// and reaped when it can be.
class child_process {
  public:
    child_process() = default;
    child_process(child_process &&o) noexcept;
    child_process &operator=(child_process &&o) = delete;
    child_process(const child_process &) = delete;
    child_process &operator=(const child_process &) = delete;
    ~child_process();

    pid_t pid() const { return pid_; }
    /// Waits until the child ends or `deadline` passes, appending what it writes to standard
    /// output (when captured) to `*output` up to `output_limit` bytes; the rest is read and
    /// dropped. A timed-out child keeps running: call again with a later deadline or `kill`.
    child_status_t wait_until(clock_type::time_point deadline, std::string *output);
    /// Sends SIGKILL to the child (and its process group when it leads one), without waiting.
    void signal_kill();
    /// Kills the child (and its process group) with SIGKILL, and reaps it if it dies within
    /// `grace`; otherwise it is reaped later by `reap_leftover_children`.
    void kill(std::chrono::milliseconds grace);

    static constexpr size_t output_limit = 1 << 20;

  private:
    friend int start_child(const std::string &, const std::vector<std::string> &,
                           const spawn_options_t &, child_process *, spawn_step_t *);
    bool reap(int flags, child_status_t *status);

    pid_t pid_ = -1;
    bool reaped_ = true;
    bool leads_group_ = false;
    unique_fd pidfd_;
    unique_fd output_;
};

/// Reaps, without waiting, children that were killed but had not yet ended.
void reap_leftover_children();

/// Number of killed children not yet reaped.
size_t leftover_children();

}  // namespace kvn3
