// The SG_IO requests the transport builds and what it returns: the generic request, failed
// requests and errno, the debug lines of a PR IN, the driver version and a multipath device
// whose library is missing.
#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cerrno>
#include <optional>
#include <string>

#include "sg_transport_fixture.h"
#include "stdout_capture.h"
#include "transport/device_transport.h"
#include "transport/multipath/multipath_transport.h"
#include "transport/sg/sg_transport.h"

namespace vorl {

namespace {

using namespace sg_test;

// Checks SG_IO requests from both ends: the header and CDB that the software target logged, and
// the result, errno, status and data handed back to the caller. Output variables are often seeded
// with values such as 0xff or 0x55, so that a later 0 proves the code wrote it. Failures are
// injected into the target before the call. An empty log shows that a command was refused before
// it became a request.
class SgRequest : public SgTransportTest {};

TEST_F(SgRequest, GenericRequestPassesTheCallersFieldsAndReturnsTheData) {
    // Names shorter than their INQUIRY fields come back padded with spaces: vendor in bytes 8 to
    // 15, product in 16 to 31, revision in 32 to 35.
    lun.set_inquiry("ACME", "SHARED DISC", "0042");
    // The allocation length 0x60 is 96, the size of the buffer below.
    const uint8_t cdb[6] = {0x12, 0x00, 0x00, 0x00, 0x60, 0x00};
    uint8_t data[96] = {};
    uint8_t status = 0xff;
    // Only the low 8 bits of the CDB length reach the header.
    const int32_t rc = issue_sg_io_command(dev, reissue_policy(opts.settings), cdb, 256 + 6, data,
                                           sizeof data, SG_DXFER_FROM_DEV, &status);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(status, 0);
    // The last log entry holds the header as it was sent, so these checks cover what the driver
    // would see.
    const sg_io_hdr_t &hdr = lun.log().back().hdr_in;
    EXPECT_EQ(hdr.interface_id, 'S');
    // 256 + 6 = 262, and 262 & 0xff = 6.
    EXPECT_EQ(hdr.cmd_len, 6);
    EXPECT_EQ(hdr.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(hdr.dxfer_len, 96u);
    EXPECT_EQ(hdr.mx_sb_len, 64);
    // The timeout travels from the settings through the reissue policy's command_timeout_ms into
    // the header.
    EXPECT_EQ(hdr.timeout, 60000u);
    EXPECT_EQ(lun.log().back().cdb, Bytes(cdb, cdb + 6));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 8, 8), "ACME    ");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 16, 16), "SHARED DISC     ");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 32, 4), "0042");
}

// The length check comes after the status is cleared and before a request is built. The caller
// therefore gets status 0 and EINVAL, and the log stays empty.
TEST_F(SgRequest, GenericRequestRefusesNegativeLengths) {
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
    uint8_t data[96];
    uint8_t status = 0xff;
    EXPECT_EQ(issue_sg_io_command(dev, reissue_policy(opts.settings), cdb, 6, data, -1,
                                  SG_DXFER_FROM_DEV, &status),
              -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(lun.log().empty());
}

// ---------------------------------------------------------------------------------------------
// Failures and outcomes

TEST_F(SgRequest, FailedPrInReturnsMinusOneWithErrnoAndAClearedResponse) {
    // A key is registered, so a successful read would report one; the empty answer checked below
    // can only come from the failure.
    lun.set_registration(host_a, kKeyA);
    lun.fail_request(EIO);
    DebugLevel level(1);
    StdoutCapture out;
    prin_response_t r;
    r.action = PR_IN_READ_KEYS;
    // A stale count from an earlier use of the structure. reserve_in resets the response before
    // issuing, keeping only the action, so the 3 must not survive.
    r.prin_union.prin_response_read_keys.key_count = 3;
    const int32_t rc = transport_reserve_in(opts.settings, dev, r).result;
    // Read at once, as collecting the captured output may itself change errno.
    const int error = errno;
    const auto lines = out.lines();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(r.action, PR_IN_READ_KEYS);
    EXPECT_EQ(r.prin_union.prin_response_read_keys.key_count, 0u);
    EXPECT_FALSE(r.prin_union.prin_response_read_keys.key_list.has_value());
    EXPECT_TRUE(contains(lines, "DEBUG: Issuing ioctl to NONE multipath device"));
    // The result is printed both as a signed number and as an unknown status: -1 in 32 bits is
    // 0xffffffff.
    EXPECT_TRUE(contains(lines, "DEBUG: None 0 return from ioctl(): -1 - Unknown 0xffffffff"));
}

TEST_F(SgRequest, SuccessfulPrInWritesTheCommonDebugLines) {
    DebugLevel level(1);
    StdoutCapture out;
    read_resv();
    const auto lines = out.lines();
    EXPECT_TRUE(contains(lines, "DEBUG: Issuing ioctl to NONE multipath device"));
    EXPECT_TRUE(contains(
        lines,
        "DEBUG: Back from PR IN call - status OK, processing result of [READ RESERVATIONS]"));
}

// The debug lines show the keys as copied out of the reply, so they check the count, the order and
// the 8-byte step between entries.
TEST_F(SgRequest, ReadKeysDebugLinesShowTheCopiedKeys) {
    lun.set_registration(host_a, kKeyA);
    lun.set_registration(host_b, kKeyB);
    DebugLevel level(1);
    StdoutCapture out;
    read_keys();
    const auto lines = out.lines();
    EXPECT_TRUE(contains(lines, "DEBUG: Allocating space for 2 keys"));
    EXPECT_TRUE(contains(
        lines, "DEBUG: NON MP Read Keys: adding key to list[0]=[11:22:33:44:55:66:77:88]"));
    EXPECT_TRUE(contains(
        lines, "DEBUG: NON MP Read Keys: adding key to list[1]=[99:aa:bb:cc:dd:ee:ff:01]"));
}

TEST_F(SgRequest, FailedPrOutReturnsMinusOneWithErrnoAndStatusZero) {
    lun.fail_request(EIO);
    prout_params_t p;
    p.action = PR_OUT_REGISTER;
    p.sa_key = kKeyA;
    // Must be overwritten: reserve_out copies the masked status even after a failure, and a header
    // the driver never filled in holds 0.
    p.scsi_status = 0x55;
    const int32_t rc = transport_reserve_out(opts.settings, dev, p).result;
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(p.scsi_status, 0);
    // The failed REGISTER must not have changed the target's state.
    EXPECT_FALSE(lun.registration(host_a).has_value());
}

TEST_F(SgRequest, FailedGenericRequestReturnsMinusOneWithErrno) {
    lun.fail_request(EIO);
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 0x60, 0};
    uint8_t data[96];
    // Seeded so that the 0 expected below shows the status was written although the request
    // failed.
    uint8_t status = 0x55;
    EXPECT_EQ(issue_sg_io_command(dev, reissue_policy(opts.settings), cdb, 6, data, 96,
                                  SG_DXFER_FROM_DEV, &status),
              -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(status, 0);
}

TEST_F(SgRequest, ErrnoDescribesThisRequestOnly) {
    // A successful ioctl leaves errno alone, so this old value would look like the command's own
    // error if errno were not cleared before the request.
    errno = EBADF;
    const Outcome o = prout(PR_OUT_REGISTER, kZero, kKeyA);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.error, 0);
}

// A conflict counts as a completed request: result 0, with the refusal in the status. The caller
// sees the masked 0x0c, which is the target's SAM status 0x18 shifted right by one.
TEST_F(SgRequest, ReserveAgainstAnotherHostsReservationIsAConflict) {
    lun.set_registration(host_b, kKeyB);
    lun.set_reservation(host_b, soft_scsi::kTypeWERO);
    lun.set_registration(host_a, kKeyA);
    const Outcome o = prout(PR_OUT_RESERVE, kKeyA, kZero, soft_scsi::kTypeWERO);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.status, 0x0c);
    EXPECT_EQ(lun.log().back().hdr_in.interface_id, 'S');
    EXPECT_EQ(lun.log().back().status, 0x18);
}

TEST_F(SgRequest, DriverVersion) {
    lun.set_sg_version(30536);
    int32_t version = 0;
    DebugLevel level(1);
    {
        // Scoped so that this capture ends before the failing half starts its own.
        StdoutCapture out;
        EXPECT_EQ(sg_driver_version(dev, &version), true);
        EXPECT_EQ(version, 30536);
        EXPECT_TRUE(contains(out.lines(), "DEBUG: SG reports version 30536"));
    }
    lun.set_sg_version(std::nullopt);
    // A leftover version must be replaced by 0 when the query fails.
    version = 77;
    StdoutCapture out;
    EXPECT_EQ(sg_driver_version(dev, &version), false);
    EXPECT_EQ(version, 0);
    EXPECT_TRUE(contains(out.lines(), "DEBUG: SG version check failed"));
    // The failed query was still sent, as a version request and not as SG_IO.
    EXPECT_EQ(lun.log().back().request, static_cast<unsigned long>(SG_GET_VERSION_NUM));
}

// With library names that cannot be loaded, a command for a multipath device must fail and not
// fall back to SG_IO on the same descriptor.
TEST_F(SgRequest, MultipathDeviceWithoutItsLibraryIsNotIssued) {
    use_multipath_libraries("libvorl-test-absent-mpathpersist.so.0",
                            "libvorl-test-absent-udev.so.1");
    dev.multipath = true;
    {
        DebugLevel level(1);
        StdoutCapture out;
        int32_t rc = 0;
        const prin_response_read_keys_t keys = read_keys(&rc);
        EXPECT_EQ(rc, -1);
        EXPECT_FALSE(keys.key_list.has_value());
        EXPECT_TRUE(
            contains(out.lines(), "DEBUG: None 0 return from ioctl(): -1 - Unknown 0xffffffff"));
    }
    {
        StdoutCapture out;
        prout_params_t p;
        p.action = PR_OUT_RESERVE;
        p.scsi_status = 0x42;
        EXPECT_EQ(transport_reserve_out(opts.settings, dev, p).result, -1);
        // Unlike a failed SG_IO request, which sets the status to 0, a command that was never
        // issued leaves the caller's value in place.
        EXPECT_EQ(p.scsi_status, 0x42);
    }
    // Neither command reached the disc through SG_IO.
    EXPECT_TRUE(lun.log().empty());
    use_multipath_libraries(nullptr, nullptr);
}

}  // namespace

}  // namespace vorl
