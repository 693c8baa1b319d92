/*
 * Checks that only the last command table row has a null name, so a scan can stop at it.
 */
#include "vocabulary/command_table.h"

#include <gtest/gtest.h>

#include <iterator>

namespace vorl {

namespace {

TEST(CommandTable, EndsWithARowWithoutAName) {
    EXPECT_EQ(command_table[std::size(command_table) - 1].name, nullptr);
    for (size_t i = 0; i + 1 < std::size(command_table); ++i) {
        EXPECT_NE(command_table[i].name, nullptr) << i;
    }
}

}  // namespace

}  // namespace vorl
