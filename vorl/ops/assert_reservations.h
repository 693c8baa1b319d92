// The reservation assertion run by the watchdog.
#pragma once

#include <cstdint>
#include <string>

#include "store_numbers.h"
#include "transport/device.h"
#include "vocabulary/process_end.h"
#include "vocabulary/settings.h"

namespace vorl {

/// Default SG_IO timeout of one command of the assertion, in milliseconds.
inline constexpr uint32_t kAssertCommandTimeoutMsDefault = kvn3::assert_command_timeout_ms.fallback;
/// Default time within which the whole assertion answers, in milliseconds.
inline constexpr uint32_t kAssertBudgetMsDefault = kvn3::assert_budget_ms.fallback;
/// Most discs checked at the same time.
inline constexpr unsigned kAssertMaxWorkers = 16;

/// Checks every disc of the reserved-drives file (for its reservation) and of the
/// registered-drives file (for this host's registration) within the assertion budget: the main
/// thread one after another, helpers beside it when the checks run long; the status (0 all held,
/// 1 lost) is to end the process at once, not waiting for checks still blocked in the kernel.
/// With a multipath disc listed, when the budget ends with the main thread still in a check, the
/// process ends from a watcher thread (through the exit hook). A list file that exists but cannot
/// be read throws `fatal_error` (reserved_drives_file). The assertion's own settings (assertion
/// run, key only, quiet) are set in `settings`.
process_end_t assert_reservations(settings_t &settings);

/// The assertion without the end of the process: its exit status (0 all held, 1 lost). Checks
/// that do not finish within the budget are left running.
int assert_reservations_status(settings_t &settings);

/// Checks `device` against `my_key_str`; 0 held (or its path names no device any more), 1 no
/// holder, 2 another holder (its key, colon form, goes to `detail`), 3 the reservation could not
/// be read, also when the device could not be opened for another reason until the deadline (the
/// last outcome goes to `detail`), 4 (kCheckPathUnregistered) held by this host's key but not
/// registered through this path. With `registrant` the check is of the registration only
/// (check_open_registration).
int check_device_reservation(const settings_t &settings, disk_device_t &device,
                             const char *my_key_str, std::string *detail = nullptr,
                             bool registrant = false);

/// Test seam: called with the exit status just before the assertion hands it back to end the
/// process.
void assert_set_exit_hook(void (*hook)(int status));

}  // namespace vorl
