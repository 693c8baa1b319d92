// The command words of vorl and their numbers.
#pragma once

#include <cstdint>

namespace vorl {

/// Kind of command a command word stands for.
enum request_type_t : int32_t { rt_unknown = 0, rt_scsi2 = 1, rt_pgr3 = 2, rt_scsi_query = 3 };

/// One command word.
struct st_command_t {
    const char *name;
    int32_t value;
    request_type_t request_type;
};

/// Command numbers, the `value` of the command table rows.
enum : int32_t {
    cmd_reserve = 2,
    cmd_release = 3,
    cmd_take = 4,
    cmd_test = 5,
    cmd_status = 6,
    cmd_inquiry = 7,
    cmd_test_unit_ready = 8,
    cmd_sense = 9,
    cmd_check = 10,
    cmd_chassis = 11,
    cmd_blk4k = 12,
};

/// The command words in table order, ended by a row whose name is null.
extern const st_command_t command_table[12];

}  // namespace vorl
