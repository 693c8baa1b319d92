// Private pieces of the software target shared by its source files: the codes of its answers,
// the reply being built, and small byte helpers. Not for tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "soft_scsi_target.h"

namespace vorl {

namespace soft_scsi {

// Additional sense codes used by the device server.
inline constexpr uint8_t kAscInvalidOpcode = 0x20;
inline constexpr uint8_t kAscInvalidFieldInCdb = 0x24;
inline constexpr uint8_t kAscParameterListLength = 0x1a;
inline constexpr uint8_t kAscParameterList = 0x26;  // ASCQ 00h invalid field, 04h invalid release
inline constexpr uint8_t kAscReservations = 0x2a;   // ASCQ 03h/04h/05h
inline constexpr uint8_t kAscqReservationsPreempted = 0x03;
inline constexpr uint8_t kAscqReservationsReleased = 0x04;
inline constexpr uint8_t kAscqRegistrationsPreempted = 0x05;
inline constexpr uint8_t kAscqInvalidRelease = 0x04;

inline constexpr uint8_t kDriverSense = 0x08;
inline constexpr uint16_t kDidTimeOut = 0x03;
inline constexpr size_t kInquiryLength = 96;

struct soft_scsi_target::reply_t {
    uint8_t status = kGood;
    std::optional<sense_t> sense;
    int sense_len = -1;
    std::vector<uint8_t> data_in;
    bool executed = false;
    /// Host-side error of the transport (the command then delivers no data).
    uint16_t host_status = 0;
    /// Data-in bytes delivered at most, and what overwrites the rest of the buffer.
    uint32_t deliver = 0;
    std::optional<uint8_t> fill;
};

/// A PERSISTENT RESERVE OUT as the device server takes it: the request's CDB and parameter list
/// fields, and the registration of the nexus it arrived on.
struct soft_scsi_target::prout_command_t : prout_request_t {
    /// Index of the nexus's registration, -1 when it has none.
    int index = -1;
    /// True when the nexus is registered with `key`.
    bool key_matches = false;
};

inline bool is_zero(const pgr3_key_t &key) {
    return std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; });
}

inline void put_be32(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline pgr3_key_t key_at(const std::vector<uint8_t> &bytes, size_t offset) {
    pgr3_key_t key{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), key.size(), key.begin());
    return key;
}

inline bool valid_type(uint8_t type) {
    return type == kTypeWE || type == kTypeEA || type == kTypeWERO || type == kTypeEARO ||
           type == kTypeWEAR || type == kTypeEAAR;
}

inline bool matches(const match_t &m, int nexus, const std::vector<uint8_t> &cdb) {
    if (m.nexus >= 0 && m.nexus != nexus) {
        return false;
    }
    if (m.opcode >= 0 && (cdb.empty() || cdb[0] != m.opcode)) {
        return false;
    }
    if (m.service_action >= 0 && (cdb.size() < 2 || (cdb[1] & 0x1f) != m.service_action)) {
        return false;
    }
    return true;
}

inline std::string padded(const std::string &text, size_t width) {
    std::string out = text.substr(0, std::min(text.size(), width));
    out.resize(width, ' ');
    return out;
}

inline std::vector<uint8_t> sense_bytes(const sense_t &sense) {
    const uint8_t rc = sense.response_code & 0x7f;
    if (rc == 0x72 || rc == 0x73) {
        return {sense.response_code,
                static_cast<uint8_t>(sense.key & 0x0f),
                sense.asc,
                sense.ascq,
                0,
                0,
                0,
                0};
    }
    std::vector<uint8_t> fixed(18, 0);
    fixed[0] = sense.response_code;
    fixed[2] = sense.key & 0x0f;
    fixed[7] = 10;
    fixed[12] = sense.asc;
    fixed[13] = sense.ascq;
    return fixed;
}

inline void illegal(bool descriptor, uint8_t asc, uint8_t ascq, uint8_t &status,
                    std::optional<sense_t> &sense) {
    status = kCheckCondition;
    sense = sense_t{kIllegalRequest, asc, ascq, static_cast<uint8_t>(descriptor ? 0x72 : 0x70)};
}

}  // namespace soft_scsi

}  // namespace vorl
