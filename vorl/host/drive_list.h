// Entries of the reserved-drives list.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace vorl {

/// State of a reserved-drives list entry.
enum resdrv_table_op_t : int32_t { op_reserved = 0, op_released = 1 };

/// One entry of a reserved-drives list.
struct resdrv_table_t {
    std::string drive;
    resdrv_table_op_t drive_op = op_reserved;
};

/// A reserved-drives list, newest entry first.
using resdrv_list_t = std::deque<resdrv_table_t>;

}  // namespace vorl
