// Release.
#pragma once

#include "transport/device.h"
#include "vocabulary/settings.h"

namespace vorl {

/// What a release did to the disc.
enum class release_outcome_t {
    /// The reservation and this host's registration are gone.
    released,
    /// There was nothing of this host's to release: no reservation, or another host's.
    not_held,
    /// The reservation is kept (it could not be read, the key not registered again, or the
    /// RELEASE was refused): the disc stays on the reserved list.
    kept,
    /// The reservation is gone, but this host's registration may be left behind (it could
    /// still let this host write): the release fails, the disc leaves the list.
    key_left,
};

/// Gives up this host's reservation and registration on the open `device`.
release_outcome_t pgr3_release(const settings_t &settings, disk_device_t &device);
/// Whether the release counts as failed for the command's result.
bool release_failed(release_outcome_t outcome);

}  // namespace vorl
