// Entries of the reserved-drives list.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace vorl {

/// State of a reserved-drives list entry.
enum drive_op_t : int32_t { op_reserved = 0, op_released = 1 };

/// One entry of a reserved-drives list.
struct drive_list_entry_t {
    std::string drive;
    drive_op_t drive_op = op_reserved;
};

/// A reserved-drives list, newest entry first.
using drive_list_t = std::deque<drive_list_entry_t>;

}  // namespace vorl
