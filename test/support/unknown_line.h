// The line of a disc whose state the assertion could not learn within its budget.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace vorl {

/// The position in `lines` of `prefix` followed by `detail`, the last answer the disc gave, or by
/// "no answer (command still running)": on a busy machine the budget may end while the last
/// reissue of a failing command is still in the kernel, and either line is right then. `end()`
/// when neither is there.
inline std::vector<std::string>::const_iterator find_unknown_line(
    const std::vector<std::string> &lines, const std::string &prefix, const std::string &detail) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line == prefix + detail || line == prefix + "no answer (command still running)";
    });
}

}  // namespace vorl
