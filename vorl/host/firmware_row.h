// One row of a firmware table.
#pragma once

#include <list>
#include <string>

namespace vorl {

/// One row of a firmware table; every field has its fixed width.
struct firmware_row_t {
    std::string vendor;    // 8 characters
    std::string product;   // 16 characters
    std::string revision;  // 4 characters
    std::string location;  // file the row came from
};

/// A firmware table, in load order.
using firmware_list_t = std::list<firmware_row_t>;

}  // namespace vorl
