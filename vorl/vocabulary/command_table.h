// The command words of vorl and their numbers.
#pragma once

#include <cstdint>

namespace vorl {

/// Kind of command a command word stands for.
enum request_type_t : int32_t { rt_unknown = 0, rt_scsi2 = 1, rt_pgr3 = 2, rt_uscsi = 3 };

/// One command word.
struct st_command_t {
    const char *name;
    int32_t value;
    request_type_t request_type;
};

/// Command numbers, the `value` of the command table rows.
enum : int32_t {
    MHIOCPGR3_RESERVE = 2,
    MHIOCPGR3_RELEASE = 3,
    MHIOCPGR3_TAKE = 4,
    MHIOCPGR3_TEST = 5,
    MHIOCPGR3_STATUS = 6,
    MHIOCSCSI_INQUIRY = 7,
    MHIOCSCSI_TUR = 8,
    MHIOCSCSI_SENSE = 9,
    MHIOCSCSI_CHECK = 10,
    MHIOCSCSI_CHASSIS = 11,
    MHIOCSCSI_BLK4K = 12,
};

/// The command words in table order, ended by a row whose name is null.
extern const st_command_t command_table[12];

}  // namespace vorl
