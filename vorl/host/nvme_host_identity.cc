// The host's NVMe identity: host NQN and host identifier.
#include "host/nvme_host_identity.h"

// POSIX calls rather than std::filesystem and file streams: this unit is linked into every vorl
// run, and with libstdc++ linked statically those would bring in its locale and wide-character
// support, about a hundred more library functions the loader binds at every start.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "fd_io.h"
#include "unique_fd.h"
#include "vocabulary/log.h"

namespace vorl {

namespace {

/// Most bytes read of an identity file (a sysfs attribute is one page at most).
constexpr size_t kIdentityFileLimit = 4096;

/// The first line of `path` without surrounding blanks; nullopt when it cannot be read.
std::optional<std::string> first_line(const std::string &path) {
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string line;
    if (!fd || kvn3::read_all(fd.get(), &line, kIdentityFileLimit) != 0) {
        return std::nullopt;
    }
    line.erase(std::min(line.find('\n'), line.size()));
    const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    line.erase(line.begin(), std::find_if_not(line.begin(), line.end(), blank));
    line.erase(std::find_if_not(line.rbegin(), line.rend(), blank).base(), line.end());
    return line;
}

/// A UUID in its 36-character text form.
bool is_uuid(const std::string &text) {
    if (text.size() != 36) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        // The dashes divide the text into groups of 8, 4, 4, 4 and 12. Digits may be of either
        // case, and the version and variant digits are not looked at.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

// Looks only for characters other than '0' and '-', so an empty text would pass too. Call it after
// is_uuid has accepted the text.
bool all_zero_uuid(const std::string &text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == '0' || c == '-'; });
}

/// One connected fabrics controller: its name and the identity it was connected with.
struct connection_t {
    std::string name;
    std::string hostnqn;
    // Empty when the controller's file cannot be read; it then differs from any valid configured
    // identifier and is reported.
    std::string hostid;
};

/// `dir`/`name`.
std::string path_in(const std::string &dir, const std::string &name) {
    std::string path;
    path.reserve(dir.size() + 1 + name.size());
    path.append(dir).append(1, '/').append(name);
    return path;
}

/// The fabrics controllers of this host: those with a node in `dev_dir`.
std::vector<connection_t> fabrics_connections(const std::string &controllers,
                                              const std::string &dev_dir) {
    std::vector<connection_t> out;
    const std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir(controllers.c_str()), &::closedir);
    if (!dir) {
        return out;
    }
    while (const dirent *entry = ::readdir(dir.get())) {
        const std::string name = entry->d_name;
        struct stat node {};
        if (name == "." || name == ".." || ::stat(path_in(dev_dir, name).c_str(), &node) != 0) {
            continue;  // not reachable from this host's /dev: another host's connection
        }
        const std::string controller = path_in(controllers, name);
        const std::optional<std::string> nqn = first_line(controller + "/hostnqn");
        if (!nqn) {
            continue;  // a PCIe controller: no connection identity
        }
        out.push_back({name, *nqn, first_line(controller + "/hostid").value_or(std::string{})});
    }
    std::sort(out.begin(), out.end(),
              [](const connection_t &a, const connection_t &b) { return a.name < b.name; });
    return out;
}

}  // namespace

nvme_host_paths_t &nvme_host_paths() {
    // One object for the whole process, handed out by reference: a changed path takes effect at
    // the next call of the functions below. Nothing here guards it against a change during a
    // check.
    static nvme_host_paths_t paths;
    return paths;
}

bool nvme_driver_present() {
    struct stat st {};
    // A stat that fails for another reason than absence also counts as no driver.
    return ::stat(nvme_host_paths().nvme_module.c_str(), &st) == 0;
}

std::vector<std::string> nvme_host_identity_problems() {
    const nvme_host_paths_t &paths = nvme_host_paths();
    const std::vector<connection_t> connections =
        fabrics_connections(paths.controllers, paths.dev_dir);
    std::vector<std::string> problems;
    if (connections.empty()) {
        return problems;
    }
    const std::optional<std::string> hostnqn = first_line(paths.hostnqn);
    const std::optional<std::string> hostid = first_line(paths.hostid);
    if (!hostnqn || hostnqn->empty()) {
        problems.push_back("NVMe host NQN missing: " + paths.hostnqn +
                           " cannot be read or is empty");
    } else if (hostnqn->rfind("nqn.", 0) != 0) {
        problems.push_back("NVMe host NQN malformed in " + paths.hostnqn + ": [" + *hostnqn + "]");
    }
    if (!hostid || hostid->empty()) {
        problems.push_back("NVMe host identifier missing: " + paths.hostid +
                           " cannot be read or is empty");
    } else if (!is_uuid(*hostid)) {
        problems.push_back("NVMe host identifier malformed in " + paths.hostid + ": [" + *hostid +
                           "]");
    } else if (all_zero_uuid(*hostid)) {
        problems.push_back("NVMe host identifier in " + paths.hostid +
                           " is all zeros: every host using it is the same host to a namespace");
    }
    for (const connection_t &c : connections) {
        const bool nqn_differs = hostnqn && hostnqn->rfind("nqn.", 0) == 0 && c.hostnqn != *hostnqn;
        const bool id_differs = hostid && is_uuid(*hostid) && c.hostid != *hostid;
        if (nqn_differs || id_differs) {
            problems.push_back("NVMe controller " + c.name + " is connected with host NQN [" +
                               c.hostnqn + "] and host identifier [" + c.hostid +
                               "], not the configured ones: its reservations belong to another "
                               "host");
        }
    }
    return problems;
}

bool check_nvme_host_identity() {
    const std::vector<std::string> problems = nvme_host_identity_problems();
    for (const std::string &problem : problems) {
        // The problem is passed as an argument, not as the format, since it contains text from
        // files in which a '%' may occur.
        log_message(VORL_LOG_ERROR, "%s\n", problem.c_str());
    }
    // The advice follows once after the list, however many problems there are.
    if (!problems.empty()) {
        log_message(VORL_LOG_ERROR,
                    "NVMe reservations belong to the host identifier: give this host its own "
                    "host NQN and host identifier (%s, %s) and connect with them\n",
                    nvme_host_paths().hostnqn.c_str(), nvme_host_paths().hostid.c_str());
    }
    return problems.empty();
}

}  // namespace vorl
