// The reservation assertion run by the watchdog.
#include "vorl_assert_reservations.h"

#include <cstdlib>

#include "vorl_help.h"
#include "vorl_ioctl.h"
#include "vorl_linux_multipath.h"
#include "vorl_pgr3_key_file.h"
#include "vorl_pgr3_status.h"
#include "vorl_reserved_drives.h"
#include "vorl_utils.h"

void vorl_assert_reservations(options_t *options_tab) {
    options_tab->assertion_run = B_TRUE;
    resdrv_list_t reserved_drives;
    const int load_cnt = vorl_load_reserved_drives_from_disk(options_tab, &reserved_drives);
    if (reserved_drives.empty()) {
        VORL_DEBUG(1, "No reserved drives found - nothing to do.\n");
        std::exit(e_ok);
    }

    const pgr3_key_t *my_key = nullptr;
    const char *my_key_str = nullptr;
    vorl_pgr3_get_host_key(options_tab, &my_key, &my_key_str);
    if (my_key_str == nullptr) {
        my_key_str = "";
    }
    VORL_DEBUG(1,
               "Found %d drive%s to test for reservations, checking against this hosts key of "
               "[%s]\n",
               load_cnt, load_cnt == 1 ? "" : "s", my_key_str);

    disk_device_t device = vorl_new_disk_device_node(options_tab, "null");
    options_tab->current_device = &device;
    options_tab->pgr3_status_key_only = B_TRUE;
    options_tab->quiet = B_TRUE;

    // The file's last line comes first; the first lost reservation ends the check.
    int result = 0;
    for (const resdrv_table_t &entry : reserved_drives) {
        device.path = entry.drive;
        device.is_linux_MP_device = vorl_pgr3_is_multipath_device(device.path.c_str());
        result = vorl_check_device_reservation(options_tab, my_key_str);
        if (result != 0) {
            break;
        }
    }

    int exit_status = e_ok;
    if (result != 0) {
        vorl_log(VORL_LOG_ERROR, "*** RESERVATION CONFLICT: lost reservation on device [%s]\n",
                 device.path.c_str());
        exit_status = 1;
    }
    VORL_DEBUG(1, "At end of check for lost reservations, exiting [%d]\n", exit_status);
    std::exit(exit_status);
}

int vorl_check_device_reservation(options_t *options_tab, const char *my_key_str) {
    const char *path = options_tab->current_device->path.c_str();
    VORL_DEBUG(1, "Checking device [%s] still has our reservation key [%s]\n", path, my_key_str);
    if (vorl_device_open(options_tab) != B_TRUE) {
        vorl_log(VORL_LOG_ERROR, "Cannot open device [%s] continuing to next\n", path);
        return 0;
    }
    const int result = vorl_pgr3_status_check_reservation(options_tab, my_key_str, 0);
    vorl_device_close(options_tab);
    return result;
}
