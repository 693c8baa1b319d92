// Reserve and take.
#pragma once

#include <cstdint>

#include "transport/device.h"
#include "vocabulary/pr_records.h"
#include "vocabulary/settings.h"

namespace vorl {

/// Reserves the open `device`; true when reserved, else false with the reason (the SCSI status or
/// library code of the refusal, 1 when the key could not be registered) in `*failure_status`
/// when given.
bool pgr3_reserve(const settings_t &settings, disk_device_t &device,
                  int32_t *failure_status = nullptr);
/// Takes the reservation of the open `device` from its holder; true when this host holds it at
/// the end. When the disc is free the take is a reserve, whose refusal goes to `*failure_status`.
/// With -K (`pgr3_take_key`) it removes that key instead and registers nothing: this host's key
/// must already be registered, else it fails at once ("... is not registered on device [...]:
/// takes nothing") and sends nothing but READ KEYS.
bool pgr3_preempt(const settings_t &settings, disk_device_t &device,
                  int32_t *failure_status = nullptr);
/// Attempts reserve and take make before giving up: 1 + pgr3_retry, never less than 1.
uint64_t pgr3_attempt_count(const settings_t &settings);

}  // namespace vorl
