// Reservation keys and the records of one PERSISTENT RESERVE IN or OUT request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorl {

/// One byte of a reservation key.
using reservation_key_t = uint8_t;
/// An 8-byte reservation key, compared byte for byte; all zero means no key.
using pgr3_key_t = std::array<reservation_key_t, 8>;
/// Keys as a device lists them.
using key_list_t = std::vector<pgr3_key_t>;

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
    PR_OUT_PREEMPT_AND_ABORT = 5,
    PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY = 6,
};

}  // namespace vorl
