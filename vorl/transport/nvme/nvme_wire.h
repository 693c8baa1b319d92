// The NVMe reservation commands as the transport puts them on the wire, and the decoding of what
// comes back: the PERSISTENT RESERVE OUT model of the operations mapped onto Reservation
// Register, Acquire and Release; READ KEYS and READ RESERVATION answered from one Reservation
// Report with extended data structures; Identify Controller shown as a standard INQUIRY.
// Pure functions of bytes, so that every layout is tested without a device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "vocabulary/pr_records.h"

namespace vorl {

/// NVM command set opcodes of the reservation commands, and Identify of the admin set.
enum : uint8_t {
    kNvmeReservationRegister = 0x0d,
    kNvmeReservationReport = 0x0e,
    kNvmeReservationAcquire = 0x11,
    kNvmeReservationRelease = 0x15,
    kNvmeAdminIdentify = 0x06,
    kNvmeAdminGetFeatures = 0x0a,
};

/// Get Features of the Host Identifier: feature id 0x81 in dword 10, dword 11 bit 0 (EXHID)
/// for the 128-bit identifier.
inline constexpr uint32_t kNvmeFeatureHostIdentifier = 0x81;
inline constexpr uint32_t kNvmeExtendedHostIdentifier = 1;
inline constexpr size_t kNvmeHostIdLen = 16;

/// Sizes of the Reservation Report with extended data structures: a 64-byte header, then one
/// 64-byte Registrant Data Structure per registrant.
inline constexpr size_t kNvmeReportHeaderLen = 64;
inline constexpr size_t kNvmeRegistrantLen = 64;
/// Size of the Identify Controller data structure.
inline constexpr size_t kNvmeIdentifyLen = 4096;

/// One command of the reservation set: its opcode, command dwords 10 and 11 and the data it
/// sends (`data_len` bytes of `data`).
struct nvme_command_t {
    uint8_t opcode = 0;
    uint32_t cdw10 = 0;
    uint32_t cdw11 = 0;
    std::array<uint8_t, 16> data{};
    uint32_t data_len = 0;
};

/// The commands of one PERSISTENT RESERVE OUT: `first`, and `after_conflict` when the first is
/// refused with a reservation conflict (REGISTER AND IGNORE EXISTING KEY: Register, then
/// Replace with IEKEY for a host registered under another key).
struct nvme_prout_plan_t {
    nvme_command_t first;
    std::optional<nvme_command_t> after_conflict;
};

/// The NVMe commands of `params` (SCSI service action, SCSI type code, keys); `aptpl` asks the
/// registration to persist through power loss (CPTPL). Nullopt, with the reason in `why`, for
/// a request without an NVMe form (REGISTER AND MOVE, a type code without an NVMe code, a
/// REGISTER with both keys zero: the transport answers that one from a report, see
/// nvme_host_registered).
std::optional<nvme_prout_plan_t> nvme_prout_plan(const prout_params_t &params, bool aptpl,
                                                 const char **why);

/// Command dword 10 of a Reservation Report into `buffer_len` bytes (number of dwords less
/// one); dword 11 is 1 (extended data structures, 128-bit host identifiers).
uint32_t nvme_report_cdw10(size_t buffer_len);
inline constexpr uint32_t kNvmeReportCdw11 = 1;

/// The reservation type in the NVMe numbering of a SCSI type code, 0 when none.
uint8_t nvme_type_of_scsi(uint8_t scsi_type);
/// The SCSI type code of an NVMe reservation type, 0 when none.
uint8_t scsi_type_of_nvme(uint8_t nvme_type);

/// An 8-byte key as the operations hold it (most significant byte first, as SCSI sends it) in
/// the little-endian order of NVMe data structures, and back: the number a key shows in hex is
/// the number NVMe tools show.
void nvme_put_key(const pgr3_key_t &key, uint8_t *out);
pgr3_key_t nvme_get_key(const uint8_t *in);

/// One registrant of a Reservation Report.
struct nvme_registrant_t {
    uint16_t controller_id = 0;
    /// Reservation Status bit: this registrant holds the reservation.
    bool holds = false;
    pgr3_key_t key{};
    std::array<uint8_t, 16> host_id{};
};

/// A decoded Reservation Report (extended data structures).
struct nvme_report_t {
    uint32_t generation = 0;
    /// Reservation type in the NVMe numbering; 0: no reservation.
    uint8_t type = 0;
    /// Registrants the header announces.
    uint16_t announced = 0;
    /// Registrants whose 64 bytes arrived, at most `announced`, in report order.
    std::vector<nvme_registrant_t> registrants;
};

/// Decodes a Reservation Report of which `received` bytes arrived; registrants are read only
/// while all of their bytes arrived, the header announced them and their host identifier is
/// not zero (the rest of the buffer). False, with nothing
/// decoded, when the header did not arrive. May throw std::bad_alloc.
bool nvme_decode_report(const uint8_t *data, size_t received, nvme_report_t &report);

/// READ KEYS from a report: every registrant's key, in report order. False when fewer
/// registrants arrived than the header announced (a partial list could hide this host's key).
bool nvme_report_keys(const nvme_report_t &report, prin_response_read_keys_t &keys);
/// READ RESERVATION from a report: none for type 0; key zero for the all-registrants types
/// (as SCSI reports them); else the key of the registrant whose Reservation Status bit is set.
/// False when a reservation is reported without a holder that arrived, or with a type that has
/// no SCSI code.
bool nvme_report_reservation(const nvme_report_t &report, prin_response_read_resv_t &resv);

/// Whether a registrant of `report` has the host identifier `host_id` (and, when `key` is given,
/// that key): the answer to REGISTER with both keys zero, which SCSI devices give per path
/// (RESERVATION CONFLICT from a registered one, GOOD from one that is not) and NVMe controllers
/// per host identifier. Nullopt when the report lacks registrants it announced.
std::optional<bool> nvme_host_registered(const nvme_report_t &report,
                                         const std::array<uint8_t, kNvmeHostIdLen> &host_id,
                                         const pgr3_key_t *key = nullptr);

/// A standard INQUIRY reply of `len` bytes made from an Identify Controller data structure of
/// which `received` bytes arrived: vendor "NVMe", product the first 16 characters of the model
/// number, revision the first 4 of the firmware revision, the serial number in the vendor
/// specific bytes 36-55.
void nvme_identify_to_inquiry(const uint8_t *identify, size_t received, uint8_t *data, size_t len);

}  // namespace vorl
