// The NVMe transport: reservation commands to an NVMe namespace block device through the NVMe
// driver's passthrough ioctl (NVME_IOCTL_IO_CMD), Identify Controller through the admin
// passthrough for the disc's identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "transport/controller_memo.h"
#include "transport/reservation_transport.h"

namespace vorl {

/// The namespace id of the NVMe namespace open on `fd` (NVME_IOCTL_ID), 0 when `fd` is not an
/// NVMe namespace. One ioctl, no file I/O.
uint32_t nvme_namespace_id(int fd);

/// The NVMe transport on `fd`, namespace `nsid`; `aptpl` makes registrations persist through
/// power loss. With the run's `memo` (may be null) the controller's host identifier is asked
/// once a run per controller.
std::unique_ptr<reservation_transport> make_nvme_transport(int fd, uint32_t nsid, bool aptpl,
                                                           controller_memo_t *memo = nullptr);

/// Signature of the request function; the real one issues ioctl(2).
using nvme_request_fn = int (*)(int fd, unsigned long request, void *arg);
/// Replaces the request function (tests plug a software namespace in); returns the previous
/// one. Null restores the real one.
nvme_request_fn nvme_set_request(nvme_request_fn fn);

/// Signature of the look-up of the controller behind a namespace descriptor: a name that stays
/// the same for every namespace of the controller, empty when it cannot be told. The real one
/// reads the block device's parent in sysfs (`nvmeK`; `nvme-subsysK` for a namespace head of
/// native multipath, whose admin commands go to one of its controllers).
using nvme_controller_fn = std::string (*)(int fd);
/// Replaces the look-up (tests name the controllers of a software namespace); returns the
/// previous one. Null restores the real one.
nvme_controller_fn nvme_set_controller_lookup(nvme_controller_fn fn);

/// Size of the first Reservation Report buffer: the header and 63 registrants. A report that
/// announces more is asked for again with room for all of them.
inline constexpr size_t kNvmeReportBufferLen = 4096;

}  // namespace vorl
