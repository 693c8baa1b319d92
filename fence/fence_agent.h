// The agent's run: reads its parameters, runs the action, answers with an exit code.
#pragma once

#include <cstdio>

namespace fence {

class runner_t;
class disc_identity_reader_t;

/// Parameters from the command line, or from `in` when there are no arguments; then the
/// action with the real runner and the discs' identities from /sys (or `runner` and
/// `identities` when given). Returns the exit code.
int run_agent(int argc, const char *const *argv, FILE *in, FILE *out, FILE *err,
              runner_t *runner = nullptr, disc_identity_reader_t *identities = nullptr);

}  // namespace fence
