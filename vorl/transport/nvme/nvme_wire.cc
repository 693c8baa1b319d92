// NVMe reservation commands and the decoding of their answers.
#include "transport/nvme/nvme_wire.h"

#include <algorithm>
#include <cstring>

#include "vocabulary/reservation_codes.h"

namespace vorl {

namespace {

/// Command dword 10 fields of the reservation commands.
constexpr uint32_t kIgnoreExistingKey = 1u << 3;
/// Change Persist Through Power Loss State (bits 31:30) of Reservation Register: 11b sets it.
constexpr uint32_t kCptplPersist = 3u << 30;

// These action codes fill the low bits of dword 10 and are combined with the flags by OR: Replace
// ignoring the existing key is 2 | 8 = 0xa.
enum : uint32_t { kRegister = 0, kUnregister = 1, kReplace = 2 };
enum : uint32_t { kAcquire = 0, kPreempt = 1, kPreemptAndAbort = 2 };
enum : uint32_t { kRelease = 0, kClear = 1 };

/// PERSISTENT RESERVE OUT service actions the operations do not send but that have an NVMe form.
constexpr uint8_t kScsiClear = 3;
constexpr uint8_t kScsiPreempt = 4;

// Keys of eight zero bytes stand for no key: which of the two keys is zero decides what a REGISTER
// turns into.
bool is_zero(const pgr3_key_t &key) {
    return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

/// Reservation Register: current key, then new key.
nvme_command_t register_command(uint32_t action, const pgr3_key_t &current,
                                const pgr3_key_t &new_key, bool aptpl) {
    nvme_command_t command;
    command.opcode = kNvmeReservationRegister;
    // Without `aptpl` the two top bits stay 0, which leaves the persistence state as it is. With
    // it a plain Register becomes 0xc0000000.
    command.cdw10 = action | (aptpl ? kCptplPersist : 0u);
    // The two keys fill the 16 bytes of `data` exactly. Their order matters: swapped, the
    // controller would check the new key and install the old one.
    nvme_put_key(current, command.data.data());
    nvme_put_key(new_key, command.data.data() + 8);
    command.data_len = 16;
    return command;
}

/// Reservation Acquire: current key, then the key pre-empted.
nvme_command_t acquire_command(uint32_t action, uint8_t type, const pgr3_key_t &current,
                               const pgr3_key_t &preempted) {
    nvme_command_t command;
    command.opcode = kNvmeReservationAcquire;
    // The type goes to bits 15:8 above the action, widened before the shift. Preempt with type 1
    // gives 0x0101, acquire with type 3 gives 0x0300.
    command.cdw10 = action | (uint32_t{type} << 8);
    nvme_put_key(current, command.data.data());
    nvme_put_key(preempted, command.data.data() + 8);
    command.data_len = 16;
    return command;
}

/// Reservation Release: the current key only.
nvme_command_t release_command(uint32_t action, uint8_t type, const pgr3_key_t &current) {
    nvme_command_t command;
    command.opcode = kNvmeReservationRelease;
    command.cdw10 = action | (uint32_t{type} << 8);
    nvme_put_key(current, command.data.data());
    // Only the first 8 bytes are sent; the rest of `data` stays zero and is not part of the
    // command.
    command.data_len = 8;
    return command;
}

// Turns REGISTER into one of three NVMe actions by looking at which key is zero. Writes `*why`
// without checking it, so the caller must pass a valid pointer, as nvme_prout_plan does.
std::optional<nvme_prout_plan_t> register_plan(const prout_params_t &params, bool aptpl,
                                               const char **why) {
    const bool old_zero = is_zero(params.key);
    const bool new_zero = is_zero(params.sa_key);
    // SCSI uses this form as a probe for a registration. It changes nothing, so there is no
    // command to plan, and the caller answers it from a report.
    if (old_zero && new_zero) {
        *why = "REGISTER without a key has no NVMe form";
        return std::nullopt;
    }
    // Old zero and new A registers A; old A and new zero unregisters; old A and new B replaces.
    // The controller checks the old key for the last two.
    const uint32_t action = old_zero ? kRegister : new_zero ? kUnregister : kReplace;
    return nvme_prout_plan_t{register_command(action, params.key, params.sa_key, aptpl), {}};
}

/// REGISTER AND IGNORE EXISTING KEY: an unregistered host registers; a host registered under
/// another key is refused that (reservation conflict) and replaces its key ignoring it. Zero
/// unregisters whatever key the host has.
nvme_prout_plan_t register_ignoring_plan(const prout_params_t &params, bool aptpl) {
    // Goes into the command as the current key in place of `params.key`, which is not read here:
    // the existing key is to be ignored.
    const pgr3_key_t zero{};
    if (is_zero(params.sa_key)) {
        return {register_command(kUnregister | kIgnoreExistingKey, zero, zero, aptpl), {}};
    }
    // The second command is sent only after a conflict on the first. Both carry the same data and
    // persistence bits; only the action and the ignore flag differ.
    return {register_command(kRegister, zero, params.sa_key, aptpl),
            register_command(kReplace | kIgnoreExistingKey, zero, params.sa_key, aptpl)};
}

// Reads a little-endian number of at most 4 bytes, starting from the last and most significant
// one. Bytes 05 01 give 0x01, then 0x0105.
uint32_t le_bytes(const uint8_t *in, size_t count) {
    uint32_t value = 0;
    for (size_t i = count; i > 0; --i) {
        value = (value << 8) | in[i - 1];
    }
    return value;
}

/// Copies `width` characters of `field` (offset `offset` of the Identify data, `received`
/// bytes of which arrived) to `out`; missing or zero bytes become blanks.
void copy_text(const uint8_t *identify, size_t received, size_t offset, size_t width, uint8_t *out,
               size_t out_room) {
    const size_t count = std::min(width, out_room);
    for (size_t i = 0; i < count; ++i) {
        const size_t at = offset + i;
        // The bound is tested before the read, so a field that arrived in part is copied as far as
        // it goes, and with `received` 0 the pointer is not touched at all.
        const uint8_t c = at < received ? identify[at] : 0;
        out[i] = c >= 0x20 && c < 0x7f ? c : ' ';
    }
}

}  // namespace

std::optional<nvme_prout_plan_t> nvme_prout_plan(const prout_params_t &params, bool aptpl,
                                                 const char **why) {
    // Somewhere for the reason to go when the caller passes no `why`, so that the code below and
    // register_plan can write it without a check. `*why` is written only on refusal.
    static const char *ignored = nullptr;
    const char **reason = why != nullptr ? why : &ignored;
    const uint8_t type = nvme_type_of_scsi(params.type);
    // Registering and clearing take no reservation type, so a type without an NVMe code, such as
    // 0, must not refuse them. The four actions listed here put the type into dword 10 and cannot
    // do without it.
    const bool typed = params.action == PR_OUT_RESERVE || params.action == PR_OUT_RELEASE ||
                       params.action == kScsiPreempt || params.action == PR_OUT_PREEMPT_AND_ABORT;
    if (typed && type == 0) {
        *reason = "reservation type without an NVMe code";
        return std::nullopt;
    }
    const pgr3_key_t zero{};
    switch (params.action) {
        case PR_OUT_REGISTER:
            return register_plan(params, aptpl, reason);
        case PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY:
            return register_ignoring_plan(params, aptpl);
        case PR_OUT_RESERVE:
            // Plain acquire pre-empts nobody, so the second key is zero. The preempts below put
            // the key to be removed there, which SCSI passes as `sa_key`.
            return nvme_prout_plan_t{acquire_command(kAcquire, type, params.key, zero), {}};
        case kScsiPreempt:
            return nvme_prout_plan_t{acquire_command(kPreempt, type, params.key, params.sa_key),
                                     {}};
        case PR_OUT_PREEMPT_AND_ABORT:
            return nvme_prout_plan_t{
                acquire_command(kPreemptAndAbort, type, params.key, params.sa_key), {}};
        case PR_OUT_RELEASE:
            return nvme_prout_plan_t{release_command(kRelease, type, params.key), {}};
        case kScsiClear:
            // Clear drops the reservation whatever its type, so the type bits stay 0 and dword 10
            // is just 1.
            return nvme_prout_plan_t{release_command(kClear, 0, params.key), {}};
        default:
            *reason = "service action without an NVMe form";
            return std::nullopt;
    }
}

uint32_t nvme_report_cdw10(size_t buffer_len) {
    // The count is in whole dwords less one: 4096 bytes give 1023. Below 4 bytes the subtraction
    // would wrap to a huge count, hence the separate 0.
    return buffer_len < 4 ? 0 : static_cast<uint32_t>(buffer_len / 4 - 1);
}

// Searches the shared table up to the row with a null description, which ends it. Callers take 0
// for no such type, so it must not be sent as a code.
uint8_t nvme_type_of_scsi(uint8_t scsi_type) {
    for (const reservation_type_codes_t *row = reservation_type_codes; row->description != nullptr;
         ++row) {
        if (row->SCSI_code == scsi_type) {
            return static_cast<uint8_t>(row->NVMe_code);
        }
    }
    return 0;
}

// Reads the same table in the other direction, so a row added there serves both conversions.
uint8_t scsi_type_of_nvme(uint8_t nvme_type) {
    for (const reservation_type_codes_t *row = reservation_type_codes; row->description != nullptr;
         ++row) {
        if (row->NVMe_code == nvme_type) {
            return static_cast<uint8_t>(row->SCSI_code);
        }
    }
    return 0;
}

void nvme_put_key(const pgr3_key_t &key, uint8_t *out) {
    // Reverses the 8 bytes: 11 22 ... 88 is written as 88 ... 22 11. `out` needs room for 8 bytes
    // and must not overlap the key.
    std::reverse_copy(key.begin(), key.end(), out);
}

pgr3_key_t nvme_get_key(const uint8_t *in) {
    pgr3_key_t key{};
    std::reverse_copy(in, in + key.size(), key.begin());
    return key;
}

bool nvme_decode_report(const uint8_t *data, size_t received, nvme_report_t &report) {
    report = nvme_report_t{};
    // Has to come before the subtraction below, which is unsigned and would wrap for fewer than 64
    // bytes.
    if (data == nullptr || received < kNvmeReportHeaderLen) {
        return false;
    }
    report.generation = le_bytes(data, 4);
    report.type = data[4];
    report.announced = static_cast<uint16_t>(le_bytes(data + 5, 2));
    // Counts whole entries only: of 191 bytes, 127 follow the header, which makes one registrant
    // and drops the cut one.
    const size_t arrived = (received - kNvmeReportHeaderLen) / kNvmeRegistrantLen;
    const size_t count = std::min<size_t>(report.announced, arrived);
    // Reserves for the smaller of the two counts, so a header announcing 65535 registrants costs
    // no memory unless they arrived.
    report.registrants.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *entry = data + kNvmeReportHeaderLen + i * kNvmeRegistrantLen;
        // Every registrant has a host identifier; an entry of zeros is buffer the controller
        // did not fill, whatever count the header announced.
        if (std::all_of(entry + 16, entry + 32, [](uint8_t b) { return b == 0; })) {
            // Ends the list here. It is then shorter than `announced`, which is how
            // nvme_report_keys and nvme_host_registered recognise an incomplete report.
            break;
        }
        nvme_registrant_t registrant;
        registrant.controller_id = static_cast<uint16_t>(le_bytes(entry, 2));
        registrant.holds = (entry[2] & 0x01) != 0;
        registrant.key = nvme_get_key(entry + 8);
        std::copy_n(entry + 16, registrant.host_id.size(), registrant.host_id.begin());
        report.registrants.push_back(registrant);
    }
    // True means only that the header was decoded; registrants may still be missing, and the users
    // of the report compare the counts themselves.
    return true;
}

bool nvme_report_keys(const nvme_report_t &report, prin_response_read_keys_t &keys) {
    keys = prin_response_read_keys_t{};
    if (report.registrants.size() < report.announced) {
        return false;
    }
    keys.pr_generation = report.generation;
    keys.key_count = static_cast<uint32_t>(report.registrants.size());
    keys.additional_len = keys.key_count * 8;
    key_list_t list;
    list.reserve(report.registrants.size());
    for (const nvme_registrant_t &registrant : report.registrants) {
        list.push_back(registrant.key);
    }
    // Set only on success. A report with no registrants gives an empty list, which is an answer,
    // unlike a missing one.
    keys.key_list = std::move(list);
    return true;
}

bool nvme_report_reservation(const nvme_report_t &report, prin_response_read_resv_t &resv) {
    resv = prin_response_read_resv_t{};
    resv.pr_generation = report.generation;
    // No reservation is a good answer: the key stays unset and both lengths stay at zero. The
    // registrant count is not compared here, since a holder that arrived is enough even if others
    // are missing.
    if (report.type == 0) {
        return true;
    }
    const uint8_t scsi_type = scsi_type_of_nvme(report.type);
    if (scsi_type == 0) {
        return false;
    }
    // Under these two types all registrants hold the reservation, so no single key would be right
    // and the holder bits are not consulted.
    const bool all_registrants = report.type == 5 || report.type == 6;
    std::optional<pgr3_key_t> key;
    if (all_registrants) {
        key = pgr3_key_t{};
    } else {
        const auto holder =
            std::find_if(report.registrants.begin(), report.registrants.end(),
                         [](const nvme_registrant_t &registrant) { return registrant.holds; });
        if (holder == report.registrants.end()) {
            return false;
        }
        key = holder->key;
    }
    // Filled in only after the checks above, so a refused report leaves nothing but the generation
    // in `resv`.
    resv.additional_len = 16;
    resv.key_count = 1;
    resv.key = key;
    resv.scope = 0;
    resv.type = scsi_type;
    return true;
}

std::optional<bool> nvme_host_registered(const nvme_report_t &report,
                                         const std::array<uint8_t, kNvmeHostIdLen> &host_id,
                                         const pgr3_key_t *key) {
    // A missing entry could be this host's, so a short report must not be turned into a no.
    if (report.registrants.size() < report.announced) {
        return std::nullopt;
    }
    return std::any_of(report.registrants.begin(), report.registrants.end(),
                       [&host_id, key](const nvme_registrant_t &registrant) {
                           // Identifier and key must match in the same registrant; this host's
                           // identifier beside another host's key does not count.
                           return registrant.host_id == host_id &&
                                  (key == nullptr || registrant.key == *key);
                       });
}

void nvme_identify_to_inquiry(const uint8_t *identify, size_t received, uint8_t *data, size_t len) {
    if (data == nullptr || len == 0) {
        return;
    }
    // Clears the whole buffer first, so bytes that no field below covers are zero and not left
    // over from an earlier reply.
    std::memset(data, 0, len);
    if (identify == nullptr) {
        // Lets copy_text treat a missing structure as one of which nothing arrived: the text
        // fields become blanks and the null pointer is not read.
        received = 0;
    }
    constexpr uint8_t kHeader[5] = {0x00, 0x00, 0x06, 0x02, 0x5b};
    std::copy_n(kHeader, std::min(len, sizeof kHeader), data);
    constexpr char kVendor[] = "NVMe    ";
    // Each field is written only if the buffer reaches past its start. This also keeps the
    // unsigned `len - 8` and its like below from wrapping; a field that fits in part is cut.
    if (len > 8) {
        std::copy_n(kVendor, std::min<size_t>(8, len - 8), data + 8);
    }
    // Model number (bytes 24-63), firmware revision (64-71), serial number (4-23).
    if (len > 16) {
        copy_text(identify, received, 24, 16, data + 16, len - 16);
    }
    if (len > 32) {
        copy_text(identify, received, 64, 4, data + 32, len - 32);
    }
    if (len > 36) {
        copy_text(identify, received, 4, 20, data + 36, len - 36);
    }
}

}  // namespace vorl
