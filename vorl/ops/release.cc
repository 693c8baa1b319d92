// Release.
#include "ops/release.h"

#include <string>

#include "host/key_file.h"
#include "host/reserved_drives.h"
#include "ops/keys.h"
#include "ops/wrappers.h"
#include "transport/device_transport.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/reservation_codes.h"
#include "vocabulary/status_text.h"

namespace vorl {

int32_t pgr3_release(const settings_t &settings, disk_device_t &device,
                     resdrv_list_t &list_changes) {
    const pgr3_key_t *my_key = nullptr;
    const char *my_key_str = nullptr;
    read_host_key_and_align_multipath_conf(settings, &my_key, &my_key_str);

    prout_params_t prout_params{
        .key = my_key != nullptr ? *my_key : pgr3_key_t{},
        .scope = 0,
        .type = reservation_type_code(settings, scheme_SCSI),
        .action = PR_OUT_RELEASE,
    };

    int32_t result = 0;
    bool not_released = false;
    const char *path = device.path.c_str();

    const reservation_view_t view =
        pgr3_read_holder(settings, device, my_key_str != nullptr ? my_key_str : "");
    switch (view.holder) {
        case holder_t::unreadable:
            // Without the holder nothing can be said of the release: report the failure and keep
            // the disc on the reserved list.
            log_message(VORL_LOG_ERROR, "*** %s: cannot read the reservation before release - %s\n",
                        path, pgr3_reply_text(&device, view.reply));
            update_drive_reservation_status(list_changes, path, op_reserved);
            return -1;
        case holder_t::none:
            VORL_DEBUG(1, "No reservation held - nothing to do\n");
            return 0;
        case holder_t::other:
            log_message(VORL_LOG_ERROR,
                        "*** Reservation conflict: reservation is held by a different key [%s]!\n",
                        key_to_hex_text(view.holder_key, true).c_str());
            return 0;
        case holder_t::me:
            break;
    }

    if (my_key == nullptr || !pgr3_register_key(settings, device, my_key)) {
        VORL_DEBUG(1, "Key registration failed during PGR3 release - returning -1\n");
        result = -1;
        not_released = true;
    } else {
        VORL_DEBUG(1, "Key is registered on disk - performing release\n");
        pr_reply_t reply;
        const int32_t rc = pgr3_reserve_out_wrapper(settings, device, &prout_params, &reply);
        if (rc < 0) {
            VORL_DEBUG(1, "*** ioctl() call failed when pgr3 releasing disk\n");
            result = -1;
            not_released = true;
        } else if (reply.outcome != pr_outcome_t::good) {
            const char *status_text = pgr3_reply_text(&device, reply);
            if (!settings.quiet) {
                log_message(VORL_LOG_INFO, "%s: release failed - %s\n", path, status_text);
            }
            VORL_DEBUG(1, "Release failed with error: %s\n", status_text);
            result = -1;
            not_released = true;
        } else {
            if (!settings.quiet) {
                log_message(VORL_LOG_INFO, "%s: successfully released.\n", path);
            }
            // The reservation is gone either way, so the disc stays off the list; a
            // registration that may be left behind (it could still let this host write) fails
            // the release. The unregistration reports why.
            result = pgr3_unregister_key(settings, device, my_key) ? 0 : -1;
        }
    }

    if (not_released) {
        update_drive_reservation_status(list_changes, path, op_reserved);
    }
    return result;
}

}  // namespace vorl
