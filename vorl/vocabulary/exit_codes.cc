// The texts of the exit codes, as the help lists them.
#include "vocabulary/exit_codes.h"

namespace vorl {

const exit_code_str_t exit_code_table[9] = {
    {e_ok, "Success."},
    {e_reserved, "Disc is reserved by another system."},
    {e_error, "Bad command line argument or system call failed."},
    {e_ioerror, "An ioctl() failed with I/O error (errno==EIO)."},
    {e_nomem, "Not enough memory - malloc failed"},
    {e_noquickstop, "Quickstop requested, but was unable to be set on any drives."},
    {e_keywrite, "PGR3 write of key save file failed."},
    {e_localreserve, "Disk is PGR3 reserved by this system."},
    {e_notsup, "PGR_TEST command used and no drives support PGR3 reservations."},
};

}  // namespace vorl
