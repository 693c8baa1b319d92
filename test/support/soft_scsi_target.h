// A software SCSI logical unit with persistent-reservation semantics, reached through the SG_IO
// request seam of the transport, so that the production transport code runs unchanged in tests.
//
// Each "host path" is a temporary regular file: the code under test opens it like a disc node
// (read-only, non-blocking), and the target recognises which path (I_T nexus) a request arrived
// on by resolving the descriptor through /proc/self/fd. Several targets may be installed at once
// (one logical unit each); a request on a descriptor no installed target knows fails with ENOTTY,
// as SG_IO on a plain file does.
//
// Typical use in a test:
//
//     soft_scsi_target lun;                  // installs itself as the request function
//     const int host_a = lun.add_path();     // nexus 0
//     const int host_b = lun.add_path();     // nexus 1
//     disk_device_t dev;
//     dev.path = lun.path(host_a);
//     ... run vorl code, which opens dev.path ...
//     EXPECT_EQ(lun.holder(), std::optional<int>(host_a));
//     EXPECT_EQ(lun.prout_log().size(), 2u);
#pragma once

#include <scsi/sg.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/run.h"
#include "unique_fd.h"

namespace vorl {

namespace soft_scsi {

/// SAM status bytes, as the target puts them into `status` of the reply header.
enum : uint8_t {
    kGood = 0x00,
    kCheckCondition = 0x02,
    kBusy = 0x08,
    kReservationConflict = 0x18,
    kTaskSetFull = 0x28,
};

/// Sense keys used by the target.
enum : uint8_t {
    kNoSense = 0x0,
    kRecoveredError = 0x1,
    kNotReady = 0x2,
    kIllegalRequest = 0x5,
    kUnitAttention = 0x6,
    kAbortedCommand = 0xb,
};

/// Operation codes the target implements.
enum : uint8_t {
    kTestUnitReady = 0x00,
    kInquiry = 0x12,
    kPersistentReserveIn = 0x5e,
    kPersistentReserveOut = 0x5f,
};

/// Reservation type codes (SPC).
enum : uint8_t {
    kTypeWE = 1,
    kTypeEA = 3,
    kTypeWERO = 5,
    kTypeEARO = 6,
    kTypeWEAR = 7,
    kTypeEAAR = 8,
};

/// Repeat count of a fault that never wears off.
inline constexpr int kForever = -1;
/// Duration of a hang that lasts the command's own timeout.
inline constexpr std::chrono::milliseconds kUntilItsTimeout{-1};

/// Sense data of a CHECK CONDITION reply.
struct sense_t {
    uint8_t key = kNoSense;
    uint8_t asc = 0;
    uint8_t ascq = 0;
    /// 0x70/0x71 fixed format, 0x72/0x73 descriptor format.
    uint8_t response_code = 0x70;
};

/// Which requests a fault applies to; a negative field matches anything.
struct match_t {
    int nexus = -1;
    int opcode = -1;
    int service_action = -1;
};

/// Matches every request.
inline constexpr match_t kAnyRequest{};
/// Matches PERSISTENT RESERVE IN with the given service action (-1 any).
constexpr match_t match_prin(int service_action = -1) {
    return {-1, kPersistentReserveIn, service_action};
}
/// Matches PERSISTENT RESERVE OUT with the given service action (-1 any).
constexpr match_t match_prout(int service_action = -1) {
    return {-1, kPersistentReserveOut, service_action};
}

/// One request the target received, with the answer it gave.
struct request_t {
    /// Path (nexus) index the request arrived on.
    int nexus = -1;
    /// SG_IO or SG_GET_VERSION_NUM.
    unsigned long request = 0;
    /// The header as received; its pointer fields point into the caller's buffers and are
    /// only meaningful during the request.
    sg_io_hdr_t hdr_in{};
    /// The CDB, `cmd_len` bytes.
    std::vector<uint8_t> cdb;
    /// Data sent to the device (`dxfer_len` bytes for a data-out transfer).
    std::vector<uint8_t> data_out;
    /// Result of the request and errno when it is -1.
    int result = 0;
    int error = 0;
    /// SAM status byte of the answer, and the sense data when it is CHECK CONDITION.
    uint8_t status = kGood;
    std::optional<sense_t> sense;
    /// True when the command took effect (not refused by a fault or a unit attention).
    bool executed = false;
    /// Residual count reported.
    int resid = 0;
};

/// A PERSISTENT RESERVE OUT as received, fields read from the CDB and the parameter list.
struct prout_request_t {
    int nexus = -1;
    uint8_t action = 0;
    uint8_t scope = 0;
    uint8_t type = 0;
    pgr3_key_t key{};
    pgr3_key_t sa_key{};
    bool aptpl = false;
    /// SAM status of the answer.
    uint8_t status = kGood;
};

/// One registration: the nexus and its key.
struct registration_t {
    int nexus;
    pgr3_key_t key;
};

/// One software logical unit with persistent reservations for several I_T nexuses.
class soft_scsi_target {
  public:
    /// Creates the unit (no paths yet) and installs it as a request target.
    soft_scsi_target();
    ~soft_scsi_target();
    soft_scsi_target(const soft_scsi_target &) = delete;
    soft_scsi_target &operator=(const soft_scsi_target &) = delete;

    // ---- Paths (I_T nexuses) ----

    /// Adds a host path backed by a new temporary file; returns its nexus index (0, 1, ...).
    int add_path();
    /// Device path of nexus `nexus`, to be used as a disc path.
    const std::string &path(int nexus) const;
    /// Number of paths.
    int path_count() const { return static_cast<int>(paths_.size()); }
    /// Opens path `nexus` read-only and non-blocking, as the dispatcher does.
    unique_fd open(int nexus) const;

    // ---- Installation ----

    /// Installs the shared request function and registers this unit (done by the constructor).
    void install();
    /// Unregisters this unit; the request function is restored when no unit is left.
    void uninstall();

    // ---- Persistent-reservation state ----

    /// Key registered by `nexus`, if any.
    std::optional<pgr3_key_t> registration(int nexus) const;
    /// Every registration in READ KEYS order (order of registration).
    const std::vector<registration_t> &registrations() const { return registrations_; }
    /// Registered keys in READ KEYS order.
    std::vector<pgr3_key_t> registered_keys() const;
    /// True while a persistent reservation is held.
    bool reserved() const { return reserved_; }
    /// Nexus holding the reservation; for the all-registrants types the nexus that created or
    /// took it (every registrant is a holder then, see is_holder).
    std::optional<int> holder() const;
    /// True when `nexus` is a reservation holder.
    bool is_holder(int nexus) const;
    /// Key READ RESERVATION reports: the holder's key, zero for the all-registrants types.
    std::optional<pgr3_key_t> holder_key() const;
    /// Type and scope of the reservation (0 when none).
    uint8_t type() const { return reserved_ ? type_ : 0; }
    uint8_t scope() const { return reserved_ ? scope_ : 0; }
    /// PRGENERATION.
    uint32_t generation() const { return generation_; }
    /// APTPL as the last successful REGISTER set it.
    bool aptpl() const { return aptpl_; }
    /// Unit attentions waiting for `nexus`, oldest first.
    std::vector<sense_t> pending_unit_attentions(int nexus) const;

    // ---- Direct state changes (set up a scene without sending commands) ----

    /// Registers `key` for `nexus` (replacing a registration it has); counts a generation.
    void set_registration(int nexus, const pgr3_key_t &key);
    /// Reserves for `nexus`, which must be registered.
    void set_reservation(int nexus, uint8_t type, uint8_t scope = 0);
    /// Sets PRGENERATION.
    void set_generation(uint32_t generation) { generation_ = generation; }
    /// Queues a unit attention for `nexus` (-1: every path) that the next commands report, one
    /// per command, except INQUIRY which never reports one.
    void raise_unit_attention(int nexus, uint8_t asc, uint8_t ascq);
    /// Drops every pending unit attention.
    void clear_unit_attentions();
    /// READ RESERVATION reports key zero for the all-registrants types (SPC-4; default true).
    void set_all_registrants_key_zero(bool zero) { all_registrants_key_zero_ = zero; }
    /// Answers CHECK CONDITION with descriptor-format sense (0x72) instead of fixed (0x70).
    void set_descriptor_sense(bool descriptor) { descriptor_sense_ = descriptor; }

    // ---- INQUIRY and driver version ----

    /// Standard INQUIRY identification; each text is blank-padded (or cut) to its width, bytes
    /// are taken as they are (a zero byte stays a zero byte).
    void set_inquiry(const std::string &vendor, const std::string &product,
                     const std::string &revision);
    /// Version SG_GET_VERSION_NUM reports; nullopt makes the request fail (ENOTTY).
    void set_sg_version(std::optional<int> version) { sg_version_ = version; }

    // ---- Fault injection ----
    // Faults apply to matching requests in the order they were added; `times` counts the
    // requests a fault affects (kForever: all). A request failure, a forced status, a CHECK
    // CONDITION or a canned reply decides the answer (the command does not take effect); a
    // truncated reply or a lying ADDITIONAL LENGTH alter the data of an executed command.

    /// The request itself fails: -1 with errno `error`, the header left as it was.
    void fail_request(int error = 5 /* EIO */, int times = 1, match_t match = kAnyRequest);
    /// CHECK CONDITION, UNIT ATTENTION with `asc`/`ascq` (default POWER ON, RESET 29h/00h).
    void unit_attention(int times = 1, match_t match = kAnyRequest, uint8_t asc = 0x29,
                        uint8_t ascq = 0x00, uint8_t response_code = 0x70);
    /// CHECK CONDITION with the given sense; `sense_len` (when >= 0) overrides the sense
    /// bytes written (sb_len_wr).
    void check_condition(sense_t sense, int times = 1, match_t match = kAnyRequest,
                         int sense_len = -1);
    /// Any SAM status without sense (BUSY, RESERVATION CONFLICT, ...).
    void reply_status(uint8_t status, int times = 1, match_t match = kAnyRequest);
    /// GOOD with exactly these data-in bytes (bounded by the transfer length).
    void canned_reply(std::vector<uint8_t> data, int times = 1, match_t match = kAnyRequest);
    /// Delivers at most `max_bytes` of the data-in reply and reports the rest as residual;
    /// when `fill_rest` is set, the bytes not delivered are overwritten with it (stale data).
    void truncate_reply(uint32_t max_bytes, int times = 1, match_t match = kAnyRequest,
                        std::optional<uint8_t> fill_rest = std::nullopt);
    /// Replaces bytes 4-7 (ADDITIONAL LENGTH) of a PERSISTENT RESERVE IN reply.
    void lie_additional_length(uint32_t additional_length, int times = 1,
                               match_t match = match_prin());
    /// The command executes and its data arrives, but it ends in CHECK CONDITION with `sense`
    /// (a completed command with RECOVERED ERROR or NO SENSE).
    void complete_with_sense(sense_t sense, int times = 1, match_t match = kAnyRequest);
    /// The command completes without a device status but with a host-side error (`host_status`
    /// of the reply header, e.g. 0x0e DID_TRANSPORT_DISRUPTED), and no data.
    void host_error(uint16_t host_status, int times = 1, match_t match = kAnyRequest);
    /// The request blocks for `duration` (other requests, of any thread, are answered
    /// meanwhile), then completes with DID_TIME_OUT as the driver does when a command times out.
    /// kUntilItsTimeout blocks for the command's own timeout, as the kernel ends a command the
    /// device never answers.
    void hang(std::chrono::milliseconds duration, int times = 1, match_t match = kAnyRequest);
    /// Drops every fault not yet used up.
    void clear_faults();

    // ---- Request log ----

    /// Every request received, oldest first.
    const std::vector<request_t> &log() const { return log_; }
    /// Requests with operation code `opcode` (and service action, when >= 0).
    std::vector<request_t> requests(uint8_t opcode, int service_action = -1) const;
    /// PERSISTENT RESERVE OUT requests decoded from the log.
    std::vector<prout_request_t> prout_log() const;
    void clear_log() { log_.clear(); }

    /// Answers one request on `nexus` (the installed request function calls this; requests of
    /// several threads are answered one at a time, except while a hang fault blocks).
    int handle(int nexus, unsigned long request, void *arg);

  private:
    enum class fault_kind_t {
        request_error,
        check_condition,
        status,
        canned,
        truncate,
        lie_length,
        completion_sense,
        host_error,
        hang
    };
    struct fault_t {
        fault_kind_t kind = fault_kind_t::status;
        int times = 0;
        match_t match{};
        int error = 0;
        sense_t sense{};
        int sense_len = -1;
        uint8_t status = kGood;
        std::vector<uint8_t> data{};
        uint32_t value = 0;
        std::optional<uint8_t> fill{};
        std::chrono::milliseconds duration{0};
    };
    struct reply_t;
    struct prout_command_t;

    static fault_t make_fault(fault_kind_t kind, int times, match_t match);

    int find_registration(int nexus) const;
    void unregister_index(size_t index, bool release_if_holder);
    void release_reservation();
    void queue_ua(int nexus, uint8_t asc, uint8_t ascq);
    void execute(int nexus, const std::vector<uint8_t> &cdb, const std::vector<uint8_t> &data_out,
                 reply_t &reply);
    void execute_prin(int nexus, const std::vector<uint8_t> &cdb, reply_t &reply);
    void execute_prout(int nexus, const std::vector<uint8_t> &cdb,
                       const std::vector<uint8_t> &data_out, reply_t &reply);
    void execute_inquiry(const std::vector<uint8_t> &cdb, reply_t &reply);
    void refuse_command(reply_t &reply, uint8_t asc, uint8_t ascq) const;
    static void reservation_conflict(reply_t &reply);
    void take_reservation(int nexus, uint8_t type, uint8_t scope);
    /// Queues a reservations unit attention with `ascq` for every registrant but `nexus`.
    void notify_other_registrants(int nexus, uint8_t ascq);
    void prout_register(const prout_command_t &command, reply_t &reply);
    void prout_reserve(const prout_command_t &command, reply_t &reply);
    void prout_release(const prout_command_t &command, reply_t &reply);
    void prout_clear(const prout_command_t &command, reply_t &reply);
    void prout_preempt(const prout_command_t &command, reply_t &reply);
    /// Removes the registrations holding the service action key, except that of `keep`.
    void remove_registrations_with_key(const prout_command_t &command, int keep);
    /// Removes registrations and leaves the reservation as it is (no reservation, or a key
    /// other than the holder's).
    void preempt_registrations(const prout_command_t &command, reply_t &reply);
    /// Zero key under an all-registrants reservation: every other registration goes, the
    /// reservation is taken.
    void preempt_all_registrants(const prout_command_t &command, reply_t &reply);
    /// The holder's key: its registrations go and the reservation is taken.
    void preempt_holder(const prout_command_t &command, reply_t &reply);
    bool all_registrants_type() const;

    std::filesystem::path dir_;
    std::vector<std::string> paths_;
    bool installed_ = false;

    std::vector<registration_t> registrations_;
    bool reserved_ = false;
    int holder_nexus_ = -1;
    uint8_t type_ = 0;
    uint8_t scope_ = 0;
    uint32_t generation_ = 0;
    bool aptpl_ = false;
    bool all_registrants_key_zero_ = true;
    bool descriptor_sense_ = false;
    std::vector<std::vector<sense_t>> pending_ua_;

    std::string vendor_ = "SOFTSCSI";
    std::string product_ = "PGR3 TARGET     ";
    std::string revision_ = "0001";
    std::optional<int> sg_version_ = 30527;

    int handle_locked(int nexus, unsigned long request, void *arg,
                      std::unique_lock<std::mutex> &lock);
    /// Logs the request as failed with `error` and fails it (-1, errno).
    int refuse_request(request_t &rec, int error);
    int answer_version_request(request_t &rec, void *arg);
    fault_t *find_deciding_fault(int nexus, const std::vector<uint8_t> &cdb);
    static void use_fault(fault_t &fault);
    /// Answers as `fault` says; a hang opens `lock` while it blocks.
    static void apply_deciding_fault(const fault_t &fault, reply_t &reply,
                                     std::unique_lock<std::mutex> &lock);
    /// Answers with the oldest unit attention pending for `nexus`, when there is one and the
    /// command is not INQUIRY.
    bool report_unit_attention(int nexus, uint8_t opcode, reply_t &reply);
    /// Truncation and ADDITIONAL LENGTH faults, on a reply with data.
    void apply_data_faults(int nexus, const std::vector<uint8_t> &cdb, reply_t &reply);
    static void write_reply_header(sg_io_hdr_t &hdr, bool data_in, const reply_t &reply,
                                   request_t &rec);

    std::vector<fault_t> faults_;
    std::vector<request_t> log_;
    std::mutex mutex_;
};

}  // namespace soft_scsi

}  // namespace vorl
