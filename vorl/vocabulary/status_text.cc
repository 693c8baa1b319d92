// Texts of the statuses a command can end with: a SCSI status through SG_IO, or a result code of
// the multipath library.
#include "vocabulary/status_text.h"

#include <cstdio>
#include <iterator>

namespace vorl {

const char *scsi_status_text(int32_t status) {
    // Text of a status without a row; valid until the next such status is formatted.
    thread_local char unknown[64];
    switch (status) {
        case 0x00:
            return "Good";
        case 0x01:
            return "Check Condition";
        case 0x02:
            return "Condition Good";
        case 0x04:
            return "Busy";
        case 0x08:
            return "Intermediate Good";
        case 0x0a:
            return "Intermediate C Good";
        case 0x0c:
            return "Reservation Conflict";
        case 0x11:
            return "Command Terminated";
        case 0x14:
            return "Queue Full";
        default:
            snprintf(unknown, sizeof unknown, "Unknown %#x", static_cast<unsigned>(status));
            return unknown;
    }
}

const char *multipath_result_text(int32_t status) {
    thread_local char unknown[64];
    static const char *const kTexts[] = {
        "MP: Success",
        "MP: Syntax Error",
        "MP: Sense - Not Ready",
        "MP: Medium Error",
        "MP: Sense - Hardware Error",
        "MP: Illegal Request",
        "MP: Sense - Unit Attention",
        "MP: Sense - Invalid Operation",
        "MP: Sense - Aborted Command",
        "MP: No Sense",
        "MP: Sense - Malformed",
        "MP: Reservation Conflict",
        "MP: File Error",
        "MP: DMMP Error",
        nullptr,
        "MP: Other",
    };
    if (status >= 0 && status < static_cast<int32_t>(std::size(kTexts)) &&
        kTexts[status] != nullptr) {
        return kTexts[status];
    }
    snprintf(unknown, sizeof unknown, "Unknown %#x", static_cast<unsigned>(status));
    return unknown;
}

}  // namespace vorl
