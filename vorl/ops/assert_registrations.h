// The assertion's check of a disc on which this host is a registrant, and the lines that report
// a lost registration or an unregistered path.
#pragma once

#include <cstdint>
#include <string>

#include "ops/nexus_probe.h"
#include "transport/device.h"
#include "vocabulary/settings.h"

namespace vorl {

/// Results of a disc check beyond those of check_device_reservation (0 held, 1 no
/// holder, 2 another holder, 3 unreadable).
enum : int {
    /// The key is on the disc, but the path checked holds no registration.
    kCheckPathUnregistered = 4,
    /// This host's key is no longer registered on the disc.
    kCheckKeyGone = 5,
};

/// Checks that the open `device` lists `my_key_str` (colon form) among its registered keys and
/// that its path is registered: 0, kCheckKeyGone, kCheckPathUnregistered, or 3 when either
/// could not be read (the last outcome goes to `detail`).
int check_open_registration(const settings_t &settings, disk_device_t &device,
                            const char *my_key_str, std::string *detail);

/// The result for a disc whose reservation (or registration) was found as it should be, after
/// the probe of its path (registered under `my_key_str`, colon form, where the transport tells
/// the key): 0, kCheckPathUnregistered, or 3 with the probe's outcome in `detail`.
int check_path_registration(const settings_t &settings, disk_device_t &device,
                            const char *my_key_str, std::string *detail);

/// Writes the error lines of a registrant disc that failed its check with `result`.
void report_lost_registration(const char *path, int result, const char *detail,
                              const char *my_key_str, uint32_t budget_ms);

/// The error line of a disc whose path is not registered although the key is listed.
void report_unregistered_path(const char *path, const char *my_key_str);

}  // namespace vorl
