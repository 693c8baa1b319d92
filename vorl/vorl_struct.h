// Shared records of the vorl utility: run options, device list, command table,
// exit codes and the persistent-reservation command records.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

/// 32-bit truth value used by every record and most operations.
enum boolean_t : int32_t { B_FALSE = 0, B_TRUE = 1 };

inline boolean_t to_boolean(bool b) {
    return b ? B_TRUE : B_FALSE;
}

/// Kind of command a command word stands for.
enum request_type_t : int32_t { rt_unknown = 0, rt_scsi2 = 1, rt_pgr3 = 2, rt_uscsi = 3 };

/// Exit codes of vorl, also the results of the dispatcher and several operations.
enum exit_t : int32_t {
    e_ok = 0,
    e_reserved = 1,
    e_error = 2,
    e_ioerror = 3,
    e_nomem = 4,
    e_noquickstop = 5,
    e_keywrite = 6,
    e_localreserve = 7,
    e_4k = 8,
    e_notsup = 95,
    e_max = 96,
};

/// One exit code and its text, as listed by the help.
struct exit_code_str_t {
    exit_t code;
    const char *description;
};

/// The nine exit codes that have a text, ascending; no terminator.
extern const exit_code_str_t exit_code_table[9];

/// One command word.
struct st_command_t {
    const char *name;
    int32_t value;
    request_type_t request_type;
};

/// Command numbers, the `value` of the command table rows.
enum : int32_t {
    MHIOCPGR3_RESERVE = 2,
    MHIOCPGR3_RELEASE = 3,
    MHIOCPGR3_TAKE = 4,
    MHIOCPGR3_TEST = 5,
    MHIOCPGR3_STATUS = 6,
    MHIOCSCSI_INQUIRY = 7,
    MHIOCSCSI_TUR = 8,
    MHIOCSCSI_SENSE = 9,
    MHIOCSCSI_CHECK = 10,
    MHIOCSCSI_CHASSIS = 11,
    MHIOCSCSI_BLK4K = 12,
};

/// The command words in table order, ended by a row whose name is null.
extern const st_command_t command_table[12];

enum pgr3_ecode_t : int32_t { e_pgr_ok = 0, e_pgr_readkey = 1, e_pgr_register = 2 };

/// NVMe device tree node; declared for the record layout, never built on Linux.
struct NVMe_tree_node_t {
    int32_t is_namespace;
    char *device_name;
    char *device_minor;
    char *device_path;
    char *dsk_name;
    NVMe_tree_node_t *namespaces;
    NVMe_tree_node_t *next;
};

/// One byte of a reservation key.
using reservation_key_t = uint8_t;
/// An 8-byte reservation key, compared byte for byte; all zero means no key.
using pgr3_key_t = std::array<reservation_key_t, 8>;
/// Keys as a device lists them.
using key_list_t = std::vector<pgr3_key_t>;

class reservation_transport;

/// One disc named on the command line; node of the device list.
struct disk_device_t {
    boolean_t pgr3_reserved = B_FALSE;
    boolean_t scsi2_reserved = B_FALSE;
    boolean_t quickstop_set = B_FALSE;
    boolean_t quickstop_is_unsupported = B_FALSE;
    boolean_t toxic_drive = B_FALSE;
    boolean_t last_ioctl_failed = B_FALSE;
    boolean_t is_nvme_device = B_FALSE;
    boolean_t is_linux_MP_device = B_FALSE;
    std::string path;
    const char *device_type_name = "PGR3";
    int32_t fd = -1;
    /// The transport chosen for `fd` (vorl_device_transport); dropped when the device closes.
    std::shared_ptr<reservation_transport> transport;
};

/// One row of a firmware table; every field has its fixed width.
struct new_firmware_t {
    std::string vendor;    // 8 characters
    std::string product;   // 16 characters
    std::string revision;  // 4 characters
    std::string location;  // file the row came from
};

/// State of a reserved-drives list entry.
enum resdrv_table_op_t : int32_t { op_reserved = 0, op_released = 1 };

/// One entry of a reserved-drives list.
struct resdrv_table_t {
    std::string drive;
    resdrv_table_op_t drive_op = op_reserved;
};

/// A reserved-drives list, newest entry first.
using resdrv_list_t = std::deque<resdrv_table_t>;

/// The run-options record: one per run, owned by main.
struct options_t {
    boolean_t APTPL = B_FALSE;
    boolean_t zero = B_FALSE;
    boolean_t quiet = B_FALSE;
    boolean_t uscsi_test_drive_against_bad_vendor = B_FALSE;
    boolean_t use_scsi2 = B_FALSE;
    boolean_t debug = B_FALSE;
    boolean_t quickstop_has_been_requested = B_FALSE;
    boolean_t quickstop_set_on_one_drive_at_least = B_FALSE;
    boolean_t pgr3_retry_on_eacces = B_FALSE;
    boolean_t ignore_blacklist = B_FALSE;
    boolean_t longreach = B_FALSE;
    boolean_t devctl_device_reset = B_FALSE;
    boolean_t no_NVMe_scan = B_FALSE;
    boolean_t pgr3_status_key_only = B_FALSE;
    const char *drive_file = nullptr;
    const char *success_file = nullptr;
    const char *fail_file = nullptr;
    unique_file success_fp;
    unique_file fail_fp;
    exit_t pgr3_supported = e_ok;
    int32_t verbose = 0;
    int32_t version = 0;
    int32_t got_command_args = 0;
    int32_t check_return_code = 0;
    int32_t test_count = 0;
    int32_t pgr3_errno = 0;
    uint32_t quickstop_ms = 0;
    uint32_t scsi2_retry = 0;
    uint32_t scsi2_retry_ms = 0;
    uint32_t pgr3_retry = 0;
    /// The device list, in command-line order.
    std::list<disk_device_t> disk_devices_head;
    /// Blacklist firmware rows, in load order.
    std::list<new_firmware_t> firmware_blacklist_head;
    /// Toxic firmware rows, in load order.
    std::list<new_firmware_t> firmware_toxic_head;
    pgr3_ecode_t pgr3_ecode = e_pgr_ok;
    NVMe_tree_node_t *NVMe_tree = nullptr;
    const st_command_t *command = nullptr;
    disk_device_t *current_device = nullptr;
    /// In-memory reserved-drives changes of this run, newest first.
    resdrv_list_t resdrv_table;
    int32_t PR_code_type_index = 0;
    /// Set first thing by the reservation assertion: commands then reissue every outcome but a
    /// good one until `reissue_deadline`, and errors that do not bear on the answer (such as a
    /// multipath configuration that cannot be updated) are not fatal.
    boolean_t assertion_run = B_FALSE;
    /// SG_IO timeout of one command (the assertion reads its own from the store).
    uint32_t command_timeout_ms = 60000;
    /// Time within which a command answered with a transient outcome is reissued, outside
    /// assertion runs.
    uint32_t transient_budget_ms = 10000;
    /// End of the assertion's budget; commands of an assertion run are reissued until then.
    std::chrono::steady_clock::time_point reissue_deadline{};
    /// Key that a take pre-empts instead of the holder's (-K); empty for a plain take.
    std::optional<pgr3_key_t> pgr3_take_key;
};

/// One PERSISTENT RESERVE OUT request and its outcome.
struct prout_params_t {
    pgr3_key_t key{};
    pgr3_key_t sa_key{};
    uint8_t scope = 0;
    uint8_t type = 0;
    uint8_t scsi_status = 0;
    uint8_t action = 0;
};

/// Decoded READ KEYS response.
struct prin_response_read_keys_t {
    uint8_t scsi_status = 0;
    uint32_t pr_generation = 0;
    uint32_t additional_len = 0;
    uint32_t key_count = 0;
    /// Registered keys in device order; empty optional when nothing was filled.
    std::optional<key_list_t> key_list;
};

/// Decoded READ RESERVATION response.
struct prin_response_read_resv_t {
    uint8_t scsi_status = 0;
    uint32_t pr_generation = 0;
    uint32_t additional_len = 0;
    uint32_t key_count = 0;
    /// Key of the holder; empty when no reservation is held.
    std::optional<pgr3_key_t> key;
    uint8_t scope = 0;
    uint8_t type = 0;
};

/// One PERSISTENT RESERVE IN request and its decoded response.
struct prin_response_t {
    struct {
        prin_response_read_keys_t prin_response_read_keys;
        prin_response_read_resv_t prin_response_read_resv;
    } prin_union;
    uint8_t action = 0;
};

/// PERSISTENT RESERVE IN service actions issued.
enum : uint8_t { PR_IN_READ_KEYS = 0, PR_IN_READ_RESERVATION = 1 };
/// PERSISTENT RESERVE OUT service actions issued.
enum : uint8_t {
    PR_OUT_REGISTER = 0,
    PR_OUT_RESERVE = 1,
    PR_OUT_RELEASE = 2,
    PR_OUT_PREEMPT_AND_ABORT = 5
};
