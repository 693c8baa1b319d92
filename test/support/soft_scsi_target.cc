// Software SCSI logical unit with SPC-3/SPC-4 persistent reservations, answering SG_IO requests:
// its paths and its installation as the SG_IO request function.
#include "soft_scsi_target.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "soft_scsi_target_internal.h"
#include "test_files.h"
#include "transport/sg/sg_transport.h"

namespace vorl {

namespace soft_scsi {

namespace {

// Routes each SG_IO request to the software unit that owns the descriptor's file. Units add
// themselves to this process-wide list; target_request resolves the descriptor to a path, searches
// the units' paths for an equal string and passes the index found to handle as the nexus. The
// first unit installed swaps the request function in and the last one removed puts the earlier one
// back. The list has no lock of its own, so units must not come or go while requests run.
std::vector<soft_scsi_target *> &installed_targets() {
    static std::vector<soft_scsi_target *> targets;
    return targets;
}

sg_io_request_fn &previous_request_fn() {
    static sg_io_request_fn fn = nullptr;
    return fn;
}

int target_request(int fd, unsigned long request, void *arg) {
    const std::string path = fd_path(fd);
    if (!path.empty()) {
        for (soft_scsi_target *target : installed_targets()) {
            for (int i = 0; i < target->path_count(); ++i) {
                if (target->path(i) == path) {
                    return target->handle(i, request, arg);
                }
            }
        }
    }
    errno = ENOTTY;
    return -1;
}

}  // namespace

soft_scsi_target::soft_scsi_target() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "soft_scsi.XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    // Paths are compared as strings with the resolved descriptor path, so a symlink in the
    // temporary directory's name would prevent a match.
    dir_ = std::filesystem::canonical(tmpl);
    // Last, since a constructor that throws gets no destructor call to take the unit off the list.
    install();
}

soft_scsi_target::~soft_scsi_target() {
    uninstall();
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

int soft_scsi_target::add_path() {
    const int nexus = path_count();
    const std::filesystem::path file = dir_ / ("path" + std::to_string(nexus));
    const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "creating a target path");
    }
    ::close(fd);
    paths_.push_back(file.string());
    // Grows in step with `paths_`, as one nexus indexes both.
    pending_ua_.emplace_back();
    return nexus;
}

const std::string &soft_scsi_target::path(int nexus) const {
    return paths_.at(static_cast<size_t>(nexus));
}

unique_fd soft_scsi_target::open(int nexus) const {
    return unique_fd(::open(path(nexus).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

void soft_scsi_target::install() {
    if (installed_) {
        return;
    }
    auto &targets = installed_targets();
    // Saving again for a second unit would record target_request itself as the function to
    // restore.
    if (targets.empty()) {
        previous_request_fn() = replace_sg_io_request(&target_request);
    }
    targets.push_back(this);
    installed_ = true;
}

void soft_scsi_target::uninstall() {
    if (!installed_) {
        return;
    }
    auto &targets = installed_targets();
    std::erase(targets, this);
    if (targets.empty()) {
        replace_sg_io_request(previous_request_fn());
    }
    installed_ = false;
}

}  // namespace soft_scsi

}  // namespace vorl
