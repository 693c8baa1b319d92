// Whether a path names a multipath device: the device-mapper node it resolves to and the UUID
// the kernel gives that map.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "debug_output.h"
#include "transport/multipath/multipath_transport.h"
#include "vocabulary/paths.h"

namespace vorl {

namespace {

using lines_t = std::vector<std::string>;

// The result starts as true, so the expected false must come from the call. Even at level 3 a path
// that does not resolve gives no line beyond the first.
TEST(MultipathDeviceTest, NonexistentPathWritesOnlyTheFirstLine) {
    set_debug_level(3);
    bool result = true;
    const lines_t lines =
        captured_lines([&] { result = is_multipath_map("/dev/vorl-no-such-device"); });
    set_debug_level(0);
    EXPECT_EQ(result, false);
    EXPECT_EQ(lines, lines_t{"DEBUG: Checking to see if [/dev/vorl-no-such-device] is a multipath "
                             "device."});
}

// The link resolves to a file called dm-0 in a temporary directory. The trimmed name equals the
// whole real path, which shows that only a leading /dev/ is cut and that a matching last component
// does not make a device-mapper node.
TEST(MultipathDeviceTest, PathOutsideDevIsTestedWhole) {
    char dir_template[] = "/tmp/vorl-mp-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    // A file named like a device-mapper node, but not under /dev/.
    const std::string node = dir + "/dm-0";
    const std::string link = dir + "/link";
    // A failed open passes -1 to close, which then fails too, so one check covers both calls.
    ASSERT_EQ(close(open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
    ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);

    set_debug_level(2);
    bool result = true;
    const lines_t lines = captured_lines([&] { result = is_multipath_map(link.c_str()); });
    // The level is reset and the files are removed before the expectations, so a mismatch leaves
    // neither behind.
    set_debug_level(0);
    unlink(link.c_str());
    unlink(node.c_str());
    rmdir(dir.c_str());

    EXPECT_EQ(result, false);
    EXPECT_EQ(lines,
              (lines_t{
                  "DEBUG: Checking to see if [" + link + "] is a multipath device.",
                  "DEBUG: Real path [" + link + "] ==> [" + node + "] trimmed ==> [" + node + "]",
                  "DEBUG: Device [" + link + " (" + node + ")] IS NOT a multipath device.",
              }));
}

// Level 0 is silent, level 1 gives only the verdict, and level 2 puts the question and the path
// resolution before it. The answer must be false at each level.
TEST(MultipathDeviceTest, DebugLinesByLevel) {
    struct row_t {
        int32_t level;
        lines_t expected;
    };
    const row_t rows[] = {
        {0, {}},
        {1, {"DEBUG: Device [/dev/null (null)] IS NOT a multipath device."}},
        {2,
         {"DEBUG: Checking to see if [/dev/null] is a multipath device.",
          "DEBUG: Real path [/dev/null] ==> [/dev/null] trimmed ==> [null]",
          "DEBUG: Device [/dev/null (null)] IS NOT a multipath device."}},
    };
    for (const row_t &row : rows) {
        set_debug_level(row.level);
        bool result = true;
        const lines_t lines = captured_lines([&] { result = is_multipath_map("/dev/null"); });
        set_debug_level(0);
        EXPECT_EQ(result, false) << "level " << row.level;
        EXPECT_EQ(lines, row.expected) << "level " << row.level;
    }
}

/// Writes `uuid` (with the line feed sysfs ends it with) into DIR/dm/uuid.
bool write_uuid(const std::string &dir, const char *uuid) {
    // For SYSFS/dev/block/253:0 this is SYSFS/dev/block, and its parent is SYSFS/dev. Both exist
    // from the second device on, so their mkdir results are ignored; a real failure shows when the
    // device's own directory is made.
    const std::string block = dir.substr(0, dir.rfind('/'));
    mkdir(block.substr(0, block.rfind('/')).c_str(), 0755);
    mkdir(block.c_str(), 0755);
    if ((mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) ||
        mkdir((dir + "/dm").c_str(), 0755) != 0) {
        return false;
    }
    FILE *f = std::fopen((dir + "/dm/uuid").c_str(), "we");
    if (f == nullptr) {
        return false;
    }
    const bool ok = std::fprintf(f, "%s\n", uuid) > 0;
    // fclose stands first so that the file is closed even after a failed write, and its result
    // counts because buffered text may reach the file only then.
    return std::fclose(f) == 0 && ok;
}

/// In a private mount namespace with a tmpfs on /dev and one on `sysfs`: block device nodes, the
/// links udev would make, and a fake sysfs tree giving each device-mapper device its UUID. False
/// (with a line on stderr) when the scene could not be made.
bool make_device_scene(char *sysfs) {
    // The order matters. The new namespace comes first, then its mounts are made private so that
    // nothing propagates back, and only then is /dev covered. mkdtemp fills in the name in `sysfs`
    // that the last mount needs. Unsharing mounts takes privilege, and without it the scene fails
    // here.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0 || mkdtemp(sysfs) == nullptr ||
        mount("tmpfs", sysfs, "tmpfs", 0, "mode=0755") != 0) {
        std::fprintf(stderr, "cannot set up a private /dev and sysfs: %s\n", std::strerror(errno));
        return false;
    }
    struct node_t {
        const char *path;
        unsigned major, minor;
        const char *dm_uuid;  // null: not a device-mapper device
    };
    // The UUID prefix separates multipath maps from LVM and crypt maps that share major 253. DM-4
    // and mapper-node carry multipath UUIDs under names not of the form dm-N, so an answer drawn
    // from the name would be wrong.
    const node_t nodes[] = {
        {"/dev/dm-0", 253, 0, "mpath-3600140501"},
        {"/dev/dm-1", 253, 1, "LVM-Ab12Cd34Ef56"},
        {"/dev/dm-2", 253, 2, "CRYPT-LUKS2-0011223344-crypt"},
        {"/dev/dm-3", 253, 3, "mpath-3600140502"},
        {"/dev/sdb", 8, 16, nullptr},
        {"/dev/DM-4", 253, 4, "mpath-3600140504"},
        {"/dev/mapper-node", 253, 5, "mpath-3600140505"},
    };
    for (const node_t &node : nodes) {
        // The directory is named by device number, as in sysfs: dm-3 gets SYSFS/dev/block/253:3,
        // with its UUID in dm/uuid below.
        const std::string dir = std::string(sysfs) + "/dev/block/" + std::to_string(node.major) +
                                ":" + std::to_string(node.minor);
        if (mknod(node.path, S_IFBLK | 0600, makedev(node.major, node.minor)) != 0 ||
            (node.dm_uuid != nullptr && !write_uuid(dir, node.dm_uuid))) {
            std::fprintf(stderr, "cannot make %s: %s\n", node.path, std::strerror(errno));
            return false;
        }
    }
    // A plain file named like a device-mapper node.
    if (close(open("/dev/dm-9", O_CREAT | O_WRONLY | O_CLOEXEC, 0600)) != 0 ||
        mkdir("/dev/mapper", 0755) != 0 || mkdir("/dev/disk", 0755) != 0 ||
        symlink("../dm-3", "/dev/mapper/mpatha") != 0 ||
        symlink("/dev/mapper/mpatha", "/dev/disk/by-mpath") != 0 ||  // a chain of links
        symlink("../dm-1", "/dev/mapper/vg-lv") != 0 ||
        rename("/dev/mapper-node", "/dev/mapper/mpathb") != 0 ||  // a node, not a link
        symlink("../sdb", "/dev/disk/plain") != 0) {
        std::fprintf(stderr, "cannot make the links: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

/// Asks about every name of the scene of make_device_scene; returns the number of wrong
/// answers, 100 when the scene could not be made.
int check_device_names() {
    // This must be a writable array, since mkdtemp replaces the X characters in place.
    char sysfs[] = "/tmp/vorl-sysfs-XXXXXX";
    if (!make_device_scene(sysfs)) {
        return 100;
    }
    // Set before the first question, so that UUIDs are read from the fake tree. It is not
    // restored, because the process running this exits afterwards.
    file_paths.sysfs_root = sysfs;
    struct row_t {
        const char *device;
        bool expected;
        /// A SCSI disc by its device number.
        bool scsi_disc;
        const char *expected_line;
    };
    // The name in parentheses is the resolved path without /dev/. Thus mpatha, a link, shows dm-3,
    // while mpathb, a node itself, shows mapper/mpathb. dm-9 has a fitting name but is a plain
    // file, so it is refused. Only sdb and the link to it, with major 8, count as SCSI discs.
    const row_t rows[] = {
        {"/dev/mapper/mpatha", true, false,
         "Device [/dev/mapper/mpatha (dm-3)] IS a multipath device."},
        {"/dev/disk/by-mpath", true, false,
         "Device [/dev/disk/by-mpath (dm-3)] IS a multipath device."},
        {"/dev/dm-0", true, false, "Device [/dev/dm-0 (dm-0)] IS a multipath device."},
        {"/dev/mapper/mpathb", true, false,
         "Device [/dev/mapper/mpathb (mapper/mpathb)] IS a multipath device."},
        {"/dev/DM-4", true, false, "Device [/dev/DM-4 (DM-4)] IS a multipath device."},
        {"/dev/dm-1", false, false, "Device [/dev/dm-1 (dm-1)] IS NOT a multipath device."},
        {"/dev/mapper/vg-lv", false, false,
         "Device [/dev/mapper/vg-lv (dm-1)] IS NOT a multipath device."},
        {"/dev/dm-2", false, false, "Device [/dev/dm-2 (dm-2)] IS NOT a multipath device."},
        {"/dev/dm-9", false, false, "Device [/dev/dm-9 (dm-9)] IS NOT a multipath device."},
        {"/dev/sdb", false, true, "Device [/dev/sdb (sdb)] IS NOT a multipath device."},
        {"/dev/disk/plain", false, true,
         "Device [/dev/disk/plain (sdb)] IS NOT a multipath device."},
    };
    int failures = 0;
    set_debug_level(1);
    for (const row_t &row : rows) {
        bool result = false;
        // Starts as the opposite of the expected value, so a call that leaves it unwritten is
        // counted as wrong.
        bool scsi_disc = !row.scsi_disc;
        const lines_t lines =
            captured_lines([&] { result = is_multipath_map(row.device, &scsi_disc); });
        const lines_t expected{std::string("DEBUG: ") + row.expected_line};
        // A row counts once however many of its checks differ. With 11 rows the count cannot reach
        // the 100 that reports a failed scene.
        if (result != row.expected || scsi_disc != row.scsi_disc || lines != expected) {
            std::fprintf(stderr, "%s: result %d, %zu lines, first [%s]\n", row.device, result,
                         lines.size(), lines.empty() ? "" : lines[0].c_str());
            ++failures;
        }
    }
    return failures;
}

// The check runs in the child process of EXPECT_EXIT, so the mounts and the changed sysfs root do
// not reach the other tests. The number of wrong answers becomes the exit status, and only 0
// passes. The empty pattern accepts whatever the child wrote to stderr.
TEST(MultipathDeviceTest, DeviceMapperNodesByTheirResolvedName) {
    EXPECT_EXIT(
        {
            const int failures = check_device_names();
            std::fflush(stderr);
            _exit(failures);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace vorl
