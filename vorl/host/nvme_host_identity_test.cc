// The host's NVMe identity as the kernel's controllers and the configuration files show it.
#include "host/nvme_host_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_files.h"

namespace vorl {
namespace {

// Builds a small imitation of the kernel's and the configuration's directories in a temporary
// place and points nvme_host_paths() at it, so the checks run without NVMe hardware and without
// touching the host's own files. A test writes the configured identity, adds controllers with
// controller(), and compares the problems found. The paths are shared by the whole process, so the
// fixture saves them before a test and restores them after it.
constexpr const char *kNqn = "nqn.2014-08.org.nvmexpress:uuid:6f1b1c2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr const char *kId = "6f1b1c2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b";

// SetUp creates the etc and dev directories but neither the controllers' directory nor the
// driver's, so a test begins on a host without driver and controllers. Directories for controllers
// come into being with the first call of controller().
class NvmeHostIdentityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A full copy, taken before the first path is changed; TearDown assigns it back to the
        // same shared object.
        saved_ = nvme_host_paths();
        nvme_host_paths().nvme_module = dir_.path() + "/module/nvme_core";
        nvme_host_paths().controllers = dir_.path() + "/class/nvme";
        nvme_host_paths().dev_dir = dir_.path() + "/dev";
        std::filesystem::create_directories(nvme_host_paths().dev_dir);
        nvme_host_paths().hostnqn = dir_.path() + "/etc/hostnqn";
        nvme_host_paths().hostid = dir_.path() + "/etc/hostid";
        std::filesystem::create_directories(dir_.path() + "/etc");
    }
    void TearDown() override { nvme_host_paths() = saved_; }

    /// A controller; a fabrics one (with `hostnqn`) has the identity it was connected with.
    /// `node`: this host has its device node (another host's controller has none in this
    /// host's /dev).
    void controller(const std::string &name, const char *hostnqn = nullptr,
                    const char *hostid = nullptr, bool node = true) {
        const std::string dir = nvme_host_paths().controllers + "/" + name;
        std::filesystem::create_directories(dir);
        if (node) {
            // An empty ordinary file is enough as a device node, because the check only asks
            // whether the name exists.
            write_file(nvme_host_paths().dev_dir + "/" + name, "");
        }
        // Makes the directory look complete. The check does not read it: what marks a fabrics
        // controller is that its hostnqn can be read.
        write_file(dir + "/transport", hostnqn != nullptr ? "tcp\n" : "pcie\n");
        if (hostnqn != nullptr) {
            write_file(dir + "/hostnqn", std::string(hostnqn) + "\n");
            // A call that gives hostnqn must give hostid too, since a std::string cannot be built
            // from null.
            write_file(dir + "/hostid", std::string(hostid) + "\n");
        }
    }

    TempDir dir_{"vorl_nvme_host"};
    nvme_host_paths_t saved_;
};

TEST_F(NvmeHostIdentityTest, NodesWithoutFabricsControllersNeedNoIdentity) {
    // At this point not even the controllers' directory exists, which must count as no controllers
    // and not as an error.
    EXPECT_TRUE(nvme_host_identity_problems().empty());
    // It has a device node but no hostnqn, so it is no fabrics connection, and the absent
    // configuration files still do not matter.
    controller("nvme0");  // a local PCIe disc
    EXPECT_TRUE(nvme_host_identity_problems().empty());
}

TEST_F(NvmeHostIdentityTest, ConfiguredIdentityUsedByEveryConnectionIsSound) {
    write_file(nvme_host_paths().hostnqn, std::string(kNqn) + "\n");
    write_file(nvme_host_paths().hostid, std::string(kId) + "\n");
    // Stands among the fabrics controllers to show that one without an identity is passed over and
    // not reported as differing.
    controller("nvme0");
    controller("nvme1", kNqn, kId);
    controller("nvme2", kNqn, kId);
    EXPECT_TRUE(nvme_host_identity_problems().empty());
}

TEST_F(NvmeHostIdentityTest, ControllersOfAnotherHostOnTheSameKernelAreNotThisHosts) {
    write_file(nvme_host_paths().hostnqn, std::string(kNqn) + "\n");
    write_file(nvme_host_paths().hostid, std::string(kId) + "\n");
    const char *other_nqn = "nqn.2014-08.org.nvmexpress:uuid:0e3c7a52-0000-4000-8000-000000000001";
    const char *other_id = "0e3c7a52-0000-4000-8000-000000000001";
    controller("nvme0", kNqn, kId);
    // Its identity differs from the configured one, so only the absent device node keeps it from
    // being reported.
    controller("nvme1", other_nqn, other_id, false);
    EXPECT_TRUE(nvme_host_identity_problems().empty());
    // The same controller reachable from this host's /dev is this host's, connected under
    // another identity.
    write_file(nvme_host_paths().dev_dir + "/nvme1", "");
    // The NQN and the identifier both differ, yet one controller gives one problem.
    EXPECT_EQ(nvme_host_identity_problems().size(), 1U);
}

TEST_F(NvmeHostIdentityTest, MissingMalformedSharedOrUnusedIdentitiesAreNamed) {
    // One configuration and the exact list of problems it must give, in order. The controller is
    // connected with kNqn in all rows; only its identifier varies.
    struct case_t {
        const char *name;
        const char *hostnqn;  // null: no file
        const char *hostid;
        const char *connected_id;
        std::vector<std::string> problems;
    };
    const std::string nqn_file = nvme_host_paths().hostnqn;
    const std::string id_file = nvme_host_paths().hostid;
    // The rows are chosen so that one cause does not bring on another message. Without files there
    // is nothing to compare the connection with, so just the two missing files are named. With
    // "1234" or zeros the controller uses the same value, so no difference is added. In the last
    // row the files are sound and only the connection's identifier differs.
    const case_t cases[] = {
        {"no files",
         nullptr,
         nullptr,
         kId,
         {"NVMe host NQN missing: " + nqn_file + " cannot be read or is empty",
          "NVMe host identifier missing: " + id_file + " cannot be read or is empty"}},
        {"empty NQN",
         "",
         kId,
         kId,
         {"NVMe host NQN missing: " + nqn_file + " cannot be read or is empty"}},
        {"NQN without nqn.",
         "host-a",
         kId,
         kId,
         {"NVMe host NQN malformed in " + nqn_file + ": [host-a]"}},
        {"identifier not a UUID",
         kNqn,
         "1234",
         "1234",
         {"NVMe host identifier malformed in " + id_file + ": [1234]"}},
        {"identifier of zeros",
         kNqn,
         "00000000-0000-0000-0000-000000000000",
         "00000000-0000-0000-0000-000000000000",
         {"NVMe host identifier in " + id_file +
          " is all zeros: every host using it is the same host to a namespace"}},
        {"connected with another identifier",
         kNqn,
         kId,
         "0e3c7a52-0000-4000-8000-000000000001",
         {std::string("NVMe controller nvme1 is connected with host NQN [") + kNqn +
          "] and host identifier [0e3c7a52-0000-4000-8000-000000000001], not the configured "
          "ones: its reservations belong to another host"}},
    };
    for (const case_t &c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives for the whole table, so the previous row's controller and files are
        // cleared first. Removing what does not exist is no error, which the first row relies on.
        std::filesystem::remove_all(nvme_host_paths().controllers);
        std::filesystem::remove(nqn_file);
        std::filesystem::remove(id_file);
        if (c.hostnqn != nullptr) {
            // An empty text still gives a file with just a line feed, whose first line is empty;
            // that is how the "empty NQN" row differs from a null one, which has no file.
            write_file(nqn_file, std::string(c.hostnqn) + "\n");
        }
        if (c.hostid != nullptr) {
            write_file(id_file, std::string(c.hostid) + "\n");
        }
        controller("nvme1", kNqn, c.connected_id);
        // Compares whole messages and their order: the NQN's problem comes first, then the
        // identifier's, then those of the controllers.
        EXPECT_EQ(nvme_host_identity_problems(), c.problems);
    }
}

TEST_F(NvmeHostIdentityTest, TheDriverIsPresentWhileItsModuleDirectoryIs) {
    EXPECT_FALSE(nvme_driver_present());
    // Creates the parent directories too. An empty directory will do, since only its existence is
    // looked up, and it is looked up anew at each call.
    std::filesystem::create_directories(nvme_host_paths().nvme_module);
    EXPECT_TRUE(nvme_driver_present());
}

}  // namespace
}  // namespace vorl
