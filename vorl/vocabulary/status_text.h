// Texts of command statuses, for messages.
#pragma once

#include <cstdint>

namespace vorl {

/// Text of a Linux masked SCSI status.
const char *pgr3_linux_non_MP_status(int32_t status);
/// Text of a multipath library result code.
const char *pgr3_linux_MP_status(int32_t status);

}  // namespace vorl
