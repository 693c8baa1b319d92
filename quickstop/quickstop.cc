// The reservation watchdog's steps: queries, initialisation, checks and the failure action.
#include "quickstop.h"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fd_io.h"
#include "quickstop_bounded.h"
#include "quickstop_spawn.h"
#include "unique_fd.h"

namespace quickstop {
namespace {

/// Time a killed child gets to end before the watchdog goes on without it.
constexpr std::chrono::milliseconds kill_grace{1000};

/// Room beyond check limit and pause that the service watchdog leaves for counting the list,
/// sending the ping and a busy scheduler.
constexpr std::chrono::milliseconds service_watchdog_slack{5000};

/// Writes `text` as one line on standard error, after the local date and time.
void log_line(std::string_view text) {
    char stamp[64];
    time_t now = ::time(nullptr);
    struct tm local {};
    size_t n = 0;
    if (::localtime_r(&now, &local) != nullptr) {
        n = ::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    }
    std::string line(stamp, n);
    line += text;
    line += '\n';
    // A log line that cannot be written is lost; the watchdog goes on.
    (void)kvn3::write_all(STDERR_FILENO, line);
}

[[noreturn]] void should_have_panicked() {
    log_line("Should have panicked!");
    std::exit(1);
}

/// Descriptor of the armed hardware watchdog, for the stop signal's handler; -1 when none.
std::atomic<int> armed_hardware{-1};

/// A deliberate stop: the magic close disarms the hardware watchdog, then the process ends.
void stop_deliberately(int) {
    int fd = armed_hardware.load();
    if (fd >= 0) {
        [[maybe_unused]] ssize_t n = ::write(fd, "V", 1);
        ::close(fd);
    }
    ::_exit(0);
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

std::optional<long> positive_decimal(std::string_view text, long max) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && space(text.back())) {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || value > (max - (c - '0')) / 10) {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    if (value < 1) {
        return std::nullopt;
    }
    return value;
}

bool initialise_once(const watchdog_settings_t &settings) {
    struct stat st {};
    if (::lstat(settings.init_flag, &st) == 0) {
        return false;
    }
    initialise_vorl(settings);
    // Whatever its outcome, the list has had its one clearing of this boot.
    ::mkdir(settings.init_flag_dir, 0700);
    unique_fd flag(::open(settings.init_flag, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    return true;
}

std::chrono::milliseconds read_check_limit(const watchdog_settings_t &settings) {
    std::optional<std::string> answer = Ejecuta(settings.budget_query, settings.command_bound);
    std::optional<long> budget = positive_decimal(answer.value_or(""), INT32_MAX);
    return (budget ? std::chrono::milliseconds(*budget) : settings.default_budget) +
           settings.check_margin;
}

bool prove_trigger(watchdog_t &watchdog, std::string *error) {
    const char *path = watchdog.settings.trigger;
    // Never created: a trigger that is not there is a fault to report, not a file to make.
    unique_fd fd(::open(path, O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        *error =
            std::string("cannot open the reboot trigger ") + path + ": " + std::strerror(errno);
        return false;
    }
    struct statfs fs {};
    struct stat st {};
    if (::fstatfs(fd.get(), &fs) != 0 || ::fstat(fd.get(), &st) != 0) {
        *error =
            std::string("cannot look at the reboot trigger ") + path + ": " + std::strerror(errno);
        return false;
    }
    if (static_cast<long>(fs.f_type) != watchdog.settings.trigger_fs_type) {
        *error = std::string(path) + " is not the kernel's reboot trigger (not on procfs)";
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = std::string(path) + " is not the kernel's reboot trigger (not a regular file)";
        return false;
    }
    watchdog.trigger = std::move(fd);
    return true;
}

bool arm_hardware_watchdog(watchdog_t &watchdog, int seconds, std::string *error) {
    const char *path = watchdog.settings.hardware_watchdog;
    int open_error = 0;
    unique_fd fd(watchdog.system.open_watchdog(path, &open_error));
    if (!fd) {
        *error = std::string("cannot open the hardware watchdog ") + path + ": " +
                 std::strerror(open_error);
        return false;
    }
    int value = seconds;
    int rc = watchdog.system.watchdog_ioctl(fd.get(), WDIOC_SETTIMEOUT, &value);
    if (rc != 0) {
        // Opening started it: stop it again, as the watchdog is not going to run.
        [[maybe_unused]] ssize_t n = ::write(fd.get(), "V", 1);
        *error = std::string("cannot set the timeout of the hardware watchdog ") + path + " to " +
                 std::to_string(seconds) + " s: " + std::strerror(rc);
        return false;
    }
    int unused = 0;
    watchdog.system.watchdog_ioctl(fd.get(), WDIOC_KEEPALIVE, &unused);
    watchdog.hardware = std::move(fd);
    armed_hardware.store(watchdog.hardware.get());
    return true;
}

watchdog_t::~watchdog_t() {
    if (hardware && armed_hardware.load() == hardware.get()) {
        armed_hardware.store(-1);
    }
}

void panic(watchdog_t &watchdog) {
    // A stop that arrives now waits until the action is over, so that it cannot cut the reboot
    // short; from now on it no longer disarms the hardware watchdog, which is not fed any more.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    armed_hardware.store(-1);
    watchdog.failure_action_ran = true;

    const watchdog_settings_t &s = watchdog.settings;
    system_t &system = watchdog.system;
    // The marker and the list live on a file system that may be the very one that stalled: each
    // is waited for only within its bound. A marker whose status never comes is no request to
    // keep the node up.
    std::optional<int> marker = call_bounded(
        [&system, path = std::string(s.marker)] { return system.file_status(path.c_str()); },
        s.marker_bound);
    if (marker && *marker != ENOENT) {
        should_have_panicked();
    }
    // No lock: the node is about to restart and nobody may trust the list any more.
    call_bounded([&system, path = std::string(
                               s.reserved_drives)] { return system.remove_file(path.c_str()); },
                 s.removal_bound);
    if (watchdog.trigger) {
        // The kernel restarts the machine inside this write; nothing after it is expected to run.
        system.write_trigger(watchdog.trigger.get(), 'b');
    }
    sleep_for(s.reboot_fallback);
    system.reboot();
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
}

size_t count_listed_discs(const char *path) {
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return 0;
    }
    // A list this long is far beyond any node; the count only goes into the status line.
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

namespace {

/// After a passed check: pets the hardware watchdog (unless a failure action ran) and feeds the
/// service manager's watchdog with a status line.
void feed_watchdogs(watchdog_t &watchdog, std::chrono::milliseconds took) {
    if (watchdog.hardware && !watchdog.failure_action_ran) {
        int unused = 0;
        watchdog.system.watchdog_ioctl(watchdog.hardware.get(), WDIOC_KEEPALIVE, &unused);
    }
    if (watchdog.notifier.enabled()) {
        size_t discs = count_listed_discs(watchdog.settings.reserved_drives);
        watchdog.notifier.send("WATCHDOG=1\nSTATUS=" + status_text(discs, took.count()));
    }
}

}  // namespace

check_result_t check_once(watchdog_t &watchdog, const std::string &program) {
    const watchdog_settings_t &settings = watchdog.settings;
    reap_leftover_children();
    int error = 0;
    const clock_type::time_point started = clock_type::now();
    std::optional<child_process> child =
        spawn_child(program, {program, settings.check_argument}, false, &error);
    if (!child) {
        panic(watchdog);
        // The wait that follows a failed start finds no child and fails in turn.
        panic(watchdog);
        return {};
    }
    child_status_t status = child->wait_until(started + watchdog.check_limit, nullptr);
    check_result_t result;
    result.took =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started);
    if (status.end == child_end_t::timed_out) {
        // Kill first: the reboot must not wait for a check that hangs in the kernel.
        child->signal_kill();
        panic(watchdog);
        child->kill(kill_grace);
        return result;
    }
    if (!status.ok()) {
        panic(watchdog);
        return result;
    }
    result.passed = true;
    feed_watchdogs(watchdog, result.took);
    return result;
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
    action.sa_handler = stop_deliberately;
    ::sigaction(SIGTERM, &action, nullptr);
}

namespace {

/// Steps before the checks; returns the check program, or nullopt with `*error` set.
std::optional<std::string> start_watchdog(watchdog_t &watchdog, std::string *error) {
    const watchdog_settings_t &settings = watchdog.settings;
    if (!prove_trigger(watchdog, error)) {
        return std::nullopt;
    }
    Ejecuta(settings.prepare_command, settings.command_bound);
    initialise_once(settings);
    std::string program = SelectPersist(settings);
    watchdog.check_limit = read_check_limit(settings);
    std::optional<std::string> answer = Ejecuta(settings.hardware_query, settings.command_bound);
    // Absent, 0 or not a number: no hardware watchdog.
    std::optional<long> seconds = positive_decimal(answer.value_or(""), 65535);
    if (seconds && !arm_hardware_watchdog(watchdog, static_cast<int>(*seconds), error)) {
        return std::nullopt;
    }
    return program;
}

}  // namespace

int run_watchdog(watchdog_t &watchdog, std::optional<unsigned long> cycles) {
    std::string error;
    std::optional<std::string> program = start_watchdog(watchdog, &error);
    if (!program) {
        log_line("quickstop: " + error + "; not started");
        return 2;
    }
    if (watchdog.notifier.enabled()) {
        size_t discs = count_listed_discs(watchdog.settings.reserved_drives);
        std::string ready = "READY=1\nSTATUS=" + std::to_string(discs) +
                            (discs == 1 ? " disc" : " discs") + " watched; checks started";
        // A service watchdog shorter than the longest gap between good checks would kill a
        // watchdog that is only waiting for a slow check: lengthen it.
        long long gap = std::chrono::microseconds(watchdog.check_limit + watchdog.settings.pause +
                                                  service_watchdog_slack)
                            .count();
        if (watchdog.notifier.watchdog_usec() > 0 && watchdog.notifier.watchdog_usec() < gap) {
            ready += "\nWATCHDOG_USEC=" + std::to_string(gap);
        }
        watchdog.notifier.send(ready);
    }
    for (unsigned long i = 0; !cycles || i < *cycles; ++i) {
        check_once(watchdog, *program);
        sleep_for(watchdog.settings.pause);
    }
    return 0;
}

}  // namespace quickstop
