// The device list keeps the device words in command-line order.
#include "cli/utils.h"

#include <gtest/gtest.h>

namespace vorl {

namespace {

// Appends three paths, one of them twice, and checks the order, the starting values of a record
// and the clean-up; sda, sdb, sda must give three records, not two.
TEST(DeviceList, KeepsCommandLineOrderAndDuplicates) {
    options_t options;
    EXPECT_EQ(append_to_disk_device_tree(options.disk_devices_head, "/dev/sda"), 1);
    append_to_disk_device_tree(options.disk_devices_head, "/dev/sdb");
    append_to_disk_device_tree(options.disk_devices_head, "/dev/sda");
    ASSERT_EQ(options.disk_devices_head.size(), 3u);
    auto it = options.disk_devices_head.begin();
    EXPECT_EQ(it->path, "/dev/sda");
    // Each check moves the iterator on by one, so these lines depend on their order.
    EXPECT_EQ((++it)->path, "/dev/sdb");
    EXPECT_EQ((++it)->path, "/dev/sda");
    const disk_device_t &first = options.disk_devices_head.front();
    // Appending only records the path: no descriptor is held yet.
    EXPECT_EQ(first.fd.get(), -1);
    EXPECT_STREQ(first.device_type_name, "PGR3");
    EXPECT_EQ(first.last_ioctl_failed, false);
    fini_disk_device_tree(&options);
    EXPECT_TRUE(options.disk_devices_head.empty());
}

}  // namespace

}  // namespace vorl
