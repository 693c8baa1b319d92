// The store and the list as a cycle reads them.
#include "quickstop_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "unique_fd.h"

namespace quickstop {

int count_listed_discs(const char *path, size_t *count) {
    *count = 0;
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        return errno == ENOENT ? 0 : errno;
    }
    size_t total = 0, lines = 0;
    // Kept across reads, so a line split between two buffers counts once.
    bool blank = true;
    char buf[4096];
    int error = 0;
    for (;;) {
        // Bounds the work on a huge or endless file.
        if (total >= list_count_limit) {
            error = EFBIG;
            break;
        }
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        total += static_cast<size_t>(n);
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c == '\n') {
                // "/dev/sda\n \n/dev/sdb" counts 2: one at the first newline, none for the blank
                // line, and the unterminated last line after the loop.
                lines += blank ? 0 : 1;
                blank = true;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                blank = false;
            }
        }
    }
    *count = lines + (blank ? 0 : 1);
    return error;
}

cycle_files_t read_cycle_files(const char *store, const char *list, const char *registered) {
    cycle_files_t files;
    // Each reading keeps its own error, so one that fails does not prevent the others.
    files.store = kvncdb::read_snapshot(store);
    files.reserved_error = count_listed_discs(list, &files.reserved_discs);
    files.registered_error = count_listed_discs(registered, &files.registered_discs);
    return files;
}

}  // namespace quickstop
