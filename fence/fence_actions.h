// The actions of the agent, on top of the reservation utility.
#pragma once

#include <cstdio>

#include "fence_options.h"
#include "fence_runner.h"

namespace fence {

/// Exit codes of the fence-agent interface.
enum exit_code_t : int { kExitSuccess = 0, kExitFailure = 1, kExitOff = 2 };

/// Where the agent writes: `out` for the answers (metadata, list, status), `err` for messages.
struct agent_io_t {
    FILE *out;
    FILE *err;
};

/// Checks the parameters the action needs (devices, key_map, a target node of the map, a
/// usable vorl_path for validate-all); writes one line per problem to `io.err`.
bool check_options(const fence_options_t &options, const agent_io_t &io);

/// Runs the action and returns the exit code: 0 success, 1 failure, 2 for status "off".
int run_action(const fence_options_t &options, runner_t &runner, const agent_io_t &io);

}  // namespace fence
