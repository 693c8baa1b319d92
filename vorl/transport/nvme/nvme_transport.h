// The NVMe transport: reservation commands to an NVMe namespace block device through the NVMe
// driver's passthrough ioctl (NVME_IOCTL_IO_CMD), Identify Controller through the admin
// passthrough for the disc's identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "transport/reservation_transport.h"

namespace vorl {

/// The namespace id of the NVMe namespace open on `fd` (NVME_IOCTL_ID), 0 when `fd` is not an
/// NVMe namespace. One ioctl, no file I/O.
uint32_t nvme_namespace_id(int fd);

/// The NVMe transport on `fd`, namespace `nsid`; `aptpl` makes registrations persist through
/// power loss.
std::unique_ptr<reservation_transport> make_nvme_transport(int fd, uint32_t nsid, bool aptpl);

/// Signature of the request function; the real one issues ioctl(2).
using nvme_request_fn = int (*)(int fd, unsigned long request, void *arg);
/// Replaces the request function (tests plug a software namespace in); returns the previous
/// one. Null restores the real one.
nvme_request_fn nvme_set_request(nvme_request_fn fn);

/// Size of the first Reservation Report buffer: the header and 63 registrants. A report that
/// announces more is asked for again with room for all of them.
inline constexpr size_t kNvmeReportBufferLen = 4096;

}  // namespace vorl
