// Atomic replacement of a file through a synced private copy.
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fd_io.h"
#include "path_names.h"

namespace kvn3 {

// Each step hands its error on as a negative errno value, and a later step runs only when the
// earlier ones succeeded. replace_file drives the sequence: create the copy, set its mode, pass
// the descriptor to write_sync_close, rename, then sync the parent directory. rename_copy_over
// does the rename step for callers that hold the directory open.
int fsync_dir(int dir_fd) {
    return ::fsync(dir_fd) == 0 ? 0 : -errno;
}

int fsync_parent_dir(std::string_view path) {
    const unique_fd dir(::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return -errno;
    }
    return fsync_dir(dir.get());
}

int write_sync_close(unique_fd fd, std::string_view data) {
    int error = write_all(fd.get(), data);
    if (error == 0 && ::fsync(fd.get()) != 0) {
        error = -errno;
    }
    // The close happens even after a failed write or sync, but its error is reported only when
    // nothing failed before it.
    const int close_rc = fd.reset();
    if (error == 0 && close_rc != 0) {
        error = -errno;
    }
    return error;
}

int rename_copy_over(int dir_fd, const std::string &copy, const std::string &target) {
    if (::renameat(dir_fd, copy.c_str(), dir_fd, target.c_str()) != 0) {
        // Saved first, because unlinkat may overwrite errno.
        const int error = -errno;
        ::unlinkat(dir_fd, copy.c_str(), 0);
        return error;
    }
    return 0;
}

int replace_file(const std::string &path, std::string_view data, std::string copy_template,
                 mode_t mode, int *dir_sync_error) {
    *dir_sync_error = 0;
    // mkostemp writes the generated name into this by-value string, so the later rename and unlink
    // act on the real copy.
    unique_fd fd(::mkostemp(copy_template.data(), O_CLOEXEC));
    if (!fd) {
        return -errno;
    }
    int error = ::fchmod(fd.get(), mode) == 0 ? 0 : -errno;
    if (error == 0) {
        error = write_sync_close(std::move(fd), data);
    }
    if (error == 0 && ::rename(copy_template.c_str(), path.c_str()) != 0) {
        error = -errno;
    }
    if (error != 0) {
        ::unlink(copy_template.c_str());
        return error;
    }
    // The rename itself must survive a crash too; the file is replaced either way.
    *dir_sync_error = fsync_parent_dir(path);
    return 0;
}

}  // namespace kvn3
