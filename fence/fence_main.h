// The agent's top level: reads its parameters, runs the action, answers with an exit code.
#pragma once

#include <cstdio>

namespace fence {

class runner_t;

/// Parameters from the command line, or from `in` when there are no arguments; then the
/// action with the real runner (or `runner` when given). Returns the exit code.
int fence_main(int argc, const char *const *argv, FILE *in, FILE *out, FILE *err,
               runner_t *runner = nullptr);

}  // namespace fence
