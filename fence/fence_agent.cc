// The agent's run: reads its parameters, runs the action, answers with an exit code.
#include "fence_agent.h"

#include "fence_actions.h"
#include "fence_disc_order.h"
#include "fence_options.h"
#include "fence_runner.h"

namespace fence {

namespace {

/// Standard input is a few parameter lines; more than this is not a fencer talking.
constexpr size_t kInputLimit = size_t{64} * 1024;

void usage(FILE *out) {
    std::fputs(
        "Usage: fence_kvn3 [-o ACTION] [-n NODE] [-d DISC,...] [-k NODE=KEY,...] "
        "[--NAME=VALUE]...\n"
        "       fence_kvn3 < name=value lines\n"
        "Actions: on off reboot status monitor list metadata validate-all\n"
        "Parameters: action devices key_map plug port nodename vorl_path vorl_timeout verbose\n",
        out);
}

/// Standard input whole, up to `kInputLimit` bytes; false with `*error` set when it is longer.
bool read_input(FILE *in, std::string *text, std::string *error) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
        text->append(buffer, n);
        if (text->size() > kInputLimit) {
            *error = "standard input is longer than " + std::to_string(kInputLimit) + " bytes";
            return false;
        }
    }
    return true;
}

/// The parameters from the command line, or from `in` when there are no arguments.
bool read_parameters(int argc, const char *const *argv, FILE *in, fence_options_t *options,
                     std::string *error) {
    if (argc > 1) {
        return read_command_line(argc, argv, options, error);
    }
    std::string text;
    return read_input(in, &text, error) && read_stdin_parameters(text, options, error);
}

}  // namespace

int run_agent(int argc, const char *const *argv, FILE *in, FILE *out, FILE *err, runner_t *runner,
              disc_identity_reader_t *identities) {
    fence_options_t options;
    std::string error;
    if (!read_parameters(argc, argv, in, &options, &error)) {
        std::fprintf(err, "fence_kvn3: %s\n", error.c_str());
        return kExitFailure;
    }
    if (options.help) {
        usage(out);
        return kExitSuccess;
    }
    spawn_runner_t spawn;
    sysfs_identity_reader_t sysfs;
    const agent_io_t io{out, err};
    const agent_seams_t seams{runner != nullptr ? *runner : spawn,
                              identities != nullptr ? *identities : sysfs};
    const int code = run_action(options, seams, io);
    std::fflush(out);
    return code;
}

}  // namespace fence
