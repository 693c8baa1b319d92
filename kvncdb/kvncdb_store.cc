// Reading and atomically rewriting the kvncdb store.
#include "kvncdb_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "atomic_file.h"
#include "fd_io.h"
#include "path_names.h"
#include "unique_fd.h"

namespace kvncdb {
namespace {

/// A store far larger than any configuration is refused rather than read into memory.
constexpr size_t max_store_size = 16 << 20;

/// The key of a "key=value" line, or empty for any other line.
std::string_view line_key(std::string_view line) {
    size_t eq = line.find('=');
    return eq == std::string_view::npos ? std::string_view{} : line.substr(0, eq);
}

/// Loads the store at `path` into `*text`; a missing store is empty. Returns 0 or an errno.
int load(const char *path, std::string *text) {
    const int error = load_store(path, text);
    return error == ENOENT ? 0 : error;
}

/// Name of the copies a writer makes beside the store: "<store>.new." and six characters.
constexpr std::string_view temp_infix = ".new.";
constexpr size_t temp_suffix_length = 6;

/// Removes copies left beside the store by writers that were killed. Called with the store's
/// lock held, so no copy of a live writer exists.
void remove_leftovers(const std::string &path) {
    const std::string dir = kvn3::parent_dir(path);
    const std::string prefix = kvn3::base_name(path) + std::string(temp_infix);
    DIR *d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (const dirent *entry = ::readdir(d)) {
        const std::string_view name(entry->d_name);
        if (name.size() == prefix.size() + temp_suffix_length &&
            name.substr(0, prefix.size()) == prefix) {
            ::unlinkat(::dirfd(d), entry->d_name, 0);
        }
    }
    ::closedir(d);
}

/// Writes `text` to a new file beside `path`, syncs it and renames it over `path`. A failed sync
/// of the directory after the rename leaves the new store in place; it is reported in
/// `*sync_error`, not as a failure.
int replace(const std::string &path, std::string_view text, int *sync_error) {
    int dir_sync_error = 0;
    const int error = kvn3::replace_file(path, text, path + std::string(temp_infix) + "XXXXXX",
                                         0644, &dir_sync_error);
    *sync_error = -dir_sync_error;
    return -error;
}

}  // namespace

int load_store(const char *path, std::string *text) {
    // Not blocking: the open of a FIFO would wait for a writer for ever, and with it vorl -a.
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        return errno;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        // What a read of it would meet (a directory), or would wait for (a FIFO, a device).
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    return -kvn3::read_all(fd.get(), text, max_store_size);
}

bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > max_key_length) {
        return false;
    }
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == '-';
        if (!ok) {
            return false;
        }
    }
    return true;
}

bool valid_value(std::string_view value) {
    if (value.size() > max_value_length) {
        return false;
    }
    for (char c : value) {
        if (c == '\n' || c == '\r' || c == '\0') {
            return false;
        }
    }
    return true;
}

bool find_value(std::string_view text, std::string_view key, std::string *value) {
    bool found = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!key.empty() && line_key(line) == key) {
            value->assign(line.substr(key.size() + 1));
            found = true;
        }
    }
    return found;
}

std::string with_value(std::string_view text, std::string_view key, std::string_view value) {
    std::string out;
    out.reserve(text.size() + key.size() + value.size() + 2);
    bool written = false;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line_key(line) == key) {
            if (written) {
                continue;
            }
            written = true;
            out.append(key).append("=").append(value).append("\n");
            continue;
        }
        out.append(line).append("\n");
    }
    if (!written) {
        out.append(key).append("=").append(value).append("\n");
    }
    return out;
}

lookup_t read_value(const char *path, std::string_view key, std::string *value, int *error) {
    std::string text;
    *error = load(path, &text);
    if (*error != 0) {
        return lookup_t::failed;
    }
    return find_value(text, key, value) ? lookup_t::found : lookup_t::missing;
}

int write_value(const char *path, std::string_view key, std::string_view value, int *sync_error) {
    int ignored_sync_error = 0;
    if (sync_error == nullptr) {
        sync_error = &ignored_sync_error;
    }
    *sync_error = 0;
    if (!valid_key(key) || !valid_value(value)) {
        return EINVAL;
    }
    const std::string store(path);
    if (::mkdir(kvn3::parent_dir(store).c_str(), 0755) != 0 && errno != EEXIST) {
        return errno;
    }
    // Writers take turns so that no update is lost; readers need no lock, as the store is only
    // ever replaced whole.
    unique_fd lock(::open((store + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) {
        return errno;
    }
    int rc;
    do {
        rc = ::flock(lock.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return errno;
    }
    remove_leftovers(store);
    std::string text;
    int error = load(path, &text);
    if (error != 0) {
        // A store that cannot be read must not be replaced by one holding only this key.
        return error;
    }
    return replace(store, with_value(text, key, value), sync_error);
}

}  // namespace kvncdb
