// Why the watchdog resets the node, in one line: what the check saw, taken from the exit of the
// check program and its own lines; and the line the kernel keeps of it (/dev/kmsg), found again
// after the reset in pstore.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quickstop_spawn.h"

namespace quickstop {

/// The text that opens the reason's line in the kernel log, by which it is found again.
inline constexpr std::string_view reset_marker = "quickstop: RESET: ";

/// Longest reason kept (the kernel takes records of about 1 KiB).
inline constexpr size_t reason_limit = 800;

/// What the check saw, from how `program` ended and what it wrote (`output`): the discs lost to
/// another key (and which), without holder, or unanswered within the budget (vorl's
/// "*** RESERVATION" lines); a fatal end with its last line; a signal; no answer within
/// `limit`. At most `reason_limit` bytes.
std::string check_reason(const std::string &program, const child_status_t &status,
                         std::string_view output, std::chrono::milliseconds limit);

/// The record written to the kernel log before the reset: priority 2 (critical), which the
/// console shows even when the kernel runs "quiet" (console level 4 shows 0 to 3), then the
/// marker, the reason and that the node is being reset, and a line feed (which the kernel drops).
std::string kernel_log_record(std::string_view reason);

/// The last reason line found in the kernel log records kept by pstore.
struct recorded_reset_t {
    std::string file;
    std::string line;
    time_t when = 0;  ///< the record's modification time
};

/// Looks through the records in `dirs` (and one level of directories below them, as the
/// service manager's archive of pstore keeps them) whose names begin with "dmesg-" or
/// "console-", each read up to 1 MiB, and returns the reason line of the newest record holding
/// one.
std::optional<recorded_reset_t> last_recorded_reset(const std::vector<std::string> &dirs);

/// One line saying what `last_recorded_reset` found, for the start and the dry run.
std::string recorded_reset_text(const std::optional<recorded_reset_t> &found);

}  // namespace quickstop
