// Link chains and leftovers of the files vorl replaces through a private copy.
//
// A copy is named <file><suffix><pid>, so a run killed between creating and renaming it leaves
// it behind. The next run that writes the same file removes such copies, but only those that
// certainly belong to nobody: a regular file (never a link), whose process is gone, and which
// has not been written for a few seconds (a process of another pid namespace sharing the
// directory would still be writing its copy).
#include "host/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <vector>

#include "dead_copies.h"
#include "path_names.h"

namespace vorl {

namespace {

/// Links followed at most, as the kernel's own path walk.
constexpr int kMaxLinks = 40;

}  // namespace

std::string parent_dir(const std::string &path) {
    return kvn3::parent_dir(path);
}

std::string base_name(const std::string &path) {
    return kvn3::base_name(path);
}

std::string resolve_link_chain(const std::string &path) {
    std::string current = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                return current;
            }
            return std::string();
        }
        if (!S_ISLNK(st.st_mode)) {
            return current;
        }
        if (links == kMaxLinks) {
            break;
        }
        std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t len = readlink(current.c_str(), target.data(), target.size());
        if (len < 0) {
            return std::string();
        }
        if (static_cast<size_t>(len) >= target.size()) {
            // The link changed under us; read it again on the next round.
            --links;
            continue;
        }
        const std::string_view next(target.data(), static_cast<size_t>(len));
        if (next.front() == '/') {
            current = next;
        } else {
            // A relative target names a path from the link's own directory.
            std::string joined = parent_dir(current);
            joined += '/';
            joined += next;
            current = std::move(joined);
        }
    }
    errno = ELOOP;
    return std::string();
}

int remove_dead_leftovers(int dir_fd, const std::string &prefix, time_t min_age_s) {
    return kvn3::remove_dead_copies(dir_fd, prefix, min_age_s);
}

}  // namespace vorl
