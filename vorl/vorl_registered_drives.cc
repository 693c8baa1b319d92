// The registered-drives list, kept with the code of the reserved-drives list.
#include "vorl_registered_drives.h"

#include <cstring>

#include "vorl_log.h"
#include "vorl_paths.h"

// The directory is cut after the last slash, slash included, so "/a/b" gives "/a/" and the names
// can be appended directly. A path without a slash gives an empty directory, and both files are
// then relative to the working directory.
registered_drives_files::registered_drives_files() {
    const char *reserved = vorl_paths.reserved_drives;
    const char *slash = std::strrchr(reserved, '/');
    const std::string dir = slash == nullptr ? std::string() : std::string(reserved, slash + 1);
    path_ = dir + kRegisteredDrivesName;
    lock_path_ = dir + kRegisteredDrivesLockName;
}

int vorl_load_registered_drives_for_check(resdrv_list_t &registered_drives) {
    const registered_drives_files names;
    return vorl_load_drive_list_for_check(names.files(), registered_drives);
}

void vorl_process_registered_drives(resdrv_list_t &changes, boolean_t quiet) {
    // With nothing to merge, the function returns before the file names are even built.
    if (changes.empty()) {
        return;
    }
    VORL_DEBUG(1, "Merging registered drives list changes with on disk list.\n");
    const registered_drives_files names;
    vorl_merge_drive_list_changes(names.files(), changes, quiet);
}

void vorl_clear_registered_drives(boolean_t quiet) {
    const registered_drives_files names;
    vorl_clear_drive_list(names.files(), quiet);
}
