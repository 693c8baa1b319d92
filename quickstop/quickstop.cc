// The reservation watchdog's steps: queries, initialisation, checks and the failure action.
#include "quickstop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "vorl_fd.h"
#include "quickstop_spawn.h"

namespace quickstop {
namespace {

/// Time a killed child gets to end before the watchdog goes on without it.
constexpr std::chrono::milliseconds kill_grace{1000};

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

[[noreturn]] void should_have_panicked() {
    char line[64];
    time_t now = ::time(nullptr);
    struct tm local {};
    size_t n = 0;
    if (::localtime_r(&now, &local) != nullptr) {
        n = ::strftime(line, sizeof line, "%Y/%m/%d %H:%M:%S ", &local);
    }
    std::string text(line, n);
    text += "Should have panicked!\n";
    write_all(STDERR_FILENO, text);
    std::exit(1);
}

}  // namespace

std::optional<std::string> Ejecuta(std::string_view command_line, std::chrono::milliseconds bound) {
    std::vector<std::string> words = split_command_line(command_line);
    if (words.empty()) {
        return std::nullopt;
    }
    std::optional<std::string> program = find_in_path(words[0], std::getenv("PATH"));
    if (!program) {
        return std::nullopt;
    }
    int error = 0;
    std::optional<child_process> child = spawn_child(*program, words, true, &error);
    if (!child) {
        return std::nullopt;
    }
    std::string output;
    child_status_t status = child->wait_until(clock_type::now() + bound, &output);
    if (status.end == child_end_t::timed_out) {
        child->kill(kill_grace);
        return std::nullopt;
    }
    if (!status.ok()) {
        return std::nullopt;
    }
    return output;
}

bool says_true(std::string_view output) {
    static constexpr std::string_view word = "true";
    if (output.size() < word.size()) {
        return false;
    }
    for (size_t i = 0; i + word.size() <= output.size(); ++i) {
        size_t k = 0;
        while (k < word.size()) {
            char c = output[i + k];
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
            if (c != word[k]) {
                break;
            }
            ++k;
        }
        if (k == word.size()) {
            return true;
        }
    }
    return false;
}

std::string SelectPersist(const watchdog_settings_t &settings) {
    std::optional<std::string> output = Ejecuta(settings.check_query, settings.command_bound);
    return says_true(output.value_or("")) ? settings.check_multipath : settings.check_plain;
}

void initialise_vorl(const watchdog_settings_t &settings) {
    std::optional<std::string> output = Ejecuta(settings.init_query, settings.command_bound);
    const char *command =
        says_true(output.value_or("")) ? settings.init_multipath : settings.init_plain;
    Ejecuta(command, settings.command_bound);
}

void panic(const watchdog_settings_t &settings) {
    struct stat st {};
    if (::stat(settings.marker, &st) == 0 || errno != ENOENT) {
        should_have_panicked();
    }
    // No lock: the node is about to restart and nobody may trust the list any more.
    ::unlink(settings.reserved_drives);
    unique_fd trigger(::open(settings.trigger, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (trigger) {
        // The kernel restarts the machine inside this write; nothing after it is expected to run.
        [[maybe_unused]] ssize_t n = ::write(trigger.get(), "b", 1);
    }
}

size_t count_listed_discs(const char *path) {
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return 0;
    }
    // A list this long is far beyond any node; the count only has to be at least as large as
    // what vorl will check.
    constexpr size_t read_limit = 1 << 20;
    size_t total = 0, lines = 0;
    bool blank = true;
    char buf[4096];
    while (total < read_limit) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        total += static_cast<size_t>(n);
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\n') {
                lines += blank ? 0 : 1;
                blank = true;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                blank = false;
            }
        }
    }
    return lines + (blank ? 0 : 1);
}

std::chrono::milliseconds check_bound(const watchdog_settings_t &settings, size_t discs) {
    auto count = static_cast<std::chrono::milliseconds::rep>(discs == 0 ? 1 : discs);
    return settings.check_startup + settings.check_per_disc * count;
}

void check_once(const watchdog_settings_t &settings, const std::string &program) {
    reap_leftover_children();
    int error = 0;
    std::optional<child_process> child =
        spawn_child(program, {program, settings.check_argument}, false, &error);
    if (!child) {
        panic(settings);
        // The wait that follows a failed start finds no child and fails in turn.
        panic(settings);
        return;
    }
    const clock_type::time_point started = clock_type::now();
    size_t discs = 1;
    clock_type::time_point deadline = started + check_bound(settings, discs);
    for (;;) {
        child_status_t status = child->wait_until(deadline, nullptr);
        if (status.end != child_end_t::timed_out) {
            if (!status.ok()) {
                panic(settings);
            }
            return;
        }
        // The list is counted only when a run lasts this long: the run may check more discs
        // than the first limit allows for.
        size_t listed = count_listed_discs(settings.reserved_drives);
        if (listed > discs) {
            discs = listed;
            deadline = started + check_bound(settings, discs);
            continue;
        }
        // Kill first: the reboot must not wait for a check that hangs in the kernel.
        child->signal_kill();
        panic(settings);
        child->kill(kill_grace);
        return;
    }
}

void sleep_for(std::chrono::milliseconds duration) {
    timespec left{};
    left.tv_sec = static_cast<time_t>(duration.count() / 1000);
    left.tv_nsec = static_cast<long>(duration.count() % 1000) * 1000000L;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void prepare_process() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            // Stays open for the life of the process in the place of the missing descriptor;
            // close-on-exec does no harm, as children get their own three at start.
            int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null_fd >= 0 && null_fd != fd) {
                ::dup2(null_fd, fd);
                ::close(null_fd);
            }
        }
    }
    // An ignored SIGCHLD inherited from the starter would let the kernel reap the checks and
    // make every wait fail.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
    // A closed standard error must not turn the deliberate exit with status 1 into a death by
    // SIGPIPE. Children get the default back when they start.
    action.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &action, nullptr);
}

namespace {

/// Steps 1 to 3 of the watchdog; returns the check program.
std::string start_watchdog(const watchdog_settings_t &settings) {
    Ejecuta(settings.prepare_command, settings.command_bound);
    initialise_vorl(settings);
    return SelectPersist(settings);
}

}  // namespace

void run_watchdog(const watchdog_settings_t &settings, unsigned long cycles) {
    const std::string program = start_watchdog(settings);
    for (unsigned long i = 0; i < cycles; ++i) {
        check_once(settings, program);
        sleep_for(settings.pause);
    }
}

void run_watchdog_forever(const watchdog_settings_t &settings) {
    const std::string program = start_watchdog(settings);
    for (;;) {
        check_once(settings, program);
        sleep_for(settings.pause);
    }
}

}  // namespace quickstop
