// The success and fail files of -W and -X.
#include "cli/report_files.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "vocabulary/log.h"

namespace vorl {

// Handles the stdio streams that collect drive results and reports their errors through the log
// instead of returning them. A null stream stands for no open file, so closing one does nothing.
// On replacement the old stream is closed while the old path is still stored, so a late write
// error names the file it belongs to.
unique_file open_report_stream(const char *path) {
    // Created without following a link planted at the path, with the bits fopen would give.
    unique_fd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        return nullptr;
    }
    // fdopen takes over the descriptor only when it succeeds, so fd gives it up only then and
    // otherwise still closes it.
    unique_file stream(fdopen(fd.get(), "w"));
    if (stream) {
        fd.release();
    }
    return stream;
}

void close_report_file(unique_file &stream, const char *path, const char *kind_lower) {
    if (!stream) {
        return;
    }
    const bool write_failed = std::ferror(stream.get()) != 0;
    // Kept because fclose may change errno; a failed close reports its own error instead.
    const int saved_errno = errno;
    const bool close_failed = std::fclose(stream.release()) != 0;
    if (write_failed || close_failed) {
        log_message(VORL_LOG_ERROR, "Write failed on %s file %s: %s\n", kind_lower, path,
                    strerror(close_failed ? errno : saved_errno));
    }
}

void replace_report_file(unique_file (*open)(const char *path), unique_file &stream,
                         const char *&path, const char *value, const char *kind_title,
                         const char *kind_lower) {
    close_report_file(stream, path, kind_lower);
    // Only the pointer is stored, so the text of value must outlive the stream.
    path = value;
    stream = open(value);
    if (stream) {
        VORL_DEBUG(1, "%s file opened and set to '%s'\n", kind_title, value);
    } else {
        log_message(VORL_LOG_ERROR, "Open failed on %s file %s: %s\n", kind_lower, value,
                    strerror(errno));
    }
}

}  // namespace vorl
