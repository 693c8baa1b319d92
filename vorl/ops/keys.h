// Key registration and the reads of registered keys and of the reservation holder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/device.h"
#include "transport/reservation_transport.h"
#include "vocabulary/pr_records.h"
#include "vocabulary/settings.h"

namespace vorl {

/// Reservation types held by every registrant; READ RESERVATION reports key 0 for them.
inline constexpr uint8_t kTypeWriteExclusiveAllRegistrants = 7;
inline constexpr uint8_t kTypeExclusiveAccessAllRegistrants = 8;

/// Registered keys of `device`; empty optional when the read failed, i.e. the outcome (in `reply`
/// when given) is not good, and when a good reply could not be decoded.
std::optional<key_list_t> pgr3_get_current_key_list(const settings_t &settings,
                                                    disk_device_t &device,
                                                    pr_reply_t *reply = nullptr);
/// Releases a key list.
void free_keys(std::optional<key_list_t> &key_list);
/// true when `key` is among the registered keys.
bool pgr3_key_is_registered(const pgr3_key_t *key, const settings_t &settings,
                            disk_device_t &device);
/// Registers `key` through this connection (I_T nexus): REGISTER when the disc does not list it
/// (replacing a stale key of this connection when refused), REGISTER AND IGNORE EXISTING KEY
/// when it does, since the listed key may belong to another nexus of this host. true when
/// registered at the end; `device.host_key_registered` follows the result.
bool pgr3_register_key(const settings_t &settings, disk_device_t &device, const pgr3_key_t *key);
/// Removes the registration of `key`; true when it is not registered at the end.
bool pgr3_unregister_key(const settings_t &settings, disk_device_t &device, const pgr3_key_t *key);
/// Key of the reservation holder (filling `prin_response` when given), or empty when no
/// reservation is held or the read failed; `reply` (when given) tells the two apart.
std::optional<pgr3_key_t> pgr3_get_current_res_key(const settings_t &settings,
                                                   disk_device_t &device,
                                                   prin_response_t *prin_response,
                                                   pr_reply_t *reply = nullptr);

/// True for Write Exclusive / Exclusive Access - All Registrants.
bool pgr3_all_registrants_type(uint8_t type);

/// Who holds a disc's reservation, as seen from this host.
enum class holder_t { none, me, other, unreadable };

/// The reservation of the current device read for a decision.
struct reservation_view_t {
    holder_t holder = holder_t::unreadable;
    /// The READ RESERVATION response (valid unless unreadable).
    prin_response_t response{};
    /// Key the device reports as holder (zero for the all-registrants types).
    pgr3_key_t holder_key{};
    /// The reservation is of an all-registrants type; `holder` then says whether this host's
    /// key is registered.
    bool all_registrants = false;
    /// Last reply read; its detail names what made the reservation unreadable.
    pr_reply_t reply{};
};

/// Reads the holder of the current device and compares it with `my_key_text` (colon form).
/// For the all-registrants types the registered keys are read too.
reservation_view_t pgr3_read_holder(const settings_t &settings, disk_device_t &device,
                                    std::string_view my_key_text);
/// pgr3_read_holder with this host's key, read (and the multipath configuration aligned) first;
/// `my_key`, when given, receives that key (null when the host has none).
reservation_view_t pgr3_read_holder_for_this_host(const settings_t &settings, disk_device_t &device,
                                                  const pgr3_key_t **my_key = nullptr);

}  // namespace vorl
