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
#include <string>

#include "atomic_file.h"
#include "fd_io.h"
#include "quickstop.h"
#include "quickstop_log.h"
#include "unique_fd.h"

namespace quickstop {
namespace {

/// Longest boot id read (the kernel's is a 36-character UUID).
constexpr size_t boot_id_limit = 128;

/// The file at `path` (at most `limit` bytes) without trailing white space; 0 or an error number.
int read_small_file(const char *path, size_t limit, std::string *text) {
    text->clear();
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (!fd) {
        return errno;
    }
    const int rc = kvn3::read_all(fd.get(), text, limit);
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) {
        text->pop_back();
    }
    return -rc;
}

/// Creates the flag under /run; 0 or an error number.
int make_flag(const watchdog_settings_t &settings) {
    if (::mkdir(settings.init_flag_dir, 0700) != 0 && errno != EEXIST) {
        return errno;
    }
    unique_fd flag(::open(settings.init_flag, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    return flag ? 0 : errno;
}

/// Writes the boot id into the mark beside the list, replacing it whole; 0 or an error number.
int write_mark(const watchdog_settings_t &settings, const std::string &boot_id) {
    if (boot_id.empty()) {
        return ENODATA;
    }
    int unused = 0;
    return -kvn3::replace_file(settings.boot_mark, boot_id + "\n",
                               std::string(settings.boot_mark) + ".new.XXXXXX", 0600, &unused);
}

std::string reason(int error) {
    return error == ENODATA ? "the boot id cannot be read" : std::strerror(error);
}

}  // namespace

bool initialise_once(const watchdog_settings_t &settings) {
    struct stat st {};
    if (::lstat(settings.init_flag, &st) == 0) {
        return false;
    }
    std::string boot_id;
    read_small_file(settings.boot_id, boot_id_limit, &boot_id);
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
        log_line(std::string("quickstop: cannot read ") + settings.boot_mark + ": " +
                     std::strerror(mark_error) +
                     "; whether the key was initialised in this boot is unknown: vorl -I is not "
                     "run and the reserved-drives list is kept",
                 priority_t::error);
        return false;
    }
    // Recorded first: a restart after this point, whatever happens to -I, never runs it again.
    const int flag_error = make_flag(settings);
    const int write_error = write_mark(settings, boot_id);
    if (flag_error != 0 && write_error != 0) {
        log_line(std::string("quickstop: cannot record the initialisation of this boot (") +
                     settings.init_flag + ": " + std::strerror(flag_error) + "; " +
                     settings.boot_mark + ": " + reason(write_error) +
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
                     reason(write_error) + "; " + settings.init_flag +
                     " alone records the initialisation of this boot",
                 priority_t::warning);
    }
    initialise_vorl(settings);
    return true;
}

}  // namespace quickstop
