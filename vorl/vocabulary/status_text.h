// Texts of command statuses, for messages.
#pragma once

#include <cstdint>

namespace vorl {

/// Text of a Linux masked SCSI status.
const char *scsi_status_text(int32_t status);
/// Text of a multipath library result code.
const char *multipath_result_text(int32_t status);

}  // namespace vorl
