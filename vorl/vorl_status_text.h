// Texts of command statuses, for messages.
#pragma once

#include <cstdint>

/// Text of a Linux masked SCSI status.
const char *vorl_pgr3_linux_non_MP_status(int32_t status);
/// Text of a multipath library result code.
const char *vorl_pgr3_linux_MP_status(int32_t status);
