// Child processes: started without a shell, bounded, always reaped.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace kvn3 {
namespace {

/// Children killed at their deadline that had not ended yet.
std::vector<pid_t> &leftovers() {
    static std::vector<pid_t> pids;
    return pids;
}

int milliseconds_until(clock_type::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) {
        return 0;
    }
    // Long deadlines are reached in steps; the loop recomputes what is left.
    return left.count() > 60000 ? 60000 : static_cast<int>(left.count());
}

/// Reads what is available on the non-blocking `fd`; false at end of file or on an error.
bool drain(int fd, std::string *output) {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            if (output != nullptr && output->size() < child_process::output_limit) {
                size_t room = child_process::output_limit - output->size();
                output->append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n < 0 && errno == EAGAIN;
    }
}

/// The child's environment: the process's own, with the entries of `extra` ("NAME=value") set
/// over it; empty when there are none (the process's own is then used as it is). `*storage` keeps
/// the added entries for the life of the start.
std::vector<char *> child_environment(const std::vector<std::string> &extra,
                                      std::vector<std::string> *storage) {
    std::vector<char *> env;
    if (extra.empty()) {
        return env;
    }
    *storage = extra;
    const auto replaced = [&](const char *entry) {
        for (const std::string &e : *storage) {
            const size_t equals = e.find('=');
            if (equals != std::string::npos && std::strncmp(entry, e.c_str(), equals + 1) == 0) {
                return true;
            }
        }
        return false;
    };
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        if (!replaced(*e)) {
            env.push_back(*e);
        }
    }
    for (std::string &e : *storage) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    return env;
}

/// Owns spawn attributes and file actions for the life of one start.
struct spawn_setup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    spawn_setup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~spawn_setup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    spawn_setup(const spawn_setup &) = delete;
    spawn_setup &operator=(const spawn_setup &) = delete;
};

/// The signal state and the descriptors of the child: standard output onto `output_fd` when it
/// is captured, `passed_fd` (-1: none) as descriptor 3.
void configure(spawn_setup &setup, const spawn_options_t &options, int output_fd, int passed_fd) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    int flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.own_process_group) {
        posix_spawnattr_setpgroup(&setup.attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&setup.attr, static_cast<short>(flags));
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.capture_output) {
        posix_spawn_file_actions_adddup2(&setup.actions, output_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (options.discard_errors) {
        posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (passed_fd >= 0) {
        posix_spawn_file_actions_adddup2(&setup.actions, passed_fd, 3);
    }
    if (options.close_other_descriptors) {
        posix_spawn_file_actions_addclosefrom_np(&setup.actions, passed_fd >= 0 ? 4 : 3);
    }
}

}  // namespace

child_process::child_process(child_process &&o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      reaped_(std::exchange(o.reaped_, true)),
      leads_group_(o.leads_group_),
      pidfd_(std::move(o.pidfd_)),
      output_(std::move(o.output_)) {}

child_process::~child_process() {
    if (!reaped_) {
        kill(std::chrono::milliseconds(0));
    }
}

bool child_process::reap(int flags, child_status_t *status) {
    int wstatus = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &wstatus, flags);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        return false;
    }
    reaped_ = true;
    if (r < 0) {
        status->end = child_end_t::wait_failed;
        status->code = errno;
    } else if (WIFEXITED(wstatus)) {
        status->end = child_end_t::exited;
        status->code = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        status->end = child_end_t::signalled;
        status->code = WTERMSIG(wstatus);
    } else {
        status->end = child_end_t::wait_failed;
    }
    return true;
}

child_status_t child_process::wait_until(clock_type::time_point deadline, std::string *output) {
    child_status_t status;
    if (reaped_) {
        status.code = ECHILD;
        return status;
    }
    for (;;) {
        if (reap(WNOHANG, &status)) {
            break;
        }
        int timeout = milliseconds_until(deadline);
        if (timeout == 0) {
            status.end = child_end_t::timed_out;
            return status;
        }
        pollfd fds[2];
        nfds_t n = 0;
        if (pidfd_) {
            fds[n++] = {pidfd_.get(), POLLIN, 0};
        } else if (timeout > 10) {
            // Without a process descriptor the end of the child is looked for every 10 ms.
            timeout = 10;
        }
        if (output_) {
            fds[n++] = {output_.get(), POLLIN, 0};
        }
        int r = ::poll(fds, n, timeout);
        if (r < 0 && errno != EINTR) {
            // Cannot watch: fall back to short sleeps between looks at the child.
            pidfd_.reset();
            output_.reset();
            ::usleep(10000);
            continue;
        }
        if (output_ && r > 0 && !drain(output_.get(), output)) {
            output_.reset();
        }
    }
    // What the child wrote before it ended; a descendant that keeps the pipe open is not waited
    // for.
    if (output_) {
        drain(output_.get(), output);
        output_.reset();
    }
    pidfd_.reset();
    return status;
}

void child_process::signal_kill() {
    if (reaped_) {
        return;
    }
    if (leads_group_) {
        // The child leads its own process group: take any helpers it started with it.
        ::kill(-pid_, SIGKILL);
    }
    ::kill(pid_, SIGKILL);
}

void child_process::kill(std::chrono::milliseconds grace) {
    if (reaped_) {
        return;
    }
    signal_kill();
    output_.reset();
    child_status_t status;
    wait_until(clock_type::now() + grace, nullptr);
    if (!reaped_ && !reap(WNOHANG, &status)) {
        // A process stuck in the kernel dies only when it leaves it.
        leftovers().push_back(pid_);
        reaped_ = true;
    }
    pidfd_.reset();
}

namespace {

/// `argv` as the null-terminated vector execve takes; it points into `argv`.
std::vector<char *> argument_vector(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    return args;
}

/// The pipe of the child's output: a non-blocking read end for the parent; 0 or -errno.
int output_pipe(unique_fd *read_end, unique_fd *write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
        return -errno;
    }
    read_end->reset(p[0]);
    write_end->reset(p[1]);
    ::fcntl(read_end->get(), F_SETFL, O_NONBLOCK);
    return 0;
}

}  // namespace

int start_child(const std::string &path, const std::vector<std::string> &argv,
                const spawn_options_t &options, child_process *child, spawn_step_t *failed_step) {
    spawn_step_t ignored_step;
    if (failed_step == nullptr) {
        failed_step = &ignored_step;
    }
    *failed_step = spawn_step_t::spawn;
    if (argv.empty()) {
        return -EINVAL;
    }
    if (!child->reaped_) {
        return -EBUSY;
    }
    std::vector<char *> args = argument_vector(argv);
    unique_fd read_end, write_end;
    if (options.capture_output) {
        const int rc = output_pipe(&read_end, &write_end);
        if (rc != 0) {
            *failed_step = spawn_step_t::pipe;
            return rc;
        }
    }

    // A copy above 3, so that no other step of the start can close or replace it first.
    unique_fd passed;
    if (options.pass_fd >= 0) {
        passed.reset(::fcntl(options.pass_fd, F_DUPFD_CLOEXEC, 4));
        if (!passed) {
            return -errno;
        }
    }
    std::vector<std::string> environment_copy;
    std::vector<char *> env = child_environment(options.environment, &environment_copy);

    spawn_setup setup;
    configure(setup, options, write_end.get(), passed.get());

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &setup.actions, &setup.attr, args.data(),
                                 env.empty() ? environ : env.data());
    if (rc != 0) {
        return -rc;
    }
    child->pid_ = pid;
    child->reaped_ = false;
    child->leads_group_ = options.own_process_group;
    // Older kernels have no process descriptors; waiting then polls instead.
    child->pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    child->output_ = std::move(read_end);
    return 0;
}

void reap_leftover_children() {
    auto &pids = leftovers();
    for (auto it = pids.begin(); it != pids.end();) {
        int wstatus;
        pid_t r = ::waitpid(*it, &wstatus, WNOHANG);
        if (r == *it || (r < 0 && errno == ECHILD)) {
            it = pids.erase(it);
        } else {
            ++it;
        }
    }
}

size_t leftover_children() {
    return leftovers().size();
}

}  // namespace kvn3
