// Log and debug lines of vorl: their writers, the debug threshold and the per-thread capture.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace vorl {

/// Log line types.
enum : int32_t { VORL_LOG_INFO = 1, VORL_LOG_ERROR = 2, VORL_LOG_DEBUG_BIT = 4 };

/// Writes one log line: "[stamp] VORL(pid): " then the formatted text, and flushes.
void log_message(int32_t type, const char *format, ...) __attribute__((format(printf, 2, 3)));

/// Writes one debug line when `level` does not exceed the debug threshold.
void log_debug(int32_t level, const char *file, const char *function, int32_t line, pid_t pid,
               const char *format, ...) __attribute__((format(printf, 6, 7)));

/// While alive, the log and debug lines of the calling thread are appended to `buffer` instead
/// of being written, so that threads working side by side do not mix their lines; the owner
/// writes the buffer out later with write_captured.
class log_capture {
  public:
    explicit log_capture(std::string *buffer);
    ~log_capture();
    log_capture(const log_capture &) = delete;
    log_capture &operator=(const log_capture &) = delete;

  private:
    std::string *previous_;
};

/// Writes captured lines to standard output as they are, and flushes.
void write_captured(const std::string &lines);

/// Adds `amount` to the debug threshold.
void set_log_debug_level(int32_t amount);
/// Current debug threshold.
int32_t log_debug_level();

/// Writes a debug line of `level` naming the calling file, function and line. The arguments are
/// not evaluated when the line would not be written.
#define VORL_DEBUG(level, ...)                                                                    \
    do {                                                                                          \
        if ((level) <= ::vorl::log_debug_level()) {                                               \
            ::vorl::log_debug((level), __FILE_NAME__, __func__, __LINE__, getpid(), __VA_ARGS__); \
        }                                                                                         \
    } while (0)

/// Writes an information line, or the same text as a level-1 debug line when `settings` say
/// quiet.
#define VORL_REPORT(settings, ...)                                   \
    do {                                                             \
        if ((settings).quiet) {                                      \
            VORL_DEBUG(1, __VA_ARGS__);                              \
        } else {                                                     \
            ::vorl::log_message(::vorl::VORL_LOG_INFO, __VA_ARGS__); \
        }                                                            \
    } while (0)

/// The 19-character local time stamp of log lines, e.g. "Tue May  3 04:05:06".
void timestamp(char (&out)[20]);

}  // namespace vorl
