// Classification of NVMe command statuses (Status Code Type and Status Code; the More, Do Not
// Retry and retry-delay bits above them are shown, not weighed):
//
//   good                  0x000 Successful Completion
//   reservation conflict  0x083 Reservation Conflict
//   transient             0x082 Namespace Not Ready, 0x084 Format In Progress
//                         0x005, 0x007, 0x008 commands aborted (power loss, by request, queue
//                           deletion), 0x021 Command Interrupted, 0x022 Transient Transport Error
//                         0x300 Internal Path Error, 0x302 ANA Inaccessible, 0x303 ANA Transition
//                         0x360 Controller Pathing Error, 0x370-0x372 host pathing errors and
//                           commands aborted by the host
//                         request failed with EINTR (the driver timed the command out or
//                           cancelled it), EAGAIN (no usable path), EBUSY, ENOMEM, ETIMEDOUT
//   failed                everything else: 0x301 ANA Persistent Loss, invalid opcode or field,
//                           host identifier inconsistent, internal error, other errno values
#include "transport/nvme/nvme_status.h"

#include <cerrno>
#include <cstdio>

#include "transport/reservation_transport.h"
#include "vocabulary/table_row.h"

namespace vorl {

namespace {

/// The masked SCSI status of RESERVATION CONFLICT, which the messages name.
constexpr int32_t kScsiReservationConflict = 0x0c;

constexpr uint16_t kStatusMask = 0x7ff;
constexpr uint16_t kMoreBit = 0x2000;
constexpr uint16_t kDoNotRetryBit = 0x4000;
constexpr uint16_t kReservationConflict = 0x083;

struct status_row_t {
    uint16_t status;
    const char *name;
    pr_outcome_t outcome;
};

constexpr pr_outcome_t kTransient = pr_outcome_t::transient;
constexpr pr_outcome_t kFailed = pr_outcome_t::failed;

constexpr status_row_t kStatuses[] = {
    {0x000, "Successful Completion", pr_outcome_t::good},
    {0x001, "Invalid Command Opcode", kFailed},
    {0x002, "Invalid Field in Command", kFailed},
    {0x004, "Data Transfer Error", kFailed},
    {0x005, "Commands Aborted due to Power Loss Notification", kTransient},
    {0x006, "Internal Error", kFailed},
    {0x007, "Command Abort Requested", kTransient},
    {0x008, "Command Aborted due to SQ Deletion", kTransient},
    {0x00b, "Invalid Namespace or Format", kFailed},
    {0x018, "Host Identifier Inconsistent Format", kFailed},
    {0x021, "Command Interrupted", kTransient},
    {0x022, "Transient Transport Error", kTransient},
    {0x082, "Namespace Not Ready", kTransient},
    {kReservationConflict, "Reservation Conflict", pr_outcome_t::reservation_conflict},
    {0x084, "Format In Progress", kTransient},
    {0x300, "Internal Path Error", kTransient},
    {0x301, "Asymmetric Access Persistent Loss", kFailed},
    {0x302, "Asymmetric Access Inaccessible", kTransient},
    {0x303, "Asymmetric Access Transition", kTransient},
    {0x360, "Controller Pathing Error", kTransient},
    {0x370, "Host Pathing Error", kTransient},
    {0x371, "Command Aborted By Host", kTransient},
    {0x372, "Host Pathing Error 72h", kTransient},
};

const status_row_t *status_row(uint16_t status) {
    return find_row(kStatuses, &status_row_t::status, status);
}

}  // namespace

const char *nvme_status_name(uint16_t status) {
    const status_row_t *row = status_row(status & kStatusMask);
    return row != nullptr ? row->name : nullptr;
}

void classify_nvme(int32_t result, int error, pr_reply_t &reply) {
    reply.result = result < 0 ? -1 : 0;
    reply.error = result < 0 ? error : 0;
    reply.status = 0;
    reply.sense_key = -1;
    reply.asc = 0;
    reply.ascq = 0;
    if (result < 0) {
        // The request never reached the controller, or the driver cancelled it. EINTR is how
        // the driver ends a passthrough command it timed out or cancelled; EAGAIN (EWOULDBLOCK)
        // is a multipath namespace without a usable path: both worth a reissue.
        classify_request_failure("NVMe", error, reply);
        return;
    }
    const auto raw = static_cast<uint16_t>(result & 0xffff);
    const auto status = static_cast<uint16_t>(raw & kStatusMask);
    const status_row_t *row = status_row(status);
    reply.outcome = row != nullptr ? row->outcome : kFailed;
    if (status == kReservationConflict) {
        reply.status = kScsiReservationConflict;
    }
    if (status == 0) {
        std::snprintf(reply.detail, sizeof reply.detail, "Good");
        return;
    }
    std::snprintf(reply.detail, sizeof reply.detail, "NVMe status %#x %s%s%s",
                  static_cast<unsigned>(raw), row != nullptr ? row->name : "(unknown)",
                  (raw & kDoNotRetryBit) != 0 ? " (DNR)" : "",
                  (raw & kMoreBit) != 0 ? " (More)" : "");
}

}  // namespace vorl
