// The kernel operations of the watchdog that reboot the node, may block on a stalled file system,
// or reach the hardware watchdog; behind one interface so that tests can watch and stall them.
#pragma once

#include <fcntl.h>

#include <string_view>

namespace quickstop {

/// The operating system as the watchdog's start-up checks, failure action and hardware watchdog
/// see it. Results are 0 or an error number, descriptors or -1 with the error number in
/// `*error`.
class system_t {
  public:
    virtual ~system_t() = default;
    /// stat(2) of `path` (following symbolic links).
    virtual int file_status(const char *path) = 0;
    /// unlink(2) of `path`.
    virtual int remove_file(const char *path) = 0;
    /// Writes the single byte `command` to the open reboot trigger `fd`.
    virtual int write_trigger(int fd, char command) = 0;
    /// Restarts the machine at once (reboot(2), RB_AUTOBOOT); returns only when that failed.
    virtual int reboot() = 0;
    /// Opens the hardware watchdog device at `path` for writing, close-on-exec.
    virtual int open_watchdog(const char *path, int *error) = 0;
    /// ioctl(2) `request` on the hardware watchdog `fd` with the integer argument `*value`.
    virtual int watchdog_ioctl(int fd, unsigned long request, int *value) = 0;
    /// Opens the kernel's log device at `path` for writing, never blocking, close-on-exec.
    virtual int open_kernel_log(const char *path, int *error) = 0;
    /// Writes `record` (one "<N>text" record) to the open kernel log `fd`; never blocks.
    virtual int write_kernel_log(int fd, std::string_view record) = 0;
};

/// The system calls themselves, except reboot(2): the program supplies that one, so that no test
/// links a way to restart the machine.
class posix_system_t : public system_t {
  public:
    int file_status(const char *path) override;
    int remove_file(const char *path) override;
    int write_trigger(int fd, char command) override;
    int open_watchdog(const char *path, int *error) override;
    int watchdog_ioctl(int fd, unsigned long request, int *value) override;
    int open_kernel_log(const char *path, int *error) override;
    int write_kernel_log(int fd, std::string_view record) override;
};

}  // namespace quickstop
