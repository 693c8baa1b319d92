// The registered-drives list: the discs on which this host registered its key without
// necessarily holding the reservation (a reserve another holder refused, the fence agent's
// unfencing). The assertion watches them as it watches the reserved discs: a node whose key is
// removed from such a disc has been fenced and must stop. Same format, lock protocol and merge
// as the reserved-drives list (vorl_reserved_drives.h), in files of its own beside it.
#pragma once

#include <string>

#include "host/reserved_drives.h"

namespace vorl {

/// File names of the list, in the directory of the reserved-drives list.
inline constexpr const char *kRegisteredDrivesName = ".registered_drives";
inline constexpr const char *kRegisteredDrivesLockName = ".registered_drives.new";

/// The registered-drives file and its lock, beside the reserved-drives file (so that whatever
/// moves that list moves this one with it).
class registered_drives_files {
  public:
    registered_drives_files();
    drive_list_files_t files() const { return {path_.c_str(), lock_path_.c_str()}; }

  private:
    std::string path_;
    std::string lock_path_;
};

/// Loads the registered-drives file for the assertion (same rules as the reserved-drives load for
/// the check: a file that exists but cannot be read in full throws); the number of lines loaded.
int load_registered_drives_for_check(drive_list_t &registered_drives);
/// Removes the registered-drives file under its lock (-I).
void clear_registered_drives(bool quiet);

}  // namespace vorl
