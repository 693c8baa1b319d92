// Records discs in the reserved-drives list through the library functions, as a run of vorl
// does after its commands, and merges them into the real file under its lock.
//   resdrv_writer [-r DRIVE | -u DRIVE]...   reserve (-r) or release (-u) the drives, one merge
//   resdrv_writer -t DRIVE                   for ever: reserve DRIVE and merge, release it and
//                                            merge (a process to kill at a random point)
// Exits with vorl's status for the merge (0, or 2 when the lock could not be had).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "vorl_reserved_drives.h"
#include "vorl_utils.h"

namespace {

void merge(const char *drive, resdrv_table_op_t op) {
    options_t options;
    vorl_set_default_option_values(&options);
    options.settings.quiet = B_TRUE;
    disk_device_t device;
    device.path = drive;
    options.current_device = &device;
    vorl_update_reserved_drives_list(&options, op);
    vorl_process_reserved_drives(&options);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "-t") == 0) {
        for (;;) {
            merge(argv[2], op_reserved);
            merge(argv[2], op_released);
        }
    }
    options_t options;
    vorl_set_default_option_values(&options);
    options.settings.quiet = B_TRUE;
    disk_device_t device;
    for (int i = 1; i + 1 < argc; i += 2) {
        const bool reserve = std::strcmp(argv[i], "-r") == 0;
        if (!reserve && std::strcmp(argv[i], "-u") != 0) {
            return 2;
        }
        device.path = argv[i + 1];
        options.current_device = &device;
        vorl_update_reserved_drives_list(&options, reserve ? op_reserved : op_released);
    }
    vorl_process_reserved_drives(&options);
    return 0;
}
