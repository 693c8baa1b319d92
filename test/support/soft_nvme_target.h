// A software NVMe namespace with reservations, reached through the passthrough request seam of
// the NVMe transport, so that the production transport runs unchanged in tests.
//
// Hosts are told apart by their 128-bit host identifier, as a controller tells them apart; each
// host reaches the namespace through one or more controllers ("paths"), each a temporary regular
// file that the code under test opens like the namespace's block device. The namespace resolves
// a descriptor to its path through /proc/self/fd. A request on a descriptor no installed
// namespace knows fails with ENOTTY, as on a regular file.
//
//     soft_nvme::soft_nvme_namespace ns;          // installs itself as the request function
//     const int a = ns.add_host();                // host 0 with its own host identifier
//     const int a_path = ns.add_controller(a);
//     ... run vorl code on ns.path(a_path) ...
//     EXPECT_EQ(ns.holder(), std::optional<int>(a));
#pragma once

#include <linux/nvme_ioctl.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"
#include "vocabulary/pr_records.h"

namespace vorl {

namespace soft_nvme {

/// Command statuses as the driver hands them back (Status Code Type, Status Code, and the Do
/// Not Retry bit where a controller sets it).
enum : uint16_t {
    kSuccess = 0x0000,
    kInvalidOpcode = 0x4001,
    kInvalidField = 0x4002,
    kInvalidNamespace = 0x400b,
    kHostIdInconsistent = 0x4018,
    kNamespaceNotReady = 0x0082,
    kReservationConflict = 0x4083,
    kAnaInaccessible = 0x2302,
    kAnaTransition = 0x0303,
    kHostPathError = 0x0370,
};

/// Reservation types in the NVMe numbering.
enum : uint8_t { kWE = 1, kEA = 2, kWERO = 3, kEARO = 4, kWEAR = 5, kEAAR = 6 };

/// Opcodes the namespace implements (I/O set), and Identify (admin set).
enum : uint8_t {
    kRegister = 0x0d,
    kReport = 0x0e,
    kAcquire = 0x11,
    kRelease = 0x15,
    kIdentify = 0x06,
    kGetFeatures = 0x0a,
};

using host_id_t = std::array<uint8_t, 16>;

/// Repeat count of a fault that never wears off.
inline constexpr int kForever = -1;

/// Which requests a fault applies to; a negative field matches anything.
struct match_t {
    int path = -1;
    int opcode = -1;
};
inline constexpr match_t kAnyCommand{};
constexpr match_t match_opcode(uint8_t opcode) {
    return {-1, opcode};
}

/// One request the namespace received and its answer.
struct command_t {
    int path = -1;
    int host = -1;
    unsigned long request = 0;
    uint8_t opcode = 0;
    uint32_t nsid = 0;
    uint32_t cdw10 = 0;
    uint32_t cdw11 = 0;
    uint32_t data_len = 0;
    uint32_t timeout_ms = 0;
    /// Data the command sent (reservation commands other than the report).
    std::vector<uint8_t> data_out;
    /// What the request returned (negative: -1 with `error`; else the status).
    int result = 0;
    int error = 0;
};

/// One registrant: its host and its key (in the operations' byte order).
struct registrant_t {
    int host;
    pgr3_key_t key;
};

class soft_nvme_namespace {
  public:
    explicit soft_nvme_namespace(uint32_t nsid = 1);
    ~soft_nvme_namespace();
    soft_nvme_namespace(const soft_nvme_namespace &) = delete;
    soft_nvme_namespace &operator=(const soft_nvme_namespace &) = delete;

    // ---- Hosts and their controllers ----

    /// Adds a host with a host identifier of its own; returns its index.
    int add_host();
    /// Gives `host` the identifier `id` (two hosts sharing one are one host to the namespace).
    void set_host_id(int host, const host_id_t &id);
    const host_id_t &host_id(int host) const { return hosts_.at(static_cast<size_t>(host)); }
    /// Adds a controller of `host` (a path backed by a new temporary file); returns its index.
    /// `controller` names the controller as the transport's look-up of it answers: paths of
    /// several namespaces with one name are one controller's; by default each is its own.
    int add_controller(int host, const std::string &controller = {});
    const std::string &path(int path) const { return paths_.at(static_cast<size_t>(path)).file; }
    int host_of(int path) const { return paths_.at(static_cast<size_t>(path)).host; }
    int path_count() const { return static_cast<int>(paths_.size()); }
    unique_fd open(int path) const;

    // ---- Reservation state ----

    std::optional<pgr3_key_t> registration(int host) const;
    const std::vector<registrant_t> &registrants() const { return registrants_; }
    std::vector<pgr3_key_t> registered_keys() const;
    /// Host holding the reservation (for the all-registrants types the one that took it).
    std::optional<int> holder() const;
    /// Reservation type in the NVMe numbering, 0 when none.
    uint8_t type() const { return holder_ >= 0 ? type_ : 0; }
    uint32_t generation() const { return generation_; }
    bool persist_through_power_loss() const { return ptpl_; }

    void set_registration(int host, const pgr3_key_t &key);
    void set_reservation(int host, uint8_t nvme_type);
    void set_generation(uint32_t generation) { generation_ = generation; }
    /// Drops every registration and the reservation, generation 0 (a namespace disabled and
    /// enabled again on the kernel's target).
    void drop_state();
    /// As the kernel's target up to 6.17: a holder's pre-empt of another key only changes the
    /// reservation type and answers success, the other key's registrations stay (the standard,
    /// and later kernels: they are removed).
    void set_holder_preempt_changes_type_only(bool on) { holder_preempt_type_only_ = on; }
    /// Identify Controller texts.
    void set_identity(const std::string &model, const std::string &serial,
                      const std::string &firmware);

    // ---- Faults (in the order added; `times` requests each, kForever: all) ----

    /// The request fails: -1 with errno `error`.
    void fail_request(int error, int times = 1, match_t match = kAnyCommand);
    /// The command is answered with `status` and has no effect.
    void reply_status(uint16_t status, int times = 1, match_t match = kAnyCommand);
    /// Reports announce `count` registrants whatever they hold.
    void lie_registrant_count(uint16_t count, int times = 1);
    /// Reports hand back only `bytes` of data (the rest of the buffer is overwritten with 0xee).
    void shorten_report(uint32_t bytes, int times = 1);
    void clear_faults() { faults_.clear(); }

    // ---- Request log ----

    const std::vector<command_t> &log() const { return log_; }
    std::vector<command_t> commands(uint8_t opcode) const;
    void clear_log() { log_.clear(); }

    /// Requests the installed request function received on descriptors of no namespace (the
    /// NVME_IOCTL_ID a SCSI disc is asked), since the first namespace was installed.
    static int foreign_requests();
    /// NVME_IOCTL_ID requests this namespace answered (not in the log: no command goes out).
    int id_requests() const { return id_requests_; }
    /// The controller name of the path open on `fd`; empty for a descriptor of no namespace.
    static std::string controller_of(int fd);

    /// Answers one request arriving on `path` (the installed request function calls this).
    int handle(int path, unsigned long request, void *arg);

  private:
    enum class fault_kind_t { request_error, status, lie_count, shorten };
    struct fault_t {
        fault_kind_t kind;
        int times;
        match_t match;
        int value;
    };
    struct path_t {
        std::string file;
        int host;
        std::string controller;
    };

    int find_registrant(int host) const;
    fault_t *find_fault(fault_kind_t kind, int path, uint8_t opcode);
    static void use(fault_t &fault);
    uint16_t execute(int host, const command_t &command, void *data);
    uint16_t do_register(int host, const command_t &command);
    uint16_t do_acquire(int host, const command_t &command);
    uint16_t do_release(int host, const command_t &command);
    uint16_t do_report(const command_t &command, uint8_t *data);
    uint16_t do_identify(uint8_t *data, uint32_t len) const;
    /// Identify Controller and Get Features Host Identifier.
    uint16_t admin(int host, const nvme_passthru_cmd &cmd, uint8_t *data) const;
    uint16_t preempt(int host, uint8_t type, const pgr3_key_t &victim);
    /// Removes the registrants with `key` except `keep`'s; false when none had it.
    bool remove_key(const pgr3_key_t &key, int keep);
    void unregister(size_t index);
    bool all_registrants() const { return type_ == kWEAR || type_ == kEAAR; }

    uint32_t nsid_;
    std::filesystem::path dir_;
    std::vector<host_id_t> hosts_;
    std::vector<path_t> paths_;
    std::vector<registrant_t> registrants_;
    int holder_ = -1;
    uint8_t type_ = 0;
    uint32_t generation_ = 0;
    bool ptpl_ = false;
    bool holder_preempt_type_only_ = false;
    std::string model_ = "SOFTNVME RESERVATIONS";
    std::string serial_ = "SN0001";
    std::string firmware_ = "1.0 ";
    std::vector<fault_t> faults_;
    std::vector<command_t> log_;
    int id_requests_ = 0;
    std::mutex mutex_;
};

}  // namespace soft_nvme

}  // namespace vorl
