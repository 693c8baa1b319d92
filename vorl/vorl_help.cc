// Log and debug writers, the command trace and the help text.
#include "vorl_help.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "vorl_reservation_codes.h"

namespace {

/// Threshold of debug lines; only grows during a run.
int32_t debug_level = 0;

// Upper and lower edge of the banner printed by `vorl_show_running_cmd`.
const char kStars45[] = "*********************************************";

/// Where the calling thread's lines go instead of standard output, when set.
thread_local std::string *capture_buffer = nullptr;

/// Appends printf-formatted text to `out`.
void append_v(std::string &out, const char *format, va_list args) {
    // The first `vsnprintf` uses up the list it is given. It gets a copy so that `args` is still
    // unread for the second pass.
    va_list copy;
    va_copy(copy, args);
    // Short lines are formatted once, on the stack. `n` excludes the terminator, so 255 characters
    // still fit and 256 take the second pass.
    char small[256];
    const int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    // On a formatting error `out` is left as it was.
    if (n < 0) {
        return;
    }
    if (static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
        return;
    }
    const size_t old = out.size();
    // One extra byte makes room for the terminator `vsnprintf` writes, and the last resize drops
    // it again. With 30 characters in `out` and 300 to add, the string grows to 331 and ends at
    // 330.
    out.resize(old + static_cast<size_t>(n) + 1);
    vsnprintf(out.data() + old, static_cast<size_t>(n) + 1, format, args);
    out.resize(old + static_cast<size_t>(n));
}

// The attribute lets the compiler check the arguments against the format. It stands on a separate
// declaration because it is not accepted in this position on a definition.
void append_f(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append_f(std::string &out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    append_v(out, format, args);
    va_end(args);
}

}  // namespace

// Saves the target it replaces, so captures can be nested. It affects the constructing thread
// alone, and `buffer` has to outlive the capture, as just the pointer is kept.
vorl_log_capture::vorl_log_capture(std::string *buffer) : previous_(capture_buffer) {
    capture_buffer = buffer;
}

// Restores the outer target, or standard output if there was none. Captures must therefore end in
// reverse order, on the thread that began them.
vorl_log_capture::~vorl_log_capture() {
    capture_buffer = previous_;
}

// The lines got their stamps when they were captured, so they go out unchanged. The active capture
// is not consulted: this writes to standard output even while one is set.
void vorl_write_captured(const std::string &lines) {
    fwrite(lines.data(), 1, lines.size(), stdout);
    fflush(stdout);
}

// The 19 characters of "Www Mmm dd hh:mm:ss" and a terminator fill the 20 bytes exactly; taking
// the array by reference makes another size a compile error.
void vorl_timestamp(char (&out)[20]) {
    const time_t now = time(nullptr);
    char text[32] = {};
    // ctime form "Www Mmm dd hh:mm:ss yyyy\n", cut after the time of day.
    if (ctime_r(&now, text) == nullptr) {
        // Padded to the same 19 characters, so the columns of the log still line up.
        snprintf(text, sizeof text, "%-19.19s", "???");
    }
    snprintf(out, sizeof out, "%.19s", text);
}

// Of `type`, just the debug bit matters here: it adds the "DEBUG - " mark. It does not test the
// debug level, so such lines appear at level 0 too. No line feed is added; the format has to bring
// its own.
void vorl_log(int32_t type, const char *format, ...) {
    char stamp[20];
    vorl_timestamp(stamp);
    const long pid = static_cast<long>(getpid());
    if (capture_buffer != nullptr) {
        append_f(*capture_buffer,
                 (type & VORL_LOG_DEBUG_BIT) != 0 ? "[%s] VORL(%ld): DEBUG - " : "[%s] VORL(%ld): ",
                 stamp, pid);
        va_list args;
        va_start(args, format);
        append_v(*capture_buffer, format, args);
        va_end(args);
        return;
    }
    if ((type & VORL_LOG_DEBUG_BIT) != 0) {
        printf("[%s] VORL(%ld): DEBUG - ", stamp, pid);
    } else {
        printf("[%s] VORL(%ld): ", stamp, pid);
    }
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    // Flushed per line, so the order holds when output goes to a file and the text is not lost if
    // the process dies.
    fflush(stdout);
}

void vorl_debug(int32_t level, const char *file, const char *function, int32_t line, pid_t pid,
                const char *format, ...) {
    // Tested before the clock is read or text is formatted, which keeps disabled debug lines
    // cheap. At level 0, a level-1 line stops here.
    if (level > debug_level) {
        return;
    }
    char stamp[20];
    vorl_timestamp(stamp);
    if (capture_buffer != nullptr) {
        append_f(*capture_buffer, "[%s %d] DEBUG %20.20s->%20.20s:%-4d: ", stamp,
                 static_cast<int>(pid), file, function, line);
        va_list args;
        va_start(args, format);
        append_v(*capture_buffer, format, args);
        va_end(args);
        return;
    }
    // `%20.20s` both pads and cuts: a 13-character file name gets seven blanks in front, and a
    // 26-character one keeps its first 20.
    printf("[%s %d] DEBUG %20.20s->%20.20s:%-4d: ", stamp, static_cast<int>(pid), file, function,
           line);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
    fflush(stdout);
}

void vorl_set_debug_level(int32_t amount) {
    // The argument is added, not assigned: two calls with 1 give level 2.
    debug_level += amount;
}

int32_t vorl_get_debug_level() {
    return debug_level;
}

// There is no default label, so the compiler can warn when an enumerator is not handled. The last
// return serves values outside the enumeration.
const char *vorl_request_type_to_str(request_type_t type) {
    switch (type) {
        case rt_unknown:
            return "Unknown Type";
        case rt_scsi2:
            return "SCSI-2";
        case rt_pgr3:
            return "PGR3";
        case rt_uscsi:
            return "uSCSI";
    }
    return "UNKNOWN";
}

void vorl_show_running_cmd(const st_command_t *command) {
    VORL_DEBUG(1, "%s\n", kStars45);
    VORL_DEBUG(1, "* Command [%s] type [%s]\n", command->name,
               vorl_request_type_to_str(command->request_type));
    VORL_DEBUG(1, "%s\n", kStars45);
}

void vorl_usage() {
    // The option text is split in two because the reservation types, printed by a function of
    // their own, belong right below `-t`.
    static const char *const kOptionsBeforeTypes[] = {
        " -a        Assert state of current reservations, exit 0 if OK, otherwise >0",
        " -c        Starts a list of commands to apply to the current disc list",
        " -d        Starts a list of discs to operate upon",
        " -D        Turn on debugging. Note you can also touch the file '/tmp/vorl_debug_on'",
        "           to enable runtime debugging.",
        " -f <file> Read list of disks to act upon from <file>",
        " -F        Display list of blacklisted firmware",
        " -h        Print this help",
        " -i        Ignore blacklisted drives for PGR3_RELEASE",
        " -I        Initialise SCSI key and Multipath file",
        " -k        PGR3_STATUS just prints reservation key (if any)",
        " -K <key>  PGR3_TAKE pre-empts and aborts <key> instead of the holder's key",
        " -M        Enable Longreach extensions",
        " -p        Set PGR3 reservations to persist across power cycles (APTPL)",
        " -P <n>    Retry PGR3 take, reserve or status <n> times when an error is received back",
        " -q        Quiet: don't report 'I/O error' from ioctl()",
        " -r        Retry PGR3 take or reserve *once* more if permission denied on first attempt",
        " -t <code> Set reservation code type, options are:",
    };
    static const char *const kOptionsAfterTypes[] = {
        " -v        Verbose: report success as well as failure",
        " -V        Version: report the programme version infomation",
        " -w <ms>   Sleeps after executing all commands",
        " -W <file> Save successfully reserved/released drives to <file>",
        " -X <file> Save failed reserved/released drives to <file>",
        " -z        Zero: attempt to zero key for PGR3 clear",
    };

    fputs(
        "\nMarrowgate VORL - disc reservation utility for SCSI-2, PGR3 and NVMe reservations.\n\n",
        stdout);
    fputs(
        "Usage: vorl [options] [<device> <command>]\n"
        "Or:    vorl [options] -d <devices>... -c <commands>...\n"
        "\n"
        "Argument values given as <ms> are in Milliseconds\n"
        "\n"
        "Options:\n",
        stdout);
    for (const char *line : kOptionsBeforeTypes) {
        printf("%s\n", line);
    }
    fputs("\n", stdout);
    vorl_pgr3_show_available_reservation_types();
    fputs("\n", stdout);
    for (const char *line : kOptionsAfterTypes) {
        printf("%s\n", line);
    }
    fputs("\nCommands:\n", stdout);
    // The table ends at a row with a null name. The first five characters are skipped, turning
    // MHIOCPGR3_TAKE into PGR3_TAKE, so a name must have at least five. A new row shows up in the
    // help by itself.
    for (const st_command_t *row = command_table; row->name != nullptr; ++row) {
        printf("  %s\n", row->name + 5);
    }
    fputs(
        "\nExit codes (if multiple errors occur, the exit code is the value of the highest error "
        "number encountered):\n\n",
        stdout);
    for (const exit_code_str_t &row : exit_code_table) {
        printf(" %2d - %s\n", static_cast<int>(row.code), row.description);
    }
    fputs("\n\n", stdout);
    fputs("Blacklist files (format \"vendor:product:revision\" - eg \"STEC:ZeusRAM:C018\":\n\n",
          stdout);
    printf(" %s - blacklist table for drives that do not honour quickstop.\n",
           "/opt/ZOT/KVN-3/etc/.PGR3_blacklist");
    printf(" %s - blacklist table for drives that do not correctly implement PGR3 whatsoever.\n\n",
           "/opt/ZOT/KVN-3/etc/.PGR3_toxic");
    fflush(stdout);
}
