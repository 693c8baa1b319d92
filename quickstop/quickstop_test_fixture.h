// The watchdog's test fixture: a private directory with stub programs, marker, lists, trigger
// and hardware watchdog, and a system whose kernel operations are recorded (and never reboot).
#pragma once

#include <gtest/gtest.h>
#include <linux/watchdog.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "quickstop.h"
#include "unique_fd.h"

namespace quickstop {

using std::chrono::milliseconds;
using clock = std::chrono::steady_clock;

/// The kernel operations of the watchdog, recorded in order with their times; the file
/// operations are done for real on the test's files, reboot(2) never. Removal and status can be
/// stalled until released, as on a file system that hangs.
class fake_system_t : public posix_system_t {
  public:
    struct event_t {
        std::string what;
        clock::time_point when;
    };

    ~fake_system_t() override {
        release();
        std::unique_lock<std::mutex> hold(lock_);
        idle_.wait(hold, [&] { return busy_ == 0; });
    }
    int file_status(const char *path) override {
        return stallable(stall_status_, "status",
                         [&] { return posix_system_t::file_status(path); });
    }
    int remove_file(const char *path) override {
        return stallable(stall_remove_, "remove",
                         [&] { return posix_system_t::remove_file(path); });
    }
    int write_trigger(int fd, char command) override {
        record(std::string("trigger ") + command);
        return posix_system_t::write_trigger(fd, command);
    }
    int reboot() override {
        record("reboot");
        return EPERM;
    }
    int open_watchdog(const char *path, int *error) override {
        record("open watchdog");
        return posix_system_t::open_watchdog(path, error);
    }
    int watchdog_ioctl(int, unsigned long request, int *value) override {
        record(request == WDIOC_SETTIMEOUT  ? "timeout " + std::to_string(*value)
               : request == WDIOC_KEEPALIVE ? std::string("keepalive")
                                            : "ioctl " + std::to_string(request));
        if (request == WDIOC_SETTIMEOUT && timeout_error == 0 && driver_timeout) {
            *value = driver_timeout(*value);
        }
        return request == WDIOC_SETTIMEOUT ? timeout_error : 0;
    }

    /// The kernel log is never the machine's: a pipe whose reading end the fake keeps, or none.
    int open_kernel_log(const char *, int *error) override {
        if (!kernel_log_opens) {
            *error = EACCES;
            return -1;
        }
        int p[2];
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) {
            *error = errno;
            return -1;
        }
        kernel_log_reader_.reset(p[0]);
        *error = 0;
        return p[1];
    }
    int write_kernel_log(int, std::string_view text) override {
        record("kmsg");
        std::lock_guard<std::mutex> hold(lock_);
        kernel_log_records_.emplace_back(text);
        return kernel_log_error;
    }
    std::vector<std::string> kernel_log_records() {
        std::lock_guard<std::mutex> hold(lock_);
        return kernel_log_records_;
    }

    void stall_status() { stall_status_ = true; }
    void stall_remove() { stall_remove_ = true; }
    /// Lets stalled calls go on.
    void release() {
        std::lock_guard<std::mutex> hold(lock_);
        stall_status_ = stall_remove_ = false;
        gate_.notify_all();
    }
    std::vector<event_t> events() {
        std::lock_guard<std::mutex> hold(lock_);
        return events_;
    }
    /// The names of the events, one line each.
    std::string names() {
        std::string text;
        for (const event_t &e : events()) {
            text += e.what + "\n";
        }
        return text;
    }
    /// Time of the first event named `what`.
    std::optional<clock::time_point> time_of(const std::string &what) {
        for (const event_t &e : events()) {
            if (e.what == what) {
                return e.when;
            }
        }
        return std::nullopt;
    }

    int timeout_error = 0;
    /// The call ("status" or "remove") that runs out of memory (throws std::bad_alloc); empty:
    /// none.
    std::string out_of_memory_in;
    bool kernel_log_opens = true;
    int kernel_log_error = 0;
    /// The timeout the driver really sets for the one asked for (unchanged when unset).
    std::function<int(int)> driver_timeout;

  private:
    void record(const std::string &what) {
        std::lock_guard<std::mutex> hold(lock_);
        events_.push_back({what, clock::now()});
    }
    template <typename F>
    int stallable(bool &stall, const std::string &what, F call) {
        record(what);
        if (what == out_of_memory_in) {
            throw std::bad_alloc();
        }
        {
            std::unique_lock<std::mutex> hold(lock_);
            ++busy_;
            gate_.wait(hold, [&] { return !stall; });
        }
        int rc = call();
        record(what + " done");
        std::lock_guard<std::mutex> hold(lock_);
        --busy_;
        idle_.notify_all();
        return rc;
    }

    std::mutex lock_;
    std::condition_variable gate_, idle_;
    bool stall_status_ = false, stall_remove_ = false;
    int busy_ = 0;
    std::vector<event_t> events_;
    std::vector<std::string> kernel_log_records_;
    unique_fd kernel_log_reader_;
};

/// File system type of `path`.
long fs_type(const std::string &path);

/// A datagram socket bound to the abstract address `name` ("@..."), as NOTIFY_SOCKET names it;
/// empty when it cannot be bound.
unique_fd bind_abstract_datagram(const std::string &name);

/// The datagrams waiting on `sock`, oldest first; does not wait.
std::vector<std::string> received_messages(int sock);

/// A watchdog built in place by std::optional::emplace, which constructs with parentheses: the
/// constructor lets compilers that do not build aggregates from parentheses take that too.
struct test_watchdog_t : watchdog_t {
    test_watchdog_t(const watchdog_settings_t &watched, system_t &node)
        : watchdog_t{watched, node} {}
};

/// Stub programs, marker, lists, trigger and hardware watchdog in a private directory; the
/// stubs append "NAME ARGS" lines to a call log. The trigger is a regular file there, accepted
/// by setting the file system type to the directory's.
class WatchdogTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    /// Writes the stub `name`: it logs its call, then runs `body`.
    void stub(const std::string &name, const std::string &body);
    static void write(const std::string &path, const std::string &text);
    static std::string read(const std::string &path);
    static bool exists(const std::string &path);
    std::string calls() const { return read(dir_ + "/calls"); }
    void forget_calls() const;
    void store(const std::string &text) const { write(s_.store, text); }
    /// Proves the private trigger, as the start does.
    void prove();
    /// A path the settings can point at for the rest of the test.
    const char *keep(std::string path) { return kept_.emplace_back(std::move(path)).c_str(); }

    std::string dir_;
    std::string old_path_;
    watchdog_settings_t s_;
    fake_system_t system_;
    std::optional<test_watchdog_t> w_;

  private:
    /// Points every path of the settings into the private directory and makes the waits short.
    void point_settings_into_dir();
    /// The stubs that pass, the kvncdb stub that finds no key, the trigger, the hardware
    /// watchdog and the boot id.
    void write_stubs_and_files();

    std::list<std::string> kept_;
};

}  // namespace quickstop
