// The actions of the agent, on top of the reservation utility and the cluster's configuration.
#pragma once

#include <cstdio>

#include "fence_disc_order.h"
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

/// What the agent reaches outside itself: programs (vorl and the cluster's tools) and the
/// identities of the discs.
struct agent_seams_t {
    runner_t &runner;
    disc_identity_reader_t &identities;
};

/// Checks the parameters the action needs (devices, a target node, a well-formed key_map when
/// given, a usable vorl_path for validate-all); writes one line per problem to `io.err`.
bool check_options(const fence_options_t &options, const agent_io_t &io);

/// Runs the action and returns the exit code: 0 success, 1 failure, 2 for status "off".
int run_action(const fence_options_t &options, const agent_seams_t &seams, const agent_io_t &io);

}  // namespace fence
