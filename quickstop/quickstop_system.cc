// The watchdog's kernel operations as plain system calls.
#include "quickstop_system.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quickstop {

int posix_system_t::file_status(const char *path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? 0 : errno;
}

int posix_system_t::remove_file(const char *path) {
    return ::unlink(path) == 0 ? 0 : errno;
}

int posix_system_t::write_trigger(int fd, char command) {
    ssize_t n;
    // An interrupted write has sent nothing, so repeating it cannot send the byte twice. Any other
    // failure goes to the caller at once.
    do {
        n = ::write(fd, &command, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) {
        return 0;
    }
    // A write that returns 0 sets no errno, so EIO is reported in its place; a stale errno could
    // be 0 and look like success.
    return n < 0 ? errno : EIO;
}

int posix_system_t::open_watchdog(const char *path, int *error) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    *error = fd < 0 ? errno : 0;
    return fd;
}

int posix_system_t::watchdog_ioctl(int fd, unsigned long request, int *value) {
    return ::ioctl(fd, request, value) == 0 ? 0 : errno;
}

int posix_system_t::open_kernel_log(const char *path, int *error) {
    // O_NOCTTY keeps a terminal given as `path` from becoming the controlling terminal of the
    // process.
    int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    *error = fd < 0 ? errno : 0;
    return fd;
}

int posix_system_t::write_kernel_log(int fd, std::string_view record) {
    // One write is one record; the kernel never makes it wait.
    ssize_t n = ::write(fd, record.data(), record.size());
    // A record taken only in part counts as failed, with EIO, because a short write leaves no
    // errno.
    return n == static_cast<ssize_t>(record.size()) ? 0 : n < 0 ? errno : EIO;
}

}  // namespace quickstop
