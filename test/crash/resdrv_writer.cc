// Records discs in the reserved-drives list through the library functions, as a run of vorl
// does after its commands, and merges them into the real file under its lock.
//   resdrv_writer [-r DRIVE | -u DRIVE]...   reserve (-r) or release (-u) the drives, one merge
//   resdrv_writer -t DRIVE                   for ever: reserve DRIVE and merge, release it and
//                                            merge (a process to kill at a random point)
// Exits with vorl's status for the merge (0, or 2 when the lock could not be had).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "host/drive_list_changes.h"
#include "host/reserved_drives.h"
#include "vocabulary/fatal.h"

using namespace vorl;

namespace {

void merge(const char *drive, drive_op_t op) {
    drive_list_changes_t changes(drive_list_kind_t::reserved);
    changes.mark(drive, op);
    changes.merge_locked(true);
}

int merge_given_changes(int argc, char **argv) {
    drive_list_changes_t changes(drive_list_kind_t::reserved);
    for (int i = 1; i + 1 < argc; i += 2) {
        const bool reserve = std::strcmp(argv[i], "-r") == 0;
        if (!reserve && std::strcmp(argv[i], "-u") != 0) {
            return 2;
        }
        changes.mark(argv[i + 1], reserve ? op_reserved : op_released);
    }
    changes.merge_locked(true);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        if (argc == 3 && std::strcmp(argv[1], "-t") == 0) {
            for (;;) {
                merge(argv[2], op_reserved);
                merge(argv[2], op_released);
            }
        }
        return merge_given_changes(argc, argv);
    } catch (const fatal_error &fatal) {
        return exit_code_for(fatal.failure());
    }
}
