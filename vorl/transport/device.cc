// The disc record's life: made closed, moved along the device list, opened and closed around a
// command, its transport released with it.
#include "transport/device.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "transport/reservation_transport.h"
#include "vocabulary/fatal.h"
#include "vocabulary/log.h"

namespace vorl {

// The special members are defined here, where reservation_transport.h is included, because the
// header only declares the class and unique_ptr needs the complete type to delete it.
disk_device_t::disk_device_t() = default;
disk_device_t::disk_device_t(std::string device_path) : path(std::move(device_path)) {}
disk_device_t::disk_device_t(disk_device_t &&) noexcept = default;
disk_device_t &disk_device_t::operator=(disk_device_t &&) noexcept = default;
disk_device_t::~disk_device_t() = default;

void disk_device_t::close() {
    // The transport was made for this descriptor, so it goes first, while the descriptor is still
    // open.
    transport.reset();
    fd.reset();
}

disk_device_t make_disk_device(const char *path) {
    disk_device_t device;
    try {
        device.path = path;
    } catch (const std::bad_alloc &) {
        log_message(VORL_LOG_ERROR, "Out of memory for disk device!\n");
        throw fatal_error(fatal_cause::device_record_memory);
    }
    return device;
}

void append_disk_device(disk_device_list_t &devices, const char *path) {
    disk_device_t device = make_disk_device(path);
    try {
        // If the list node cannot be allocated, push_back leaves the list as it was, so the
        // records added earlier survive the throw.
        devices.push_back(std::move(device));
    } catch (const std::bad_alloc &) {
        log_message(VORL_LOG_ERROR, "Out of memory for disk device structure!\n");
        throw fatal_error(fatal_cause::device_record_memory);
    }
}

namespace {

int open_disc(const char *path, int flags) {
    return ::open(path, flags);
}

device_open_fn device_open = &open_disc;

}  // namespace

device_open_fn set_device_open(device_open_fn fn) {
    const device_open_fn previous = device_open;
    // The pointer is never null, so try_open_device can call it unchecked.
    device_open = fn != nullptr ? fn : &open_disc;
    return previous;
}

int try_open_device(disk_device_t &device) {
    // The old transport must go before a reopen. The kernel hands out the lowest free number, so a
    // disc closed as descriptor 5 may come back as 5, and device_transport, which compares
    // numbers, would keep the stale transport.
    device.close();
    VORL_DEBUG(1, "Opening device: %s\n", device.path.c_str());
    device.fd.reset(device_open(device.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!device.fd) {
        // A substituted open may fail without setting errno. EIO then stands in, so that 0 is
        // returned only for an open disc.
        return errno != 0 ? errno : EIO;
    }
    VORL_DEBUG(1, "Device [%s] opened with FD: %d\n", device.path.c_str(), device.fd.get());
    return 0;
}

bool open_device(disk_device_t &device) {
    const int err = try_open_device(device);
    if (err != 0) {
        log_message(VORL_LOG_ERROR, "Can't open %s: %s\n", device.path.c_str(), strerror(err));
        return false;
    }
    return true;
}

void close_device(disk_device_t &device) {
    VORL_DEBUG(1, "Closing fd device\n");
    device.close();
}

}  // namespace vorl
