// Running the reservation utility: the process seam of the agent.
#include "fence_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "vorl_fd.h"

extern char **environ;

namespace fence {

namespace {

/// Output beyond this is read and dropped; a status report is a few hundred bytes a disc.
constexpr size_t kOutputLimit = 1 << 20;

/// Owns the attributes and file actions of one spawn.
struct spawn_setup_t {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    spawn_setup_t() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~spawn_setup_t() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    spawn_setup_t(const spawn_setup_t &) = delete;
    spawn_setup_t &operator=(const spawn_setup_t &) = delete;
};

std::string errno_text(const char *what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

/// Waits for `pid` without a time bound (it has ended or been killed); its exit status or -1.
int reap(pid_t pid) {
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

}  // namespace

run_result_t spawn_runner_t::run(const std::vector<std::string> &argv) {
    run_result_t result;
    if (argv.empty()) {
        result.failure = "nothing to run";
        return result;
    }
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        result.failure = errno_text("pipe", errno);
        return result;
    }
    unique_fd read_end(pipe_fds[0]);
    unique_fd write_end(pipe_fds[1]);

    spawn_setup_t setup;
    sigset_t mask;
    sigemptyset(&mask);
    posix_spawnattr_setsigmask(&setup.attr, &mask);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, write_end.get(), STDOUT_FILENO);

    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), environ);
    write_end.reset();
    if (rc != 0) {
        result.failure = errno_text(argv[0].c_str(), rc);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s_);
    char buffer[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            reap(pid);
            result.failure =
                argv[0] + " ran longer than " + std::to_string(timeout_s_) + " s and was killed";
            return result;
        }
        pollfd pfd{read_end.get(), POLLIN, 0};
        const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            continue;  // the deadline check above decides
        }
        const ssize_t n = read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // end of output: the child has closed it, normally by ending
        }
        if (result.output.size() < kOutputLimit) {
            result.output.append(buffer, static_cast<size_t>(n));
        }
    }
    // A child that closed its output but goes on running is still bounded by the deadline.
    for (;;) {
        int wstatus = 0;
        const pid_t done = waitpid(pid, &wstatus, WNOHANG);
        if (done == pid) {
            if (WIFEXITED(wstatus)) {
                result.status = WEXITSTATUS(wstatus);
            } else {
                result.failure = argv[0] + " ended by signal " + std::to_string(WTERMSIG(wstatus));
            }
            return result;
        }
        if (done < 0 && errno != EINTR) {
            result.failure = errno_text("waitpid", errno);
            return result;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            kill(pid, SIGKILL);
            reap(pid);
            result.failure =
                argv[0] + " ran longer than " + std::to_string(timeout_s_) + " s and was killed";
            return result;
        }
        usleep(10000);
    }
}

}  // namespace fence
