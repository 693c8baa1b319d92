// The reservation transport: the one way every PERSISTENT RESERVE IN/OUT and INQUIRY reaches a
// disc. A transport is chosen once per opened device (SG_IO for a plain disc, the multipath
// library for a device-mapper multipath map) and answers every command with a classified
// outcome, so that the reservation logic above never reads raw SCSI statuses or library codes.
// Transient outcomes are reissued here, once for both transports, within a time budget.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vorl_options.h"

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
const char *vorl_pr_outcome_name(pr_outcome_t outcome);

/// The classified answer to one command.
struct pr_reply_t {
    pr_outcome_t outcome = pr_outcome_t::failed;
    /// Result in the wrappers' convention: negative when the command was not issued at all
    /// (`error` holds the reason), else 0 (SG_IO) or the library's result code.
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

/// One way of putting reservation commands on the wire to one opened device. Each call is one
/// attempt; reissuing belongs to vorl_transport_reserve_in/out and vorl_transport_inquiry.
class reservation_transport {
  public:
    virtual ~reservation_transport() = default;

    /// True for the multipath-library transport.
    virtual bool is_multipath() const = 0;
    /// Descriptor the transport was made for.
    virtual int fd() const = 0;
    /// One PERSISTENT RESERVE IN of `response.action`; the response is cleared (action kept) and
    /// filled only on a good outcome. `timeout_ms` bounds the command where the transport can.
    virtual pr_reply_t reserve_in(prin_response_t &response, uint32_t timeout_ms) = 0;
    /// One PERSISTENT RESERVE OUT; `params.scsi_status` receives the status.
    virtual pr_reply_t reserve_out(prout_params_t &params, uint32_t timeout_ms) = 0;
    /// One standard INQUIRY of `len` bytes into `data` (through SG_IO on every device).
    virtual pr_reply_t inquiry(uint8_t *data, size_t len, uint32_t timeout_ms) = 0;
    /// Text of a `status` of this transport's kind (Part of the status tables).
    virtual const char *status_text(int32_t status) const = 0;
};

/// The SG_IO transport on `fd`.
std::unique_ptr<reservation_transport> vorl_make_sg_transport(int fd);
/// The multipath-library transport on `fd`; `aptpl` sets the APTPL flag of PR OUT requests.
std::unique_ptr<reservation_transport> vorl_make_multipath_transport(int fd, bool aptpl);

/// The transport of the current (open) device, chosen from its multipath flag the first time
/// it is needed after the device was opened, and kept with the device.
reservation_transport &vorl_device_transport(options_t *options_tab);

/// Until when, and what, a command is reissued.
struct reissue_policy_t {
    std::chrono::steady_clock::time_point deadline;
    /// Assertion runs reissue every outcome but a good one: only a good answer is evidence.
    bool reissue_failed = false;
    uint32_t command_timeout_ms = 60000;
};

/// The reissue policy of the next command of this run: in assertion runs the worker's
/// deadline; otherwise `transient_budget_ms` from now.
reissue_policy_t vorl_reissue_policy(const options_t *options_tab);

/// Timeout of the next attempt. In assertion runs an attempt never outlasts the deadline (at
/// least `kMinAttemptTimeoutMs`): a command still in the kernel keeps the process from ending,
/// so the answer would reach the watchdog late. Otherwise the policy's command timeout.
uint32_t vorl_attempt_timeout_ms(const reissue_policy_t &policy);
/// Shortest timeout an attempt is given.
inline constexpr uint32_t kMinAttemptTimeoutMs = 200;

/// PERSISTENT RESERVE IN on the current device, reissued while the outcome asks for it.
pr_reply_t vorl_transport_reserve_in(options_t *options_tab, prin_response_t &response);
/// PERSISTENT RESERVE OUT on the current device, reissued while the outcome asks for it.
pr_reply_t vorl_transport_reserve_out(options_t *options_tab, prout_params_t &params);
/// Standard INQUIRY on the current device, reissued while the outcome asks for it.
pr_reply_t vorl_transport_inquiry(options_t *options_tab, uint8_t *data, size_t len);

/// Runs `attempt` until its outcome is final under `policy`, writing a debug line before each
/// reissue; returns the last reply. `opcode` names the command in the debug lines.
template <typename Attempt>
pr_reply_t vorl_reissue(const reissue_policy_t &policy, uint8_t opcode, Attempt &&attempt);

// ---- Classification (pure functions of what came back) ----

/// Outcome of an SG_IO request: its result and errno, the reply header's masked status, host
/// and driver status, and the sense data written. Writes the description into `reply`.
void vorl_classify_sg(int32_t result, int error, uint8_t masked_status, uint16_t host_status,
                      uint16_t driver_status, const uint8_t *sense, size_t sense_len,
                      pr_reply_t &reply);
/// Outcome of a multipath library result code (-1: the library could not be initialised).
void vorl_classify_multipath(int32_t code, pr_reply_t &reply);

/// Name of a Linux host byte ("DID_BUS_BUSY", ...) or null.
const char *vorl_host_status_name(uint16_t host_status);

// ---- Template definition ----

void vorl_reissue_pause(const reissue_policy_t &policy, int attempt);
/// Whether `reply` is to be asked again. In assertion runs an attempt is started only when one
/// as long as the last (`last_attempt`) still ends before the deadline: a disc that answers only
/// when each command times out is then reported at once instead of holding the run.
bool vorl_reissue_wanted(const reissue_policy_t &policy, const pr_reply_t &reply,
                         std::chrono::steady_clock::duration last_attempt);
void vorl_reissue_note(const pr_reply_t &reply, uint8_t opcode, int attempt,
                       const reissue_policy_t &policy);

template <typename Attempt>
pr_reply_t vorl_reissue(const reissue_policy_t &policy, uint8_t opcode, Attempt &&attempt) {
    for (int n = 1;; ++n) {
        const auto started = std::chrono::steady_clock::now();
        pr_reply_t reply = attempt();
        if (!vorl_reissue_wanted(policy, reply, std::chrono::steady_clock::now() - started)) {
            return reply;
        }
        vorl_reissue_note(reply, opcode, n + 1, policy);
        vorl_reissue_pause(policy, n);
        if (std::chrono::steady_clock::now() >= policy.deadline) {
            return reply;
        }
    }
}
