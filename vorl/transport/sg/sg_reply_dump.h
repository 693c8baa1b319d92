// The diagnostic dump of an SG_IO reply header, part of the SG_IO transport (the one place
// besides its source that sees the driver's header).
#pragma once

#include <scsi/sg.h>

#include <cstdint>

#include "transport/device.h"

namespace vorl {

/// Twelve level-2 debug lines describing a request's reply header; the masked status is named
/// from the multipath table when `device` is a multipath map.
void dump_sg_io_reply(const disk_device_t *device, int32_t status, const sg_io_hdr_t &io_hdr);

}  // namespace vorl
