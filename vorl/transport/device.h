// The disc a command works on: its path, its descriptor while a command runs, and the transport
// chosen for that descriptor.
#pragma once

#include <memory>
#include <string>

#include "unique_fd.h"

namespace vorl {

class reservation_transport;

/// One disc named on the command line; node of the device list.
struct disk_device_t {
    /// An earlier command of this run failed on the disc; later commands skip it.
    bool last_ioctl_failed = false;
    /// The path is a device-mapper multipath map: commands go through the multipath library.
    bool is_linux_MP_device = false;
    /// The last registration step of this run left the host key registered through this path
    /// (set by a registration or a take's check of it, cleared by an unregistration); the
    /// dispatcher records the disc in the registered-drives list from it.
    bool host_key_registered = false;
    std::string path;
    const char *device_type_name = "PGR3";
    /// Open only while a command runs on the disc.
    unique_fd fd;
    /// The transport chosen for `fd` (device_transport); dropped when the device closes.
    std::unique_ptr<reservation_transport> transport;

    /// Drops the transport and closes the descriptor.
    void close();

    disk_device_t();
    explicit disk_device_t(std::string device_path);
    disk_device_t(disk_device_t &&) noexcept;
    disk_device_t &operator=(disk_device_t &&) noexcept;
    ~disk_device_t();
};

}  // namespace vorl
