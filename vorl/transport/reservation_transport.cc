// The reservation transport: classification of what came back, the reissue of transient
// outcomes within a time budget, and the choice of a transport per device.
#include "transport/reservation_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "vocabulary/log.h"
#include "vocabulary/run_counts.h"
#include "vocabulary/status_text.h"
#include "vocabulary/table_row.h"

namespace vorl {

namespace {

// The masked values are the SCSI status byte shifted right by one bit, as the Linux sg driver
// reports it: RESERVATION CONFLICT, 0x18 on the wire, is 0x0c here. A raw status byte must be
// shifted before it is compared with them.
constexpr uint8_t kMaskedGood = 0x00;
constexpr uint8_t kMaskedCheckCondition = 0x01;
constexpr uint8_t kMaskedBusy = 0x04;
constexpr uint8_t kMaskedReservationConflict = 0x0c;
constexpr uint8_t kMaskedTaskSetFull = 0x14;
constexpr uint8_t kMaskedAcaActive = 0x18;
constexpr uint8_t kMaskedTaskAborted = 0x20;

// Signed 16-bit, like the key they are compared with, because -1 in `sense_key` means that no key
// was read and must not match any of these.
constexpr int16_t kSenseNoSense = 0x0;
constexpr int16_t kSenseRecoveredError = 0x1;
constexpr int16_t kSenseNotReady = 0x2;
constexpr int16_t kSenseUnitAttention = 0x6;
constexpr int16_t kSenseAbortedCommand = 0xb;

/// Driver status values (low nibble) that say the command may succeed again.
constexpr uint16_t kDriverBusy = 0x01;
constexpr uint16_t kDriverSoft = 0x02;
constexpr uint16_t kDriverTimeout = 0x06;
/// Driver status values that say the command did not complete, whatever the status byte says.
constexpr uint16_t kDriverMedia = 0x03;
constexpr uint16_t kDriverError = 0x04;
constexpr uint16_t kDriverInvalid = 0x05;
constexpr uint16_t kDriverHard = 0x07;

/// Longest pause between two reissues.
constexpr int kMaxPauseMs = 100;

/// Linux host bytes (include/scsi/scsi_status.h); `transient` when the command may succeed
/// when sent again.
struct host_status_row_t {
    uint16_t value;
    const char *name;
    bool transient;
};
// Zero has no row because classify_sg_io_reply looks a host status up only when it is nonzero. A
// value without a row counts as transient, so a new code that must not be reissued needs a row
// with `false`.
constexpr host_status_row_t kHostStatus[] = {
    {0x01, "DID_NO_CONNECT", false},
    {0x02, "DID_BUS_BUSY", true},
    {0x03, "DID_TIME_OUT", true},
    {0x04, "DID_BAD_TARGET", false},
    {0x05, "DID_ABORT", true},
    {0x06, "DID_PARITY", true},
    {0x07, "DID_ERROR", true},
    {0x08, "DID_RESET", true},
    {0x09, "DID_BAD_INTR", true},
    {0x0a, "DID_PASSTHROUGH", false},
    {0x0b, "DID_SOFT_ERROR", true},
    {0x0c, "DID_IMM_RETRY", true},
    {0x0d, "DID_REQUEUE", true},
    {0x0e, "DID_TRANSPORT_DISRUPTED", true},
    {0x0f, "DID_TRANSPORT_FAILFAST", true},
    {0x10, "DID_TARGET_FAILURE", false},
    {0x11, "DID_NEXUS_FAILURE", false},
    {0x12, "DID_ALLOC_FAILURE", true},
    {0x13, "DID_MEDIUM_ERROR", false},
    {0x14, "DID_TRANSPORT_MARGINAL", true},
};

const host_status_row_t *host_status_row(uint16_t host_status) {
    return find_row(kHostStatus, &host_status_row_t::value, host_status);
}

/// Sense key, ASC and ASCQ of fixed or descriptor sense data, bounded by `len`.
void read_sense(const uint8_t *sense, size_t len, pr_reply_t &reply) {
    // Leaves the reply as the caller preset it: key -1, ASC and ASCQ 0.
    if (sense == nullptr || len == 0) {
        return;
    }
    // The top bit of byte 0 is the VALID flag of fixed format, not part of the response code: 0xf0
    // is read as 0x70.
    const uint8_t code = sense[0] & 0x7f;
    // Fixed format keeps the key in byte 2, so three bytes must have been written before it may be
    // read.
    if ((code == 0x70 || code == 0x71) && len >= 3) {
        // The upper bits of byte 2 are flags; 0xe6 yields key 6, unit attention.
        reply.sense_key = sense[2] & 0x0f;
        // ASC and ASCQ are taken as a pair or not at all. With 13 bytes the ASC is there but the
        // ASCQ is not, and both stay 0 rather than forming a code the device did not send.
        if (len >= 14) {
            reply.asc = sense[12];
            reply.ascq = sense[13];
        }
    } else if ((code == 0x72 || code == 0x73) && len >= 2) {
        // Descriptor format packs the same fields at the front: key in byte 1, ASC and ASCQ in
        // bytes 2 and 3. Two bytes therefore suffice for the key and four for the pair.
        reply.sense_key = sense[1] & 0x0f;
        if (len >= 4) {
            reply.asc = sense[2];
            reply.ascq = sense[3];
        }
    }
}

const char *sense_key_name(int16_t key) {
    static const char *const kNames[] = {
        "No sense",       "Recovered error", "Not ready",      "Medium error",
        "Hardware error", "Illegal request", "Unit attention", "Data protect",
        "Blank check",    "Vendor specific", "Copy aborted",   "Aborted command",
        "Equal",          "Volume overflow", "Miscompare",     "Completed",
    };
    // The range check keeps the -1 of a reply without sense from indexing the table.
    return key >= 0 && key < 16 ? kNames[key] : "No sense data";
}

pr_outcome_t classify_check_condition(const pr_reply_t &reply) {
    switch (reply.sense_key) {
        case kSenseNoSense:
        case kSenseRecoveredError:
            // The command completed (a recovered error was corrected on the way): its reply is
            // as good as one with GOOD status.
            return pr_outcome_t::good;
        // Both conditions pass without anyone acting on the device, so the same command may be
        // sent again.
        case kSenseUnitAttention:
        case kSenseAbortedCommand:
            return pr_outcome_t::transient;
        // For example 04/01 is transient, while 04/03 and 3a/00 fail. Sense too short to hold the
        // pair leaves ASC at 0 and so fails as well.
        case kSenseNotReady:
            // Becoming ready, transitioning, ... but not "manual intervention required" (04/03)
            // nor a missing medium.
            return reply.asc == 0x04 && reply.ascq != 0x03 ? pr_outcome_t::transient
                                                           : pr_outcome_t::failed;
        // Also takes key -1, a CHECK CONDITION that came without readable sense.
        default:
            return pr_outcome_t::failed;
    }
}

}  // namespace

const char *pr_outcome_name(pr_outcome_t outcome) {
    switch (outcome) {
        case pr_outcome_t::good:
            return "good";
        case pr_outcome_t::reservation_conflict:
            return "reservation conflict";
        case pr_outcome_t::transient:
            return "transient";
        case pr_outcome_t::failed:
            return "failed";
    }
    // Reached only by a value that matches none of the enumerators above.
    return "failed";
}

const char *host_status_name(uint16_t host_status) {
    const host_status_row_t *row = host_status_row(host_status);
    return row != nullptr ? row->name : nullptr;
}

// Sets just the outcome and the description; `result` and `error` of the reply remain the caller's
// to fill.
void classify_request_failure(const char *request, int error, pr_reply_t &reply) {
    const bool transient = error == EINTR || error == EAGAIN || error == EBUSY || error == ENOMEM ||
                           error == ETIMEDOUT;
    reply.outcome = transient ? pr_outcome_t::transient : pr_outcome_t::failed;
    std::snprintf(reply.detail, sizeof reply.detail, "%s request failed: errno %d", request, error);
}

namespace {

/// A host-side error: the status byte says nothing about the device.
void classify_host_status(uint16_t host_status, pr_reply_t &reply) {
    const host_status_row_t *row = host_status_row(host_status);
    // An unknown host byte is treated as passing: it is reissued within the time budget instead of
    // ending the command at once.
    reply.outcome =
        row == nullptr || row->transient ? pr_outcome_t::transient : pr_outcome_t::failed;
    std::snprintf(reply.detail, sizeof reply.detail, "host status %#x %s", host_status,
                  row != nullptr ? row->name : "(unknown)");
}

/// GOOD, unless the driver reports that the command did not really complete: busy, soft or
/// timed out may succeed when asked again; a medium, driver, invalid or hard error leaves a reply
/// that proves nothing.
void classify_good(uint16_t driver_status, pr_reply_t &reply) {
    const uint16_t driver = driver_status & 0x0f;
    if (driver == kDriverBusy || driver == kDriverSoft || driver == kDriverTimeout) {
        reply.outcome = pr_outcome_t::transient;
        std::snprintf(reply.detail, sizeof reply.detail, "driver status %#x", driver_status);
        return;
    }
    if (driver == kDriverMedia || driver == kDriverError || driver == kDriverInvalid ||
        driver == kDriverHard) {
        reply.outcome = pr_outcome_t::failed;
        std::snprintf(reply.detail, sizeof reply.detail, "driver status %#x", driver_status);
        return;
    }
    reply.outcome = pr_outcome_t::good;
    std::snprintf(reply.detail, sizeof reply.detail, "Good");
}

/// Name of a status that asks for the command again later, or null for any other status.
const char *transient_status_name(uint8_t masked_status) {
    // One lookup answers two questions for classify_status_byte: a non-null name means the status
    // is transient, and the name itself becomes the description.
    switch (masked_status) {
        case kMaskedBusy:
            return "Busy";
        case kMaskedTaskSetFull:
            return "Task Set Full";
        case kMaskedAcaActive:
            return "ACA Active";
        case kMaskedTaskAborted:
            return "Task Aborted";
        default:
            return nullptr;
    }
}

/// CHECK CONDITION: the sense (already read into `reply`) decides.
void classify_check_condition_reply(uint16_t driver_status, pr_reply_t &reply) {
    reply.outcome = classify_check_condition(reply);
    if (reply.outcome == pr_outcome_t::good) {
        // Sense that says the command completed is not enough; the driver status may still turn
        // the outcome into transient, exactly as for GOOD status.
        classify_good(driver_status, reply);
        // Checked again because classify_good may just have changed the outcome; its driver status
        // text must then stand and not be replaced by a "Good" line.
        if (reply.outcome == pr_outcome_t::good) {
            std::snprintf(reply.detail, sizeof reply.detail, "Good (%s [asc %2.2x ascq %2.2x])",
                          sense_key_name(reply.sense_key), reply.asc, reply.ascq);
        }
        return;
    }
    if (reply.sense_key == kSenseUnitAttention) {
        // The wording of the unit-attention reissue line.
        std::snprintf(reply.detail, sizeof reply.detail, "Unit attention [asc %2.2x ascq %2.2x]",
                      reply.asc, reply.ascq);
    } else {
        std::snprintf(reply.detail, sizeof reply.detail,
                      "Check Condition, %s [asc %2.2x ascq %2.2x]", sense_key_name(reply.sense_key),
                      reply.asc, reply.ascq);
    }
}

/// The device's own status byte.
void classify_status_byte(uint8_t masked_status, uint16_t driver_status, pr_reply_t &reply) {
    if (masked_status == kMaskedGood) {
        classify_good(driver_status, reply);
    } else if (masked_status == kMaskedReservationConflict) {
        reply.outcome = pr_outcome_t::reservation_conflict;
        std::snprintf(reply.detail, sizeof reply.detail, "Reservation Conflict");
    } else if (const char *name = transient_status_name(masked_status); name != nullptr) {
        reply.outcome = pr_outcome_t::transient;
        std::snprintf(reply.detail, sizeof reply.detail, "%s", name);
    } else if (masked_status == kMaskedCheckCondition) {
        classify_check_condition_reply(driver_status, reply);
    } else {
        // Any status not recognised above is final outside assertion runs. The number printed is
        // the shifted form, not the byte on the wire.
        reply.outcome = pr_outcome_t::failed;
        std::snprintf(reply.detail, sizeof reply.detail, "SCSI status %#x", masked_status);
    }
}

}  // namespace

// Judges from the outside in: first whether the request itself failed, then the host status, and
// only then what the device said. Each layer means something only if the one before it succeeded;
// a zero status byte beside a host error, for instance, would otherwise pass for GOOD.
void classify_sg_io_reply(int32_t result, int error, uint8_t masked_status, uint16_t host_status,
                          uint16_t driver_status, const uint8_t *sense, size_t sense_len,
                          pr_reply_t &reply) {
    reply.result = result;
    reply.status = masked_status;
    // errno has a meaning only after a failed call, so a stale value is not carried into a reply
    // whose request went through.
    reply.error = result < 0 ? error : 0;
    // Reset before any early return, so that a reused reply cannot show the sense of an earlier
    // command.
    reply.sense_key = -1;
    reply.asc = 0;
    reply.ascq = 0;
    if (result < 0) {
        classify_request_failure("SG_IO", error, reply);
        return;
    }
    if (host_status != 0) {
        classify_host_status(host_status, reply);
        return;
    }
    // Must precede classify_status_byte, which for CHECK CONDITION decides from the key, ASC and
    // ASCQ stored in the reply.
    read_sense(sense, sense_len, reply);
    classify_status_byte(masked_status, driver_status, reply);
}

void classify_multipath_result(int32_t code, pr_reply_t &reply) {
    // Result codes of the multipath persistent-reservation library.
    enum : int32_t {
        kSuccess = 0,
        kNotReady = 2,
        kUnitAttention = 6,
        kAbortedCommand = 8,
        kNoSense = 9,
        kReservationConflict = 11,
        kDmmpError = 13,
        kOther = 15,
    };
    reply.result = code;
    reply.status = code;
    reply.error = 0;
    switch (code) {
        case kSuccess:
        // CHECK CONDITION with NO SENSE: the command completed (RECOVERED ERROR is already 0).
        case kNoSense:
            reply.outcome = pr_outcome_t::good;
            break;
        case kReservationConflict:
            reply.outcome = pr_outcome_t::reservation_conflict;
            break;
        // Not ready, unit attention and aborted command come from one path and pass; 13 is the
        // answer while every path of the map is down, 15 a transport error on a path.
        case kNotReady:
        case kUnitAttention:
        case kAbortedCommand:
        case kDmmpError:
        case kOther:
            reply.outcome = pr_outcome_t::transient;
            break;
        // Takes every remaining code, including the negative one for a library that could not be
        // initialised, so that is not reissued outside assertion runs.
        default:
            reply.outcome = pr_outcome_t::failed;
            break;
    }
    if (code < 0) {
        std::snprintf(reply.detail, sizeof reply.detail, "multipath library unavailable");
    } else {
        std::snprintf(reply.detail, sizeof reply.detail, "multipath library result %d (%s)", code,
                      multipath_result_text(code));
    }
}

bool reissue_wanted(const reissue_policy_t &policy, const pr_reply_t &reply,
                    std::chrono::steady_clock::duration last_attempt,
                    std::chrono::steady_clock::time_point now) {
    const bool reissuable = reply.outcome == pr_outcome_t::transient ||
                            (policy.reissue_failed && reply.outcome != pr_outcome_t::good);
    if (policy.reissue_failed) {
        return reissuable && now + last_attempt < policy.deadline;
    }
    return reissuable && now < policy.deadline;
}

void reissue_note(const pr_reply_t &reply, uint8_t opcode, int attempt,
                  const reissue_policy_t &policy) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(policy.deadline -
                                                                            coarse_clock::now());
    count_reissue();
    VORL_DEBUG(1, "%s on command %2.2x - reissuing it (attempt %d, %lld ms left)\n", reply.detail,
               opcode, attempt, static_cast<long long>(std::max<int64_t>(0, left.count())));
}

std::chrono::steady_clock::time_point reissue_pause(const reissue_policy_t &policy, int attempt) {
    // The first reissue goes at once (a unit attention is reported once); then the pauses grow
    // so that a busy device is not hammered, never past the deadline.
    const auto now = coarse_clock::now();
    if (attempt <= 1) {
        return now;
    }
    const auto pause = std::chrono::milliseconds(std::min(kMaxPauseMs, 1 << std::min(attempt, 8)));
    const auto until = std::min(now + pause, policy.deadline);
    std::this_thread::sleep_until(until);
    // The sleep ended at `until` at the earliest, which the coarse clock may not show yet.
    return std::max(coarse_clock::now(), until);
}

reissue_policy_t reissue_policy(const settings_t &settings) {
    reissue_policy_t policy;
    policy.command_timeout_ms = settings.command_timeout_ms;
    if (settings.assertion_run &&
        settings.reissue_deadline != std::chrono::steady_clock::time_point{}) {
        policy.deadline = settings.reissue_deadline;
        policy.reissue_failed = true;
    } else {
        policy.deadline =
            coarse_clock::now() + std::chrono::milliseconds(settings.transient_budget_ms);
    }
    return policy;
}

uint32_t attempt_timeout_ms(const reissue_policy_t &policy,
                            std::chrono::steady_clock::time_point now) {
    if (!policy.reissue_failed) {
        return policy.command_timeout_ms;
    }
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(policy.deadline - now).count();
    const int64_t bounded = std::clamp<int64_t>(
        left, kMinAttemptTimeoutMs, std::max(policy.command_timeout_ms, kMinAttemptTimeoutMs));
    return static_cast<uint32_t>(bounded);
}

void mark_keys_undecoded(prin_response_t &response, pr_reply_t &reply) {
    // Saved first, because the assignment below wipes the whole response, including any keys
    // already decoded.
    const auto action = response.action;
    response = prin_response_t{};
    response.action = action;
    reply.outcome = pr_outcome_t::failed;
    // Gives the reply the same form as a request that failed with errno, so code that tests
    // `result` and `error` sees a failure too.
    reply.result = -1;
    reply.error = ENOMEM;
    std::snprintf(reply.detail, sizeof reply.detail, "out of memory decoding keys");
    // Set last, since the formatting call before it is allowed to change errno.
    errno = ENOMEM;
}

void mark_key_list_incomplete(pr_reply_t &reply, uint32_t arrived, uint32_t announced) {
    reply.outcome = pr_outcome_t::failed;
    std::snprintf(reply.detail, sizeof reply.detail, "incomplete key list (%u of %u keys)", arrived,
                  announced);
}

pr_reply_t reservation_transport::read_path_registration(const pgr3_key_t & /*key*/,
                                                         bool &registered,
                                                         uint32_t /*timeout_ms*/) {
    // Written even though the call fails, so the caller's variable never keeps an answer from an
    // earlier query.
    registered = false;
    pr_reply_t reply;
    reply.outcome = pr_outcome_t::failed;
    reply.result = -1;
    reply.error = ENOTSUP;
    std::snprintf(reply.detail, sizeof reply.detail,
                  "path registration not read by this transport");
    return reply;
}

}  // namespace vorl
