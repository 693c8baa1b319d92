// The disc a command works on: its path, its descriptor while a command runs, and the transport
// chosen for that descriptor; how a disc is opened and closed.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "unique_fd.h"

namespace vorl {

class controller_memo_t;
class reservation_transport;

/// One disc named on the command line or listed in a drive list.
struct disk_device_t {
    /// An earlier command of this run failed on the disc; later commands skip it.
    bool failed_earlier = false;
    /// The path is a device-mapper multipath map: commands go through the multipath library.
    bool multipath = false;
    /// The path is a SCSI disc by its device number: its commands go through SG_IO without
    /// asking first whether it is an NVMe namespace.
    bool scsi_disc = false;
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
    /// What the run has learnt of the controllers behind its discs, owned by the run (the
    /// assertion); null where each transport asks for itself.
    controller_memo_t *controller_memo = nullptr;

    /// Drops the transport and closes the descriptor.
    void close();

    disk_device_t();
    explicit disk_device_t(std::string device_path);
    disk_device_t(disk_device_t &&) noexcept;
    disk_device_t &operator=(disk_device_t &&) noexcept;
    ~disk_device_t();
};

/// The discs of a run, in command-line order.
using disk_device_list_t = std::list<disk_device_t>;

/// A closed record for `path`; throws `fatal_error` (device_record_memory) when memory runs out.
disk_device_t make_disk_device(const char *path);
/// Appends a closed record for `path` at the tail of `devices`; throws as make_disk_device.
void append_disk_device(disk_device_list_t &devices, const char *path);

/// Opens `device` read-only and non-blocking; false after logging why it could not.
bool open_device(disk_device_t &device);
/// Opens `device` read-only and non-blocking without a message; 0, or the errno of the open.
int try_open_device(disk_device_t &device);
/// Closes `device` and drops its transport.
void close_device(disk_device_t &device);
/// Test seam: the open(2) the discs are opened with (null restores it); returns the previous.
using device_open_fn = int (*)(const char *path, int flags);
device_open_fn set_device_open(device_open_fn fn);

}  // namespace vorl
