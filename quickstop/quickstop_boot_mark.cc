// Once per boot: `vorl -I` empties the reserved-drives list, so it may run only when the
// watchdog has first recorded that it ran in this boot, in a place a restart will look.
//
// Two records, each enough on its own: the flag under /run (a tmpfs every boot starts empty)
// and a mark beside the list holding the kernel's boot id (which changes with every boot, so the
// mark needs no clean-up). The second one covers a /run that is read-only, full or out of
// inodes: it lives on the file system `vorl -I` itself writes to, so when the list can be
// emptied there, the mark can usually be written there too. When neither can be made, or a mark
// that exists cannot be read, the initialisation is left out: a list of an earlier boot is then
// checked (and fails loudly when its discs were taken), but no restart can ever empty the list of
// this boot while the node holds its discs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "atomic_file.h"
#include "dead_copies.h"
#include "fd_io.h"
#include "path_names.h"
#include "quickstop.h"
#include "quickstop_bounded.h"
#include "quickstop_log.h"
#include "quickstop_reason.h"
#include "unique_fd.h"

namespace quickstop {
namespace {

/// Longest boot id read (the kernel's is a 36-character UUID).
constexpr size_t boot_id_limit = 128;

/// The file at `path` (at most `limit` bytes) without trailing white space; 0 or an error number.
/// Opened without waiting: a FIFO in a record's place would wait for a writer for ever.
int read_small_file(const char *path, size_t limit, std::string *text) {
    text->clear();
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        return errno;
    }
    const int rc = kvn3::read_all(fd.get(), text, limit);
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) {
        text->pop_back();
    }
    return -rc;
}

/// True when a look that failed with `error` shows the file is not there: no such file, or a
/// directory on its path that is not one.
bool absent(int error) {
    return error == ENOENT || error == ENOTDIR;
}

/// Creates the flag at `path` in quickstop's directory under /run (a tmpfs, which does not stall)
/// holding `text`; 0 or an error number.
int write_run_flag(const watchdog_settings_t &settings, const char *path, const std::string &text) {
    if (::mkdir(settings.init_flag_dir, 0700) != 0 && errno != EEXIST) {
        return errno;
    }
    unique_fd flag(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!flag) {
        return errno;
    }
    return text.empty() ? 0 : -kvn3::write_all(flag.get(), text);
}

/// Creates the flag of this boot's initialisation; 0 or an error number.
int make_flag(const watchdog_settings_t &settings) {
    return write_run_flag(settings, settings.init_flag, "");
}

/// Says that `verb` (look at, read) `path` failed with `error`, so that whether the key was
/// initialised in this boot is unknown: -I is not run.
void log_initialisation_unknown(const char *verb, const char *path, int error) {
    log_line(std::string("quickstop: cannot ") + verb + " " + path + ": " + std::strerror(error) +
                 "; whether the key was initialised in this boot is unknown: vorl -I is not "
                 "run and the reserved-drives list is kept",
             priority_t::error);
}

/// Replaces the record at `path` whole with `text`, through a copy named <path>.new.<pid>; copies
/// of the same pattern left by killed writers are removed first. 0 or an error number.
int replace_record(const std::string &path, const std::string &text) {
    const std::string prefix = kvn3::base_name(path) + ".new.";
    if (unique_fd dir{::open(kvn3::parent_dir(path).c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)}) {
        kvn3::remove_dead_copies(dir.get(), prefix);
    }
    // A copy of this pid can only be left by a killed process that had the same pid.
    const std::string copy = path + ".new." + std::to_string(::getpid());
    ::unlink(copy.c_str());
    unique_fd fd(::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return errno;
    }
    int error = -kvn3::write_sync_close(std::move(fd), text);
    if (error == 0 && ::rename(copy.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlink(copy.c_str());
        return error;
    }
    // The record is in place either way; a directory that cannot be synced only loses it in a
    // crash, when the next boot needs it no more.
    kvn3::fsync_parent_dir(path);
    return 0;
}

/// Writes the boot id into the mark beside the list; 0 or an error number.
int write_mark(const watchdog_settings_t &settings, const std::string &boot_id) {
    if (boot_id.empty()) {
        return ENODATA;
    }
    return replace_record(settings.boot_mark, boot_id + "\n");
}

std::string read_boot_id(const watchdog_settings_t &settings) {
    std::string boot_id;
    read_small_file(settings.boot_id, boot_id_limit, &boot_id);
    return boot_id;
}

std::string write_error_text(int error) {
    return error == ENODATA ? "the boot id cannot be read" : std::strerror(error);
}

}  // namespace

bool initialise_host_key_once(const watchdog_settings_t &settings) {
    struct stat st {};
    if (::lstat(settings.init_flag, &st) == 0) {
        return false;
    }
    if (!absent(errno)) {
        log_initialisation_unknown("look at", settings.init_flag, errno);
        return false;
    }
    const std::string boot_id = read_boot_id(settings);
    std::string marked;
    const int mark_error = read_small_file(settings.boot_mark, boot_id_limit, &marked);
    if (mark_error == 0 && !boot_id.empty() && marked == boot_id) {
        log_line(std::string("quickstop: the flag ") + settings.init_flag + " is missing, but " +
                     settings.boot_mark +
                     " records the initialisation of this boot; the reserved-drives list is kept",
                 priority_t::warning);
        make_flag(settings);
        return false;
    }
    if (mark_error != 0 && mark_error != ENOENT) {
        log_initialisation_unknown("read", settings.boot_mark, mark_error);
        return false;
    }
    // Recorded first: a restart after this point, whatever happens to -I, never runs it again.
    const int flag_error = make_flag(settings);
    const int write_error = write_mark(settings, boot_id);
    if (flag_error != 0 && write_error != 0) {
        log_line(std::string("quickstop: cannot record the initialisation of this boot (") +
                     settings.init_flag + ": " + std::strerror(flag_error) + "; " +
                     settings.boot_mark + ": " + write_error_text(write_error) +
                     "); vorl -I is not run, so that no restart in this boot can empty the "
                     "reserved-drives list",
                 priority_t::error);
        return false;
    }
    if (flag_error != 0) {
        log_line(std::string("quickstop: cannot create ") + settings.init_flag + ": " +
                     std::strerror(flag_error) + "; " + settings.boot_mark +
                     " alone records the initialisation of this boot",
                 priority_t::warning);
    } else if (write_error != 0) {
        log_line(std::string("quickstop: cannot write ") + settings.boot_mark + ": " +
                     write_error_text(write_error) + "; " + settings.init_flag +
                     " alone records the initialisation of this boot",
                 priority_t::warning);
    }
    initialise_host_key(settings);
    return true;
}

// The record of a failure action follows the same pattern: the flag under /run with the reason,
// and the failed mark beside the list (the boot id, then the reason) when the flag cannot be
// made. The list is removed only once one of them is in place, so that a restart in this boot
// always learns that the action ran, and never checks an emptied list as "all well".
namespace {

/// The failed mark's text: its first line the boot id, the rest the reason.
bool mark_of_this_boot(const std::string &mark, const std::string &boot_id, std::string *reason) {
    const std::string first = mark.substr(0, mark.find('\n'));
    if (boot_id.empty() || first != boot_id) {
        return false;
    }
    *reason = first.size() < mark.size() ? mark.substr(first.size() + 1) : std::string();
    return true;
}

std::string reason_or_default(const std::string &reason) {
    return reason.empty() ? std::string("an earlier failure action of this boot") : reason;
}

}  // namespace

bool record_failure_action(const watchdog_settings_t &settings, const std::string &reason) {
    const int flag_error = write_run_flag(settings, settings.failed_flag, reason + "\n");
    if (flag_error == 0) {
        return true;
    }
    const std::string boot_id = read_boot_id(settings);
    // Beside the list, on the file system that may be the one that stalled: waited for within
    // the bound of the list's removal.
    std::optional<int> mark_error =
        boot_id.empty()
            ? std::optional<int>(ENODATA)
            : call_bounded(
                  [path = std::string(settings.failed_mark),
                   text = boot_id + "\n" + reason + "\n"] { return replace_record(path, text); },
                  settings.removal_bound);
    if (mark_error && *mark_error == 0) {
        log_line(std::string("quickstop: cannot create ") + settings.failed_flag + ": " +
                     std::strerror(flag_error) + "; " + settings.failed_mark +
                     " alone records the failure action",
                 priority_t::error);
        return true;
    }
    log_line(std::string("quickstop: cannot record the failure action (") + settings.failed_flag +
                 ": " + std::strerror(flag_error) + "; " + settings.failed_mark + ": " +
                 (mark_error ? write_error_text(*mark_error) : std::string("no answer in time")) +
                 "); the reserved-drives list is kept, so that a restart checks its discs again",
             priority_t::critical);
    return false;
}

bool failure_action_recorded(const watchdog_settings_t &settings, std::string *reason) {
    struct stat st {};
    if (::lstat(settings.failed_flag, &st) == 0) {
        std::string text;
        read_small_file(settings.failed_flag, reason_limit + 1, &text);
        *reason = reason_or_default(text);
        return true;
    }
    const int flag_error = errno;
    std::string mark;
    const int mark_error =
        read_small_file(settings.failed_mark, reason_limit + boot_id_limit, &mark);
    if (mark_error == 0 && mark_of_this_boot(mark, read_boot_id(settings), reason)) {
        *reason = reason_or_default(*reason);
        return true;
    }
    if (absent(flag_error) && (mark_error == 0 || absent(mark_error))) {
        return false;
    }
    // Unknown counts as recorded: the list may already be gone.
    const std::string problem =
        !absent(flag_error) ? std::string(settings.failed_flag) + ": " + std::strerror(flag_error)
                            : std::string(settings.failed_mark) + ": " + std::strerror(mark_error);
    log_line("quickstop: cannot tell whether a failure action ran earlier in this boot (" +
                 problem + "); it is taken to have run",
             priority_t::critical);
    *reason = "the record of an earlier failure action cannot be read (" + problem + ")";
    return true;
}

}  // namespace quickstop
