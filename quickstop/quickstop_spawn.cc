// Child processes of the watchdog: command lines split without a shell, programs found on the
// search path, and each started with its standard output captured or discarded.
#include "quickstop_spawn.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "quickstop_bounded.h"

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

namespace {

std::atomic<void (*)()> start_delay{nullptr};

/// What the caller and the starting thread share; whichever ends last frees it.
struct bounded_start_t {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    bool abandoned = false;
    std::optional<child_process> child;
    int error = 0;
};

/// The starting thread's work: the start, then either the hand-over of the child or, when the
/// caller no longer waits, its end on this thread (killed and reaped, nothing left to the
/// caller's list of leftovers).
void start_for(const std::shared_ptr<bounded_start_t> &shared, const std::string &path,
               const std::vector<std::string> &argv, bool capture_output, int pass_fd,
               const std::vector<std::string> &environment) {
    if (void (*delay)() = start_delay.load()) {
        delay();
    }
    int error = 0;
    std::optional<child_process> child =
        spawn_child(path, argv, capture_output, &error, pass_fd, environment);
    std::unique_lock<std::mutex> hold(shared->lock);
    if (shared->abandoned) {
        hold.unlock();
        if (child) {
            child->signal_kill();
            std::string ignored;
            child->wait_until(clock_type::time_point::max(), &ignored);
        }
        return;
    }
    if (child) {
        shared->child.emplace(std::move(*child));
    }
    shared->error = error;
    shared->finished = true;
    shared->done.notify_all();
}

}  // namespace

std::optional<child_process> spawn_child_within(clock_type::time_point deadline,
                                                const std::string &path,
                                                const std::vector<std::string> &argv,
                                                bool capture_output, int *error, int pass_fd,
                                                const std::vector<std::string> &environment) {
    auto shared = std::make_shared<bounded_start_t>();
    try {
        const signals_blocked_t blocked;
        std::thread([shared, path, argv, capture_output, pass_fd, environment] {
            try {
                start_for(shared, path, argv, capture_output, pass_fd, environment);
            } catch (...) {
                // Out of memory on the way: no start, as from a start that never came back.
            }
        }).detach();
    } catch (const std::exception &) {
        *error = EAGAIN;
        return std::nullopt;
    }
    std::unique_lock<std::mutex> hold(shared->lock);
    if (!shared->done.wait_until(hold, deadline, [&] { return shared->finished; })) {
        shared->abandoned = true;
        *error = ETIMEDOUT;
        return std::nullopt;
    }
    *error = shared->error;
    return std::move(shared->child);
}

void set_start_delay_for_tests(void (*delay)()) {
    start_delay.store(delay);
}

}  // namespace quickstop
