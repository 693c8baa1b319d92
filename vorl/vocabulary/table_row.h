// Look-up in the small constant tables of rows the program keeps its facts in.
#pragma once

#include <cstddef>

namespace vorl {

/// The first row of `table` whose member `key` equals `value`, or null when none does.
template <typename Row, std::size_t N, typename Key, typename Value>
constexpr const Row *find_row(const Row (&table)[N], Key Row::*key, const Value &value) {
    for (const Row &row : table) {
        if (row.*key == value) {
            return &row;
        }
    }
    return nullptr;
}

}  // namespace vorl
