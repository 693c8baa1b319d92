// Running the reservation utility: the process seam of the agent.
#pragma once

#include <string>
#include <vector>

namespace fence {

/// How one run of a program ended and what it wrote to standard output.
struct run_result_t {
    /// Exit status, or -1 when the program could not be started, was killed by a signal or
    /// ran past its time.
    int status = -1;
    std::string output;
    /// Why the status is -1 (empty otherwise).
    std::string failure;
};

/// Runs a program with arguments and collects its output.
class runner_t {
  public:
    virtual ~runner_t() = default;
    /// Runs `argv[0]` with `argv` (no shell, no search path); a run still going after
    /// `timeout_s` seconds is killed and counted as failed.
    virtual run_result_t run(const std::vector<std::string> &argv, int timeout_s) = 0;
};

/// The real runner: posix_spawn with standard input from /dev/null, standard error shared with
/// the agent, a default signal mask and dispositions; the output kept up to 1 MiB.
class spawn_runner_t final : public runner_t {
  public:
    run_result_t run(const std::vector<std::string> &argv, int timeout_s) override;
};

}  // namespace fence
