// The order of the takes: the discs' identities, read from sysfs, canonical across paths.
#include "fence_disc_order.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "fake_identities.h"

namespace fence {
namespace {

// Tests disc identities from the bottom up: the canonical text, then the lookup in a sysfs-like
// tree built under /tmp, then the real reader's checks on the path, and last the sorting of discs.
// The sorting tests use fake_identities_t in place of sysfs, so they need no discs.
TEST(DiscIdentity, CanonicalText) {
    struct row_t {
        const char *raw;
        std::optional<std::string> identity;
    };
    const row_t rows[] = {
        {"naa.6001405AB0D15C01\n", "naa.6001405ab0d15c01"},
        // A multipath map over the same disc names it the same way.
        {"mpath-36001405ab0d15c01", "naa.6001405ab0d15c01"},
        {"mpath-2000000000000abcd", "eui.000000000000abcd"},
        {"mpath-SATA_disc_1", "sata_disc_1"},
        {"eui.0025385b71b07e2f\n", "eui.0025385b71b07e2f"},
        {"t10.LIO-ORG   disc  \0\0", "t10.lio-org   disc"},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"mpath-3", std::nullopt},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(canonical_identity(row.raw), row.identity);
    }
}

// Gives each test its own temporary directory as the sysfs root, removed again afterwards, so
// files put there by one test cannot answer a lookup in another.
class SysfsTree : public ::testing::Test {
  protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // chose.
        char tmpl[] = "/tmp/fence_sysfs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(root); }
    void put(const std::string &relative, const std::string &text) {
        const std::filesystem::path path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before a lookup reads it.
        std::ofstream(path) << text;
    }
    std::optional<std::string> identity(unsigned major, unsigned minor) {
        // Cleared first, so a message left by an earlier lookup cannot satisfy a later check.
        error.clear();
        return identity_from_sysfs(root.string(), major, minor, &error);
    }
    std::filesystem::path root;
    std::string error;
};

TEST_F(SysfsTree, ScsiNvmeAndMultipathDiscs) {
    put("dev/block/8:16/device/wwid", "naa.6001405ab0d15c01\n");
    put("dev/block/259:0/wwid", "eui.0025385b71b07e2f\n");
    put("dev/block/253:0/dm/uuid", "mpath-36001405ab0d15c01\n");
    // This second file shows the precedence: dm/uuid is read first, so 253:0 gets its identity
    // from the multipath map and this text is not used.
    put("dev/block/253:0/device/wwid", "ignored\n");
    EXPECT_EQ(identity(8, 16), std::optional<std::string>("naa.6001405ab0d15c01"));
    EXPECT_EQ(identity(259, 0), std::optional<std::string>("eui.0025385b71b07e2f"));
    EXPECT_EQ(identity(253, 0), std::optional<std::string>("naa.6001405ab0d15c01"));
}

TEST_F(SysfsTree, NoIdentityIsAnError) {
    put("dev/block/8:17/partition", "1\n");
    // A dm/uuid without the "mpath-" prefix ends the lookup at once with its own message; the wwid
    // files are not tried.
    put("dev/block/253:1/dm/uuid", "LVM-abcdef\n");
    // The file exists, but its lone newline is trimmed to nothing, which counts as no identity.
    put("dev/block/8:32/device/wwid", "\n");
    EXPECT_FALSE(identity(8, 17));
    EXPECT_EQ(error, "no identity (WWID) in " + root.string() + "/dev/block/8:17");
    EXPECT_FALSE(identity(253, 1));
    EXPECT_EQ(error, "a device-mapper device that is not a multipath map");
    EXPECT_FALSE(identity(8, 32));
    EXPECT_FALSE(identity(8, 48));
}

TEST(DiscIdentity, TheRealReaderWantsABlockDevice) {
    sysfs_identity_reader_t reader("/nonexistent");
    std::string error;
    // /dev/null exists but is a character device, so the reader stops before it uses its sysfs
    // root.
    EXPECT_FALSE(reader.identity("/dev/null", &error));
    EXPECT_EQ(error, "not a block device");
    EXPECT_FALSE(reader.identity("/nonexistent/disc", &error));
    EXPECT_EQ(error, "No such file or directory");
}

TEST(TakeOrder, ByIdentityNotByPath) {
    // Host A's and host B's paths of the same three discs, named differently.
    fake_identities_t a;
    a.ids = {{"/dev/sdb", "naa.03"}, {"/dev/sdc", "naa.01"}, {"/dev/mapper/m", "naa.02"}};
    fake_identities_t b;
    b.ids = {{"/dev/sdx", "naa.01"}, {"/dev/sdy", "naa.02"}, {"/dev/sdz", "naa.03"}};
    std::string error;
    EXPECT_EQ(discs_in_take_order({"/dev/sdb", "/dev/sdc", "/dev/mapper/m"}, a, &error),
              (std::optional<std::vector<std::string>>{{"/dev/sdc", "/dev/mapper/m", "/dev/sdb"}}));
    // The discs are given in the reverse order. Both hosts end with naa.01, naa.02, naa.03, which
    // is sdc, m, sdb on host A and sdx, sdy, sdz here.
    EXPECT_EQ(discs_in_take_order({"/dev/sdz", "/dev/sdy", "/dev/sdx"}, b, &error),
              (std::optional<std::vector<std::string>>{{"/dev/sdx", "/dev/sdy", "/dev/sdz"}}));
    // One disc without an identity fails the whole call, even though /dev/sdb is known; no partial
    // order is returned.
    EXPECT_FALSE(discs_in_take_order({"/dev/sdb", "/dev/sdq"}, a, &error));
    EXPECT_EQ(error,
              "cannot learn the identity of /dev/sdq: no identity (WWID) in /sys/dev/block/8:99");
}

}  // namespace
}  // namespace fence
