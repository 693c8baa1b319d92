// Release.
#include "ops/release.h"

#include <string>

#include "ops/keys.h"
#include "transport/device_transport.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/reservation_codes.h"
#include "vocabulary/status_text.h"

namespace vorl {

namespace {

/// RELEASE of the reservation this host holds, after registering this path again (the listed
/// key may be another path's), then the unregistration.
release_outcome_t release_held(const settings_t &settings, disk_device_t &device,
                               const pgr3_key_t *my_key) {
    const char *path = device.path.c_str();
    if (my_key == nullptr || !pgr3_register_key(settings, device, my_key)) {
        VORL_DEBUG(1, "Key registration failed during PGR3 release - returning -1\n");
        return release_outcome_t::kept;
    }
    VORL_DEBUG(1, "Key is registered on disk - performing release\n");
    prout_params_t prout_params{
        .key = *my_key,
        .scope = 0,
        .type = reservation_type_code(settings, scheme_SCSI),
        .action = PR_OUT_RELEASE,
    };
    const pr_reply_t reply = transport_reserve_out(settings, device, prout_params);
    if (reply.result < 0) {
        VORL_DEBUG(1, "*** ioctl() call failed when pgr3 releasing disk\n");
        return release_outcome_t::kept;
    }
    if (reply.outcome != pr_outcome_t::good) {
        const char *status_text = reply_text(&device, reply);
        if (!settings.quiet) {
            log_message(VORL_LOG_INFO, "%s: release failed - %s\n", path, status_text);
        }
        VORL_DEBUG(1, "Release failed with error: %s\n", status_text);
        return release_outcome_t::kept;
    }
    if (!settings.quiet) {
        log_message(VORL_LOG_INFO, "%s: successfully released.\n", path);
    }
    // The reservation is gone either way, so the disc stays off the list; a registration that
    // may be left behind (it could still let this host write) fails the release. The
    // unregistration reports why.
    return pgr3_unregister_key(settings, device, my_key) ? release_outcome_t::released
                                                         : release_outcome_t::key_left;
}

}  // namespace

release_outcome_t pgr3_release(const settings_t &settings, disk_device_t &device) {
    const pgr3_key_t *my_key = nullptr;
    const reservation_view_t view = pgr3_read_holder_for_this_host(settings, device, &my_key);
    switch (view.holder) {
        case holder_t::unreadable:
            // Without the holder nothing can be said of the release: report the failure and keep
            // the disc on the reserved list.
            log_message(VORL_LOG_ERROR, "*** %s: cannot read the reservation before release - %s\n",
                        device.path.c_str(), reply_text(&device, view.reply));
            return release_outcome_t::kept;
        case holder_t::none:
            VORL_DEBUG(1, "No reservation held - nothing to do\n");
            return release_outcome_t::not_held;
        case holder_t::other:
            log_message(VORL_LOG_ERROR,
                        "*** Reservation conflict: reservation is held by a different key [%s]!\n",
                        key_to_hex_text(view.holder_key, true).c_str());
            return release_outcome_t::not_held;
        case holder_t::me:
            break;
    }
    return release_held(settings, device, my_key);
}

bool release_failed(release_outcome_t outcome) {
    return outcome == release_outcome_t::kept || outcome == release_outcome_t::key_left;
}

}  // namespace vorl
