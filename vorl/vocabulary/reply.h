// The classified answer of a disc to one command: what the reservation logic decides on.
#pragma once

#include <cstdint>

namespace vorl {

/// What became of one command.
enum class pr_outcome_t : uint8_t {
    /// The device executed the command; a PERSISTENT RESERVE IN reply is decoded.
    good,
    /// The device refused it with RESERVATION CONFLICT.
    reservation_conflict,
    /// It was not executed but may succeed when sent again (unit attention, busy, a path
    /// dropping for a moment, a command timeout, ...).
    transient,
    /// It was not executed and sending it again will not help, or the reply is unusable.
    failed,
};

/// Name of an outcome for messages: "good", "reservation conflict", "transient", "failed".
const char *pr_outcome_name(pr_outcome_t outcome);

/// The classified answer to one command.
struct pr_reply_t {
    pr_outcome_t outcome = pr_outcome_t::failed;
    /// Negative when the command was not issued at all (`error` holds the reason), else 0
    /// (SG_IO) or the library's result code.
    int32_t result = -1;
    /// The device's masked SCSI status (SG_IO) or the library's result code (multipath).
    int32_t status = 0;
    /// errno of a request that was not issued.
    int error = 0;
    /// Sense of a CHECK CONDITION (SG_IO), -1 when none.
    int16_t sense_key = -1;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    /// One-line description of the outcome, e.g. "Busy" or "host status 0x0e
    /// DID_TRANSPORT_DISRUPTED"; always terminated.
    char detail[96] = {};
};

}  // namespace vorl
