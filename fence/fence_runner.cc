// Running the reservation utility: the process seam of the agent.
#include "fence_runner.h"

#include <chrono>
#include <cstring>

#include "child_process.h"

namespace fence {

namespace {

// Starts a program, gathers its output until it ends or its time is up, and turns the way it ended
// into a run_result_t. A normal exit sets the status, whatever its value; the other endings leave
// it at -1 and put the reason into `failure`.
std::string errno_text(const char *what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

}  // namespace

run_result_t spawn_runner_t::run(const std::vector<std::string> &argv, int timeout_s) {
    run_result_t result;
    // argv[0] is used below as the program's path and in the messages, so it must exist.
    if (argv.empty()) {
        result.failure = "nothing to run";
        return result;
    }
    kvn3::spawn_options_t options;
    options.capture_output = true;
    // The utility's messages reach the fencer's log beside the agent's own.
    options.discard_errors = false;
    options.own_process_group = false;
    options.close_other_descriptors = false;
    kvn3::child_process child;
    kvn3::spawn_step_t failed_step = kvn3::spawn_step_t::spawn;
    const int rc = kvn3::start_child(argv[0], argv, options, &child, &failed_step);
    // start_child reports an error as a negative errno value, hence the -rc. A failed pipe is
    // named as such, and another failed step by the program's path, as in "/nonexistent/vorl: No
    // such file or directory".
    if (rc != 0) {
        result.failure =
            errno_text(failed_step == kvn3::spawn_step_t::pipe ? "pipe" : argv[0].c_str(), -rc);
        return result;
    }

    // One fixed point in time limits the whole run, however often output arrives.
    const auto deadline = kvn3::clock_type::now() + std::chrono::seconds(timeout_s);
    const kvn3::child_status_t status = child.wait_until(deadline, &result.output);
    switch (status.end) {
        case kvn3::child_end_t::exited:
            result.status = status.code;
            break;
        case kvn3::child_end_t::signalled:
            // The meaning of status.code depends on the ending: an exit status above, a signal
            // number here, an errno value for a failed wait.
            result.failure = argv[0] + " ended by signal " + std::to_string(status.code);
            break;
        case kvn3::child_end_t::timed_out:
            // Killed and waited for: a fencing run leaves no process behind.
            child.signal_kill();
            child.wait_until(kvn3::clock_type::time_point::max(), nullptr);
            result.failure =
                argv[0] + " ran longer than " + std::to_string(timeout_s) + " s and was killed";
            break;
        case kvn3::child_end_t::wait_failed:
            result.failure = errno_text("waitpid", status.code);
            break;
    }
    return result;
}

}  // namespace fence
