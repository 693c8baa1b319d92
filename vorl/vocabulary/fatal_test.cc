#include "vocabulary/fatal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorl {

namespace {

// The statuses a run that cannot go on ends with, as callers and the watchdog know them: 4 for
// memory of a device record or firmware row, 1 for a reserved-drives entry, 6 for the host key
// file or the multipath configuration, 2 for the reserved-drives lock or file.
TEST(Fatal, EachConditionEndsTheRunWithItsStatus) {
    const struct {
        fatal_cause failure;
        int status;
    } rows[] = {
        {fatal_cause::device_record_memory, 4}, {fatal_cause::firmware_row_memory, 4},
        {fatal_cause::list_node_memory, 1},     {fatal_cause::host_key_file, 6},
        {fatal_cause::multipath_conf, 6},       {fatal_cause::reserved_drives_lock, 2},
        {fatal_cause::reserved_drives_file, 2},
    };
    std::set<std::string> descriptions;
    for (const auto &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.failure));
        EXPECT_EQ(exit_code_for(row.failure), row.status);
        const fatal_error fatal(row.failure);
        EXPECT_EQ(fatal.failure(), row.failure);
        ASSERT_NE(fatal.what(), nullptr);
        descriptions.insert(fatal.what());
    }
    // Every condition is described in its own words.
    EXPECT_EQ(descriptions.size(), std::size(rows));
}

}  // namespace

}  // namespace vorl
