// The truth value of the records and of most operations.
#pragma once

#include <cstdint>

/// 32-bit truth value used by every record and most operations.
enum boolean_t : int32_t { B_FALSE = 0, B_TRUE = 1 };

inline boolean_t to_boolean(bool b) {
    return b ? B_TRUE : B_FALSE;
}
