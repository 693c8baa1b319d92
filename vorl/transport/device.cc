// The disc record's life: made closed, moved along the device list, its transport released with it.
#include "transport/device.h"

#include <utility>

#include "transport/reservation_transport.h"

namespace vorl {

disk_device_t::disk_device_t() = default;
disk_device_t::disk_device_t(std::string device_path) : path(std::move(device_path)) {}
disk_device_t::disk_device_t(disk_device_t &&) noexcept = default;
disk_device_t &disk_device_t::operator=(disk_device_t &&) noexcept = default;
disk_device_t::~disk_device_t() = default;

void disk_device_t::close() {
    transport.reset();
    fd.reset();
}

}  // namespace vorl
