/*
 * Rewrites the varying prefix of a log or debug line to a fixed tag, trying two anchored patterns
 * in turn.
 */
#include "stdout_capture.h"

#include <regex>

namespace vorl {

std::string normalise_log_line(const std::string &line) {
    static const std::regex log_prefix(
        R"(^\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2}\] VORL\([0-9]+\): )");
    static const std::regex debug_prefix(
        R"(^\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]+\] DEBUG .{20}->.{20}:.{4}: )");
    std::string out =
        std::regex_replace(line, log_prefix, "LOG: ", std::regex_constants::format_first_only);
    // A line already rewritten to "LOG: " no longer starts with "[", so this pass leaves it alone.
    return std::regex_replace(out, debug_prefix,
                              "DEBUG: ", std::regex_constants::format_first_only);
}

}  // namespace vorl
