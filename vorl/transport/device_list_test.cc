// The device list keeps the device words in command-line order, each as a closed record.
#include <gtest/gtest.h>

#include "transport/device.h"

namespace vorl {

namespace {

TEST(DeviceList, KeepsCommandLineOrderAndDuplicates) {
    disk_device_list_t devices;
    append_disk_device(devices, "/dev/sda");
    append_disk_device(devices, "/dev/sdb");
    append_disk_device(devices, "/dev/sda");
    ASSERT_EQ(devices.size(), 3u);
    auto it = devices.begin();
    EXPECT_EQ(it->path, "/dev/sda");
    EXPECT_EQ((++it)->path, "/dev/sdb");
    EXPECT_EQ((++it)->path, "/dev/sda");
    const disk_device_t &first = devices.front();
    EXPECT_EQ(first.fd.get(), -1);
    EXPECT_STREQ(first.device_type_name, "PGR3");
    EXPECT_FALSE(first.failed_earlier);
}

}  // namespace

}  // namespace vorl
