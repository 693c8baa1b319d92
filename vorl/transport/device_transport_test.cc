// The entries that send a command through a disc's transport, for a disc that is not open.
#include "transport/device_transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "soft_nvme_target.h"
#include "stdout_capture.h"
#include "transport/device.h"

namespace vorl {

namespace {

/// Every entry answers a closed disc with a failure (EBADF) and sends nothing: no transport is
/// chosen for it, and the line names the command and the disc.
TEST(DeviceTransport, ClosedDiscIsAnsweredAsFailedWithoutATransport) {
    struct row_t {
        const char *name;
        pr_reply_t (*send)(const settings_t &, disk_device_t &);
        const char *command;
    };
    const row_t rows[] = {
        {"PR IN",
         [](const settings_t &settings, disk_device_t &device) {
             prin_response_t response;
             response.action = PR_IN_READ_KEYS;
             response.prin_union.prin_response_read_keys.key_count = 2;
             const pr_reply_t reply = transport_reserve_in(settings, device, response);
             EXPECT_EQ(response.action, PR_IN_READ_KEYS);
             EXPECT_EQ(response.prin_union.prin_response_read_keys.key_count, 0U);
             return reply;
         },
         "5e"},
        {"PR OUT",
         [](const settings_t &settings, disk_device_t &device) {
             prout_params_t params;
             params.action = PR_OUT_REGISTER;
             return transport_reserve_out(settings, device, params);
         },
         "5f"},
        {"INQUIRY",
         [](const settings_t &settings, disk_device_t &device) {
             uint8_t data[36] = {};
             return transport_inquiry(settings, device, data, sizeof data);
         },
         "12"},
    };
    for (const row_t &row : rows) {
        SCOPED_TRACE(row.name);
        const settings_t settings;
        disk_device_t device("/dev/vorl-closed");
        StdoutCapture out;
        const pr_reply_t reply = row.send(settings, device);
        const std::vector<std::string> lines = out.lines();
        EXPECT_EQ(reply.outcome, pr_outcome_t::failed);
        EXPECT_EQ(reply.result, -1);
        EXPECT_EQ(reply.error, EBADF);
        EXPECT_STREQ(reply.detail, "device not open");
        EXPECT_EQ(device.transport, nullptr);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_NE(lines[0].find(std::string("internal error: command ") + row.command +
                                " for /dev/vorl-closed, which is not open"),
                  std::string::npos)
            << lines[0];
    }
}

/// A disc known to be SCSI by its device number goes to SG_IO without the NVMe question; any
/// other path that answers it as a namespace goes to the NVMe transport. (The path here is a
/// software namespace, which only the NVMe transport reaches.)
TEST(DeviceTransport, OnlyAPathNotKnownAsAScsiDiscIsAskedWhetherItIsANamespace) {
    for (const bool scsi_disc : {false, true}) {
        SCOPED_TRACE(scsi_disc ? "SCSI disc" : "not known");
        soft_nvme::soft_nvme_namespace ns;
        const int path = ns.add_controller(ns.add_host());
        disk_device_t device(ns.path(path).c_str());
        device.scsi_disc = scsi_disc;
        ASSERT_TRUE(open_device(device));
        const settings_t settings;
        prin_response_t response;
        response.action = PR_IN_READ_KEYS;
        const pr_reply_t reply = transport_reserve_in(settings, device, response);
        EXPECT_EQ(ns.log().size(), scsi_disc ? 0U : 1U);
        EXPECT_EQ(reply.outcome, scsi_disc ? pr_outcome_t::failed : pr_outcome_t::good);
        close_device(device);
    }
}

}  // namespace

}  // namespace vorl
