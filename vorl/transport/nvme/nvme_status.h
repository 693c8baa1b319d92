// What an NVMe command came back with, classified into the four outcomes of the reservation
// transport.
#pragma once

#include <cstdint>

#include "vocabulary/reply.h"

namespace vorl {

/// The status of a reservation conflict.
inline constexpr int32_t kNvmeStatusReservationConflict = 0x083;

/// Outcome of one NVMe passthrough request: `result` is what the ioctl returned (negative: the
/// request failed with `error`; 0: success; positive: the command's status field, Status Code
/// Type and Status Code with the More, Do Not Retry and retry-delay bits above them). Writes
/// the description into `reply`; `reply.status` holds the SCSI status the messages name
/// (RESERVATION CONFLICT for a conflict, else 0).
void classify_nvme(int32_t result, int error, pr_reply_t &reply);

/// Name of a status (Status Code Type and Status Code, bits 10:0), or null.
const char *nvme_status_name(uint16_t status);

}  // namespace vorl
