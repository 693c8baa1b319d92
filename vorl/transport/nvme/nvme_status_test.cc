// Every answer of an NVMe command classified into one of the four outcomes.
#include "transport/nvme/nvme_status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace vorl {
namespace {

// Feeds classify_nvme a table of ioctl results and errno values and compares the reply it fills
// with the expected one. Each row is independent and no device is opened, so a new status or errno
// needs just one more row. The loop checks the outcome and text from the row, and derives the
// expected result, error and SCSI status from the row's other fields.
struct status_case_t {
    // The high bits stay in, as the driver returns them: 0x2302 is status 0x302 (0x2302 & 0x7ff)
    // with the More bit 0x2000.
    int32_t result;
    // Counts only when result is negative; the other rows leave it 0.
    int error;
    pr_outcome_t outcome;
    // The whole text, compared exactly. The errno numbers in it are Linux's, such as 11 for EAGAIN
    // and 110 for ETIMEDOUT.
    const char *detail;
};

constexpr pr_outcome_t kGood = pr_outcome_t::good;
constexpr pr_outcome_t kConflict = pr_outcome_t::reservation_conflict;
constexpr pr_outcome_t kTransient = pr_outcome_t::transient;
constexpr pr_outcome_t kFailed = pr_outcome_t::failed;

// 0x4083 shows the masking: 0x4083 & 0x7ff finds the row 0x083, while the text keeps the raw value
// and adds (DNR). 0x0281 has no row in the status table, so it must come out failed and
// "(unknown)".
TEST(NvmeStatus, EveryAnswerHasOneOfTheFourOutcomes) {
    const status_case_t cases[] = {
        {0, 0, kGood, "Good"},
        {0x4083, 0, kConflict, "NVMe status 0x4083 Reservation Conflict (DNR)"},
        {0x0083, 0, kConflict, "NVMe status 0x83 Reservation Conflict"},
        {0x0082, 0, kTransient, "NVMe status 0x82 Namespace Not Ready"},
        {0x0084, 0, kTransient, "NVMe status 0x84 Format In Progress"},
        {0x0005, 0, kTransient, "NVMe status 0x5 Commands Aborted due to Power Loss Notification"},
        {0x0007, 0, kTransient, "NVMe status 0x7 Command Abort Requested"},
        {0x0008, 0, kTransient, "NVMe status 0x8 Command Aborted due to SQ Deletion"},
        {0x0021, 0, kTransient, "NVMe status 0x21 Command Interrupted"},
        {0x0022, 0, kTransient, "NVMe status 0x22 Transient Transport Error"},
        {0x0300, 0, kTransient, "NVMe status 0x300 Internal Path Error"},
        {0x2302, 0, kTransient, "NVMe status 0x2302 Asymmetric Access Inaccessible (More)"},
        {0x0303, 0, kTransient, "NVMe status 0x303 Asymmetric Access Transition"},
        {0x0360, 0, kTransient, "NVMe status 0x360 Controller Pathing Error"},
        {0x0370, 0, kTransient, "NVMe status 0x370 Host Pathing Error"},
        {0x0371, 0, kTransient, "NVMe status 0x371 Command Aborted By Host"},
        {0x0372, 0, kTransient, "NVMe status 0x372 Host Pathing Error 72h"},
        {0x0301, 0, kFailed, "NVMe status 0x301 Asymmetric Access Persistent Loss"},
        {0x4002, 0, kFailed, "NVMe status 0x4002 Invalid Field in Command (DNR)"},
        {0x4001, 0, kFailed, "NVMe status 0x4001 Invalid Command Opcode (DNR)"},
        {0x4018, 0, kFailed, "NVMe status 0x4018 Host Identifier Inconsistent Format (DNR)"},
        {0x0006, 0, kFailed, "NVMe status 0x6 Internal Error"},
        {0x0281, 0, kFailed, "NVMe status 0x281 (unknown)"},
        {-1, EINTR, kTransient, "NVMe request failed: errno 4"},
        {-1, EAGAIN, kTransient, "NVMe request failed: errno 11"},
        {-1, EBUSY, kTransient, "NVMe request failed: errno 16"},
        {-1, ENOMEM, kTransient, "NVMe request failed: errno 12"},
        {-1, ETIMEDOUT, kTransient, "NVMe request failed: errno 110"},
        {-1, EIO, kFailed, "NVMe request failed: errno 5"},
        {-1, ENOTTY, kFailed, "NVMe request failed: errno 25"},
        {-1, EACCES, kFailed, "NVMe request failed: errno 13"},
        {-1, ENODEV, kFailed, "NVMe request failed: errno 19"},
    };
    for (const status_case_t &c : cases) {
        // Names the row in a failure message, since all rows share the same EXPECT lines.
        SCOPED_TRACE(c.detail);
        pr_reply_t reply;
        classify_nvme(c.result, c.error, reply);
        EXPECT_EQ(reply.outcome, c.outcome);
        // As a std::string the characters are compared; two char pointers would be compared by
        // address.
        EXPECT_EQ(std::string(reply.detail), c.detail);
        // A completed command gives 0 even when its status is an error: 0x4083 becomes 0, and the
        // raw value remains only in the text.
        EXPECT_EQ(reply.result, c.result < 0 ? -1 : 0);
        EXPECT_EQ(reply.error, c.result < 0 ? c.error : 0);
        // Messages name a conflict as the SCSI status they know; nothing else carries one.
        EXPECT_EQ(reply.status, c.outcome == kConflict ? 0x0c : 0);
    }
}

}  // namespace
}  // namespace vorl
