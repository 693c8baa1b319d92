// What the command line does about NVMe: -n, and the host identity check of -I.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cli/run_program.h"
#include "host/nvme_host_identity.h"
#include "program_run.h"
#include "stdout_capture.h"
#include "test_files.h"
#include "vocabulary/paths.h"

namespace vorl {
namespace {

/// Every fixed file of the run, and the NVMe host files, in a private directory.
class NvmeOptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_nvme_ = nvme_host_paths();
        nvme_host_paths().nvme_module = files_.path() + "/nvme_core";
        nvme_host_paths().controllers = files_.path() + "/class_nvme";
        nvme_host_paths().hostnqn = files_.path() + "/hostnqn";
        nvme_host_paths().hostid = files_.path() + "/hostid";
        nvme_host_paths().dev_dir = files_.path() + "/dev";
    }
    void TearDown() override { nvme_host_paths() = saved_nvme_; }

    static process_end_t run(std::vector<std::string> args) { return run_vorl(std::move(args)); }

    /// A fabrics controller of this host (its node in the host's /dev) connected with `hostid`.
    void fabrics_controller(const std::string &hostid) {
        const std::string dir = nvme_host_paths().controllers + "/nvme3";
        std::filesystem::create_directories(dir);
        std::filesystem::create_directories(nvme_host_paths().dev_dir);
        write_file(nvme_host_paths().dev_dir + "/nvme3", "");
        write_file(dir + "/hostnqn", "nqn.2014-08.org.nvmexpress:uuid:" + hostid + "\n");
        write_file(dir + "/hostid", hostid + "\n");
    }

    private_run_files files_{"vorl_nvme_options"};
    nvme_host_paths_t saved_nvme_;
};

TEST_F(NvmeOptionsTest, DashNIsWithoutEffectWhereTheKernelHasTheNvmeDriver) {
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run({"-n", "-h"}).status, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "NVMe support is not enabled\n");

    std::filesystem::create_directories(nvme_host_paths().nvme_module);
    ::testing::internal::CaptureStderr();
    StdoutCapture capture;
    // -n reads on to -h, which prints the help and ends the run.
    EXPECT_EQ(run({"-n", "-h"}).status, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const auto lines = capture.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Commands:"), lines.end());
}

TEST_F(NvmeOptionsTest, DashIRefusesAConnectionMadeWithAnotherHostIdentity) {
    const std::string id = "6f1b1c2a-3c4d-4e5f-8a9b-0c1d2e3f4a5b";
    write_file(nvme_host_paths().hostnqn, "nqn.2014-08.org.nvmexpress:uuid:" + id + "\n");
    write_file(nvme_host_paths().hostid, id + "\n");
    {
        // No fabrics controller, or one connected with this identity: -I as it always was.
        StdoutCapture capture;
        EXPECT_EQ(run({"-q", "-I"}).status, 0);
        fabrics_controller(id);
        EXPECT_EQ(run({"-q", "-I"}).status, 0);
    }
    fabrics_controller("0e3c7a52-0000-4000-8000-000000000001");
    StdoutCapture capture;
    EXPECT_EQ(run({"-q", "-I"}).status, 2);
    const auto lines = capture.lines();
    const std::string expected =
        "LOG: NVMe controller nvme3 is connected with host NQN "
        "[nqn.2014-08.org.nvmexpress:uuid:0e3c7a52-0000-4000-8000-000000000001] and host "
        "identifier [0e3c7a52-0000-4000-8000-000000000001], not the configured ones: its "
        "reservations belong to another host";
    EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << capture.text();
}

}  // namespace
}  // namespace vorl
