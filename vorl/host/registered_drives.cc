// The registered-drives list, kept with the code of the reserved-drives list.
#include "host/registered_drives.h"

#include <cstring>

#include "vocabulary/log.h"
#include "vocabulary/paths.h"

namespace vorl {

registered_drives_files::registered_drives_files() {
    const char *reserved = file_paths.reserved_drives;
    const char *slash = std::strrchr(reserved, '/');
    // The slash stays in the directory: "/a/b" gives "/a/". Without a slash the directory is empty
    // and both names are relative to the working directory.
    const std::string dir = slash == nullptr ? std::string() : std::string(reserved, slash + 1);
    path_ = dir + kRegisteredDrivesName;
    lock_path_ = dir + kRegisteredDrivesLockName;
}

int load_registered_drives_for_check(drive_list_t &registered_drives) {
    // `files()` hands out pointers into the strings of `names`, so the object must stay alive
    // until the load returns.
    const registered_drives_files names;
    return load_drive_list_for_check(names.files(), registered_drives);
}

void clear_registered_drives(bool quiet) {
    const registered_drives_files names;
    clear_drive_list(names.files(), quiet);
}

}  // namespace vorl
