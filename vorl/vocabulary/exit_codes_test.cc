/*
 * Checks that the exit codes strictly ascend, so none repeats, and that the ninth and last is
 * e_notsup.
 */
#include "vocabulary/exit_codes.h"

#include <gtest/gtest.h>

#include <iterator>

namespace vorl {

namespace {

TEST(ExitCodeTable, HoldsNineRowsInAscendingOrder) {
    for (size_t i = 1; i < std::size(exit_code_table); ++i) {
        EXPECT_LT(exit_code_table[i - 1].code, exit_code_table[i].code);
    }
    EXPECT_EQ(exit_code_table[8].code, e_notsup);
}

}  // namespace

}  // namespace vorl
