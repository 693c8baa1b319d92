// Records discs in the reserved-drives list through the library functions, as a run of vorl
// does after its commands, and merges them into the real file under its lock.
//   resdrv_writer [-r DRIVE | -u DRIVE]...   reserve (-r) or release (-u) the drives, one merge
//   resdrv_writer -t DRIVE                   for ever: reserve DRIVE and merge, release it and
//                                            merge (a process to kill at a random point)
// Exits with vorl's status for the merge (0, or 2 when the lock could not be had).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "host/reserved_drives.h"
#include "vocabulary/fatal.h"

using namespace vorl;

namespace {

void merge(const char *drive, resdrv_table_op_t op) {
    resdrv_list_t resdrv_table;
    update_reserved_drives_list(resdrv_table, drive, op);
    process_reserved_drives(resdrv_table, true);
}

int merge_given_changes(int argc, char **argv) {
    resdrv_list_t resdrv_table;
    for (int i = 1; i + 1 < argc; i += 2) {
        const bool reserve = std::strcmp(argv[i], "-r") == 0;
        if (!reserve && std::strcmp(argv[i], "-u") != 0) {
            return 2;
        }
        update_reserved_drives_list(resdrv_table, argv[i + 1], reserve ? op_reserved : op_released);
    }
    process_reserved_drives(resdrv_table, true);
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
