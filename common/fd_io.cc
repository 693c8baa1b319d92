// Whole reads and writes on a descriptor.
#include "fd_io.h"

#include <unistd.h>

#include <cerrno>

namespace kvn3 {

int write_all(int fd, std::string_view data) {
    // Empty data returns 0 without a write, whatever fd is.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -errno;
        }
        if (n == 0) {
            return -EIO;
        }
        // After a write of 3 out of 10 bytes, the loop goes on with the other 7.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int read_all(int fd, std::string *text, size_t limit) {
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -errno;
        }
        if (n == 0) {
            return 0;
        }
        // The limit includes what text held on entry: 4 bytes plus 10 read pass at limit 14 and
        // fail at 13. The failing block is consumed from fd but not appended.
        if (text->size() + static_cast<size_t>(n) > limit) {
            return -EFBIG;
        }
        text->append(buf, static_cast<size_t>(n));
    }
}

}  // namespace kvn3
