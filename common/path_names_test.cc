// Directory and last component of a path.
#include "path_names.h"

#include <gtest/gtest.h>

namespace kvn3 {
namespace {

// Runs parent_dir and base_name over one table of paths: a nested file, a file in the root, a bare
// name, a relative path, and a trailing slash, which leaves the base empty.
TEST(PathNames, DirectoryAndBase) {
    struct row_t {
        const char *path, *dir, *base;
    };
    const row_t rows[] = {
        {"/opt/x/etc/.scsi_key", "/opt/x/etc", ".scsi_key"},
        {"/store", "/", "store"},
        {"store", ".", "store"},
        {"etc/store", "etc", "store"},
        {"/etc/", "/etc", ""},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(parent_dir(row.path), row.dir);
        EXPECT_EQ(base_name(row.path), row.base);
    }
}

}  // namespace
}  // namespace kvn3
