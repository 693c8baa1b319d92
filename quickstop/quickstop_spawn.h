// Starting, waiting for and stopping the watchdog's child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorl_fd.h"

namespace quickstop {

using clock_type = std::chrono::steady_clock;

/// Splits `line` into words at runs of white space, ignoring leading and trailing white space.
std::vector<std::string> split_command_line(std::string_view line);

/// Path of the program named by `word`: `word` itself when it holds a "/", otherwise the first
/// executable regular file named `word` in the directories of `search_path` (colon separated;
/// empty entries are skipped; null means the system default path); nullopt when none is found.
std::optional<std::string> find_in_path(const std::string &word, const char *search_path);

/// How a child run ended.
enum class child_end_t {
    exited,       ///< ended with an exit status (see `code`)
    signalled,    ///< ended through a signal (see `code`)
    timed_out,    ///< still running when the deadline passed
    wait_failed,  ///< the state of the child could not be learnt
};

/// Outcome of waiting for a child.
struct child_status_t {
    child_end_t end = child_end_t::wait_failed;
    int code = 0;  ///< exit status or signal number
    /// True for an exit with status 0, the only successful end.
    bool ok() const { return end == child_end_t::exited && code == 0; }
};

/// A running child process, started in a process group of its own; a child that is still
/// running when the object goes away is killed, and reaped when it can be.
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
    /// Sends SIGKILL to the child and its process group, without waiting.
    void signal_kill();
    /// Kills the child and its process group with SIGKILL, and reaps it if it dies within
    /// `grace`; otherwise it is reaped later by `reap_leftover_children`.
    void kill(std::chrono::milliseconds grace);

    static constexpr size_t output_limit = 1 << 20;

  private:
    friend std::optional<child_process> spawn_child(const std::string &,
                                                    const std::vector<std::string> &, bool, int *);
    bool reap(int flags, child_status_t *status);

    pid_t pid_ = -1;
    bool reaped_ = true;
    unique_fd pidfd_;
    unique_fd output_;
};

/// Starts the program at `path` with the arguments `argv`, the process's environment and
/// working directory, standard input and standard error on /dev/null, standard output into a
/// pipe when `capture_output` is set and on /dev/null otherwise, default signal handling, an
/// empty signal mask and no descriptors beyond the three. On failure returns nullopt and sets
/// `*error` to the error number.
std::optional<child_process> spawn_child(const std::string &path,
                                         const std::vector<std::string> &argv, bool capture_output,
                                         int *error);

/// Reaps, without waiting, children that were killed but had not yet ended.
void reap_leftover_children();

/// Number of killed children not yet reaped.
size_t leftover_children();

}  // namespace quickstop
