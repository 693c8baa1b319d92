// Child processes of the watchdog: command lines split without a shell, programs found on the
// search path, and each started with its standard output captured or discarded.
#include "quickstop_spawn.h"

#include <sys/stat.h>
#include <unistd.h>

namespace quickstop {
namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_executable_file(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> words;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) {
            ++i;
        }
        size_t start = i;
        while (i < line.size() && !is_space(line[i])) {
            ++i;
        }
        if (i > start) {
            words.emplace_back(line.substr(start, i - start));
        }
    }
    return words;
}

std::optional<std::string> find_in_path(const std::string &word, const char *search_path) {
    if (word.empty()) {
        return std::nullopt;
    }
    if (word.find('/') != std::string::npos) {
        return word;
    }
    // The same default as the C library's program search when PATH is not set.
    std::string_view dirs = search_path != nullptr ? search_path : "/bin:/usr/bin";
    while (!dirs.empty()) {
        size_t colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
        // An empty entry would mean the working directory; a root daemon does not run programs
        // from wherever it happens to stand.
        if (dir.empty()) {
            continue;
        }
        std::string candidate(dir);
        if (candidate.back() != '/') {
            candidate += '/';
        }
        candidate += word;
        if (is_executable_file(candidate)) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::optional<child_process> spawn_child(const std::string &path,
                                         const std::vector<std::string> &argv, bool capture_output,
                                         int *error, int pass_fd,
                                         const std::vector<std::string> &environment) {
    kvn3::spawn_options_t options;
    options.capture_output = capture_output;
    options.pass_fd = pass_fd;
    options.environment = environment;
    child_process child;
    const int rc = kvn3::start_child(path, argv, options, &child);
    *error = -rc;
    if (rc != 0) {
        return std::nullopt;
    }
    return child;
}

}  // namespace quickstop
