// Texts of command statuses, for messages.
#pragma once

#include <cstdint>

#include "vorl_device.h"
#include "vorl_reply.h"

/// Text of a Linux masked SCSI status.
const char *vorl_pgr3_linux_non_MP_status(int32_t status);
/// Text of a multipath library result code.
const char *vorl_pgr3_linux_MP_status(int32_t status);
/// Text of a status value for the kind of `device` (multipath or not; plain when null).
const char *vorl_pgr3_OS_agnostic_scsi_status(const disk_device_t *device, int32_t status);
/// Text of a reply for messages: the status text of the device's kind when the device gave a
/// status, else the description of what happened (a host error, a short reply, ...).
const char *vorl_pgr3_reply_text(const disk_device_t *device, const pr_reply_t &reply);
