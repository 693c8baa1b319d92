// Log and debug writers: one flushed line each, or appended to the calling thread's capture.
#include "vocabulary/log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "journal_stream.h"

namespace vorl {

namespace {

/// Threshold of debug lines; only grows during a run.
int32_t debug_level = 0;

/// Where the calling thread's lines go instead of standard output, when set.
thread_local std::string *capture_buffer = nullptr;

/// Appends printf-formatted text to `out`.
void append_v(std::string &out, const char *format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[256];
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    const size_t old = out.size();
    out.resize(old + static_cast<size_t>(n) + 1);
    vsnprintf(out.data() + old, static_cast<size_t>(n) + 1, format, args);
    out.resize(old + static_cast<size_t>(n));
}

void append_f(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append_f(std::string &out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    append_v(out, format, args);
    va_end(args);
}

/// The journal's priority prefix of a line of `type`, when standard output is the journal stream
/// (a run under the service manager); empty otherwise, so that interactive output stays as it is.
/// Looked at once, at the first line: a run that logs nothing pays nothing.
const char *priority_prefix(int32_t type) {
    static const bool journal = kvn3::is_journal_stream(STDOUT_FILENO);
    if (!journal) {
        return "";
    }
    if ((type & VORL_LOG_DEBUG_BIT) != 0) {
        return kvn3::journal_priority_prefix(7);
    }
    return kvn3::journal_priority_prefix(type == VORL_LOG_ERROR ? 3 : 6);
}

}  // namespace

log_capture::log_capture(std::string *buffer) : previous_(capture_buffer) {
    capture_buffer = buffer;
}

log_capture::~log_capture() {
    capture_buffer = previous_;
}

void write_captured(const std::string &lines) {
    fwrite(lines.data(), 1, lines.size(), stdout);
    fflush(stdout);
}

void timestamp(char (&out)[20]) {
    const time_t now = time(nullptr);
    char text[32] = {};
    // ctime form "Www Mmm dd hh:mm:ss yyyy\n", cut after the time of day.
    if (ctime_r(&now, text) == nullptr) {
        snprintf(text, sizeof text, "%-19.19s", "???");
    }
    snprintf(out, sizeof out, "%.19s", text);
}

void log_message(int32_t type, const char *format, ...) {
    char stamp[20];
    timestamp(stamp);
    const long pid = static_cast<long>(getpid());
    const char *prefix = priority_prefix(type);
    if (capture_buffer != nullptr) {
        append_f(
            *capture_buffer,
            (type & VORL_LOG_DEBUG_BIT) != 0 ? "%s[%s] VORL(%ld): DEBUG - " : "%s[%s] VORL(%ld): ",
            prefix, stamp, pid);
        va_list args;
        va_start(args, format);
        append_v(*capture_buffer, format, args);
        va_end(args);
        return;
    }
    if ((type & VORL_LOG_DEBUG_BIT) != 0) {
        printf("%s[%s] VORL(%ld): DEBUG - ", prefix, stamp, pid);
    } else {
        printf("%s[%s] VORL(%ld): ", prefix, stamp, pid);
    }
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

void log_debug(int32_t level, const char *file, const char *function, int32_t line, pid_t pid,
               const char *format, ...) {
    if (level > debug_level) {
        return;
    }
    char stamp[20];
    timestamp(stamp);
    const char *prefix = priority_prefix(VORL_LOG_DEBUG_BIT);
    if (capture_buffer != nullptr) {
        append_f(*capture_buffer, "%s[%s %d] DEBUG %20.20s->%20.20s:%-4d: ", prefix, stamp,
                 static_cast<int>(pid), file, function, line);
        va_list args;
        va_start(args, format);
        append_v(*capture_buffer, format, args);
        va_end(args);
        return;
    }
    printf("%s[%s %d] DEBUG %20.20s->%20.20s:%-4d: ", prefix, stamp, static_cast<int>(pid), file,
           function, line);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

void set_log_debug_level(int32_t amount) {
    debug_level += amount;
}

int32_t log_debug_level() {
    return debug_level;
}

}  // namespace vorl
