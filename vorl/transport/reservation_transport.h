// The reservation transport interface: the one way every PERSISTENT RESERVE IN/OUT and INQUIRY
// reaches a disc. Each implementation (SG_IO for a plain disc, the multipath library for a
// device-mapper multipath map) answers every command with a classified outcome, so that the
// reservation logic above never reads raw SCSI statuses or library codes. Transient outcomes are
// reissued by one loop, for both transports, within a time budget. Choosing the transport of a
// disc is device_transport's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "vocabulary/coarse_clock.h"
#include "vocabulary/pr_records.h"
#include "vocabulary/reply.h"
#include "vocabulary/settings.h"

namespace vorl {

/// One way of putting reservation commands on the wire to one opened device. Each call is one
/// attempt; reissuing belongs to transport_reserve_in/out and transport_inquiry.
class reservation_transport {
  public:
    virtual ~reservation_transport() = default;

    /// True for the multipath-library transport.
    virtual bool is_multipath() const = 0;
    /// The NVMe namespace id for the NVMe transport; 0 for a SCSI disc.
    virtual uint32_t nvme_namespace() const { return 0; }
    /// Descriptor the transport was made for.
    virtual int fd() const = 0;
    /// One PERSISTENT RESERVE IN of `response.action`; the response is cleared (action kept) and
    /// filled only on a good outcome. `timeout_ms` bounds the command where the transport can.
    virtual pr_reply_t reserve_in(prin_response_t &response, uint32_t timeout_ms) = 0;
    /// One PERSISTENT RESERVE OUT; `params.scsi_status` receives the status.
    virtual pr_reply_t reserve_out(prout_params_t &params, uint32_t timeout_ms) = 0;
    /// One standard INQUIRY of `len` bytes into `data` (through SG_IO on every device).
    virtual pr_reply_t inquiry(uint8_t *data, size_t len, uint32_t timeout_ms) = 0;
    /// Whether the transport tells this path's registration from the registrants it reads
    /// (read_path_registration) rather than through the REGISTER probe: NVMe, whose
    /// registrations belong to the controller's host identifier, which a report names.
    virtual bool reads_path_registration() const { return false; }
    /// One attempt at whether this path is registered under `key`: a good reply with
    /// `registered` set, or why it could not be told. Nothing is sent by the transports that do
    /// not read it (a failed reply).
    virtual pr_reply_t read_path_registration(const pgr3_key_t &key, bool &registered,
                                              uint32_t timeout_ms);
};

/// Until when, and what, a command is reissued.
struct reissue_policy_t {
    std::chrono::steady_clock::time_point deadline;
    /// Assertion runs reissue every outcome but a good one: only a good answer is evidence.
    bool reissue_failed = false;
    uint32_t command_timeout_ms = 60000;
};

/// The reissue policy of the next command of this run: in assertion runs the worker's
/// deadline; otherwise `transient_budget_ms` from now.
reissue_policy_t reissue_policy(const settings_t &settings);

/// Timeout of an attempt starting at `now`. In assertion runs an attempt never outlasts the
/// deadline (at least `kMinAttemptTimeoutMs`): a command still in the kernel keeps the process
/// from ending, so the answer would reach the watchdog late. Otherwise the policy's command
/// timeout.
uint32_t attempt_timeout_ms(const reissue_policy_t &policy,
                            std::chrono::steady_clock::time_point now);
/// Shortest timeout an attempt is given.
inline constexpr uint32_t kMinAttemptTimeoutMs = 200;

/// Runs `attempt(timeout_ms)` until its outcome is final under `policy`, each attempt with the
/// timeout attempt_timeout_ms gives it when it starts, writing a debug line before each reissue;
/// returns the last reply. `opcode` names the command in the debug lines.
template <typename Attempt>
pr_reply_t reissue_command(const reissue_policy_t &policy, uint8_t opcode, Attempt &&attempt);

// ---- Classification (pure functions of what came back) ----

/// Outcome of an SG_IO request: its result and errno, the reply header's masked status, host
/// and driver status, and the sense data written. Writes the description into `reply`.
void classify_sg_io_reply(int32_t result, int error, uint8_t masked_status, uint16_t host_status,
                          uint16_t driver_status, const uint8_t *sense, size_t sense_len,
                          pr_reply_t &reply);
/// Outcome of a multipath library result code (-1: the library could not be initialised).
void classify_multipath_result(int32_t code, pr_reply_t &reply);
/// Outcome of a `request` ("SG_IO", ...) that never reached the device, failing with errno
/// `error`: only errors of the moment (EINTR, EAGAIN, EBUSY, ENOMEM, ETIMEDOUT) are worth a
/// reissue.
void classify_request_failure(const char *request, int error, pr_reply_t &reply);

/// Marks a PERSISTENT RESERVE IN whose keys could not be decoded for want of memory as not
/// issued: `response` emptied (its action kept), `reply` failed with ENOMEM. A partial key list
/// would read as "key not registered".
void mark_keys_undecoded(prin_response_t &response, pr_reply_t &reply);

/// Marks a good READ KEYS reply of which only `arrived` of the `announced` keys arrived as
/// failed ("incomplete key list (N of M keys)"): the keys missing may hold this host's.
void mark_key_list_incomplete(pr_reply_t &reply, uint32_t arrived, uint32_t announced);

/// Name of a Linux host byte ("DID_BUS_BUSY", ...) or null.
const char *host_status_name(uint16_t host_status);

// ---- Template definition ----

/// Pauses before reissue `attempt` (none before the first); returns the time it ended.
std::chrono::steady_clock::time_point reissue_pause(const reissue_policy_t &policy, int attempt);
/// Whether `reply`, come back at `now`, is to be asked again. In assertion runs an attempt is
/// started only when one as long as the last (`last_attempt`) still ends before the deadline: a
/// disc that answers only when each command times out is then reported at once instead of
/// holding the run.
bool reissue_wanted(const reissue_policy_t &policy, const pr_reply_t &reply,
                    std::chrono::steady_clock::duration last_attempt,
                    std::chrono::steady_clock::time_point now);
void reissue_note(const pr_reply_t &reply, uint8_t opcode, int attempt,
                  const reissue_policy_t &policy);

// The clock is read twice an attempt, and cheaply (coarse_clock): the assertion sends a few
// commands to every listed disc, every second.
template <typename Attempt>
pr_reply_t reissue_command(const reissue_policy_t &policy, uint8_t opcode, Attempt &&attempt) {
    auto started = coarse_clock::now();
    for (int n = 1;; ++n) {
        pr_reply_t reply = attempt(attempt_timeout_ms(policy, started));
        const auto ended = coarse_clock::now();
        if (!reissue_wanted(policy, reply, ended - started, ended)) {
            return reply;
        }
        reissue_note(reply, opcode, n + 1, policy);
        started = reissue_pause(policy, n);
        if (started >= policy.deadline) {
            return reply;
        }
    }
}

}  // namespace vorl
