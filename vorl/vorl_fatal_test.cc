#include "vorl_fatal.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The statuses a run that cannot go on ends with, as callers and the watchdog know them: 4 for
// memory of a device record or firmware row, 1 for a reserved-drives entry, 6 for the host key
// file or the multipath configuration, 2 for the reserved-drives lock or file.
TEST(Fatal, EachConditionEndsTheRunWithItsStatus) {
    const struct {
        vorl_failure failure;
        int status;
    } rows[] = {
        {vorl_failure::device_record_memory, 4}, {vorl_failure::firmware_row_memory, 4},
        {vorl_failure::list_node_memory, 1},     {vorl_failure::host_key_file, 6},
        {vorl_failure::multipath_conf, 6},       {vorl_failure::reserved_drives_lock, 2},
        {vorl_failure::reserved_drives_file, 2},
    };
    std::set<std::string> descriptions;
    for (const auto &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.failure));
        EXPECT_EQ(vorl_exit_code(row.failure), row.status);
        const vorl_fatal fatal(row.failure);
        EXPECT_EQ(fatal.failure(), row.failure);
        ASSERT_NE(fatal.what(), nullptr);
        descriptions.insert(fatal.what());
    }
    // Every condition is described in its own words.
    EXPECT_EQ(descriptions.size(), std::size(rows));
}

}  // namespace
