// Key registration and the reads of registered keys and of the reservation holder.
#include "ops/keys.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "host/key_file.h"
#include "transport/device_transport.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/reservation_codes.h"
#include "vocabulary/status_text.h"

namespace vorl {

// Sends READ KEYS and hands back the decoded list. A failed read gives an empty optional, which is
// not the same as a disc with no keys; `reply`, which may be null, is filled either way and tells
// callers which of the two they have.
std::optional<key_list_t> pgr3_get_current_key_list(const settings_t &settings,
                                                    disk_device_t &device, pr_reply_t *reply) {
    prin_response_t prin_response{};
    prin_response.action = PR_IN_READ_KEYS;
    const pr_reply_t outcome = transport_reserve_in(settings, device, prin_response);
    if (reply != nullptr) {
        *reply = outcome;
    }
    if (outcome.outcome != pr_outcome_t::good) {
        VORL_DEBUG(1, "Read keys IOCTL failed! status = %d\n", outcome.result);
        return std::nullopt;
    }
    auto &keys = prin_response.prin_union.prin_response_read_keys;
    VORL_DEBUG(1, "PR_IN gen %d, additional len = %d, keys on disk = %d\n",
               static_cast<int>(keys.pr_generation), static_cast<int>(keys.additional_len),
               static_cast<int>(keys.key_count));
    return std::move(keys.key_list);
}

void free_keys(std::optional<key_list_t> &key_list) {
    key_list.reset();
}

namespace {

/// Whether `key` is registered, as far as the keys could be read.
enum class registration_t { registered, not_registered, unknown };

// Keeps a failed read apart from a key that is not there. pgr3_unregister_key depends on that
// difference, while pgr3_key_is_registered folds both into false. `reply` carries the outcome of
// the read for the caller's error text.
registration_t key_registration(const pgr3_key_t *key, const settings_t &settings,
                                disk_device_t &device, pr_reply_t &reply) {
    const std::string key_str = key_to_hex_text(*key, true);
    std::optional<key_list_t> key_list = pgr3_get_current_key_list(settings, device, &reply);
    if (reply.outcome != pr_outcome_t::good) {
        VORL_DEBUG(1, "returning unknown - the registered keys could not be read\n");
        return registration_t::unknown;
    }
    bool result = false;
    if (key_list) {
        // Every key is visited so that all foreign keys are reported.
        for (const pgr3_key_t &listed : *key_list) {
            // There is no break on a match. With the list {other, mine, third} the second entry
            // sets result, which stays true, and the third is still logged unless quiet is set.
            if (listed == *key) {
                result = true;
                VORL_DEBUG(1, "Located my key [%s] on disk\n", key_str.c_str());
            } else if (!settings.quiet) {
                log_message(VORL_LOG_INFO, "Found key from other node [%s] != my key [%s]\n",
                            key_to_hex_text(listed, true).c_str(), key_str.c_str());
            }
        }
    }
    free_keys(key_list);
    VORL_DEBUG(1, "returning %s\n", result ? "true already registered" : "false - NOT registered");
    return result ? registration_t::registered : registration_t::not_registered;
}

}  // namespace

bool pgr3_key_is_registered(const pgr3_key_t *key, const settings_t &settings,
                            disk_device_t &device) {
    // A failed read counts as not registered: registering again is harmless.
    pr_reply_t reply;
    return key_registration(key, settings, device, reply) == registration_t::registered ? true
                                                                                        : false;
}

namespace {

/// Tries every listed key as the stale key of this connection, replacing it by `key`.
bool replace_stale_key(const settings_t &settings, disk_device_t &device, const pgr3_key_t &key,
                       const std::string &key_str) {
    // A list that cannot be read ends the attempt.
    const key_list_t key_list = pgr3_get_current_key_list(settings, device).value_or(key_list_t{});
    // The device accepts the replacement only for the key this connection registered itself,
    // so trying each listed key in turn finds it without knowing which one it is.
    for (const pgr3_key_t &old_key : key_list) {
        const std::string old_str = key_to_hex_text(old_key, true);
        if (!settings.quiet) {
            log_message(VORL_LOG_INFO, "Attempt to replace [%s] with my key [%s]\n",
                        old_str.c_str(), key_str.c_str());
        }
        // `key` names what the device now holds for this connection and `sa_key` what is to take
        // its place. With K1, K2 and K3 listed and this connection registered under K2, the first
        // try is refused, the second succeeds, and K3 is never tried.
        prout_params_t prout_params{};
        prout_params.key = old_key;
        prout_params.sa_key = key;
        prout_params.scope = 0;
        prout_params.type = 0;
        prout_params.action = PR_OUT_REGISTER;
        const pr_reply_t reply = transport_reserve_out(settings, device, prout_params);
        if (reply.result < 0) {
            VORL_DEBUG(1, "*** ioctl() call failed when placing pgr3 key on disk\n");
            continue;
        }
        if (reply.outcome == pr_outcome_t::good) {
            VORL_DEBUG(1, "Successfully replaced initiator key on disk [%s]==>[%s]\n",
                       old_str.c_str(), key_str.c_str());
            return true;
        }
    }
    // Reached when no listed key was accepted, and also when the list was empty or could not be
    // read.
    return false;
}

/// The key is listed, but perhaps for another I_T nexus of this host (an iSCSI session that came
/// back with a new session id, a second path outside dm-multipath), which leaves this one
/// unregistered: its writes fail while the key shows. REGISTER AND IGNORE EXISTING KEY with the
/// same key registers this nexus and changes nothing where it already is. Through the multipath
/// library it goes to every path of the map, registering any path that lost its registration.
bool register_this_nexus(const settings_t &settings, disk_device_t &device, const pgr3_key_t &key,
                         const std::string &key_str) {
    VORL_DEBUG(1, "Key [%s] is already registered on disk - registering this path with it\n",
               key_str.c_str());
    // `key` stays zero, since this action does not compare the existing key; `sa_key` alone says
    // what gets registered.
    prout_params_t prout_params{};
    prout_params.sa_key = key;
    prout_params.action = PR_OUT_REGISTER_AND_IGNORE_EXISTING_KEY;
    const pr_reply_t reply = transport_reserve_out(settings, device, prout_params);
    if (reply.outcome == pr_outcome_t::good) {
        VORL_DEBUG(1, "Registered key [%s] through this path\n", key_str.c_str());
        return true;
    }
    VORL_DEBUG(1, "Registering key [%s] through this path failed: %s\n", key_str.c_str(),
               reply_text(&device, reply));
    return false;
}

}  // namespace

// Puts the host key on the disc in one of three ways: a key already listed is registered again for
// this path, one not listed goes out by plain REGISTER, and if the device refuses that, the listed
// keys are tried in turn as the one to replace. `key` must not be null.
bool pgr3_register_key(const settings_t &settings, disk_device_t &device, const pgr3_key_t *key) {
    bool result = false;
    const std::string key_str = key_to_hex_text(*key, true);
    const char *type_name = device.device_type_name;
    // `key` stays zero, as REGISTER requires from a path that has no registration yet. If the path
    // has one, the device refuses with a conflict, and that refusal leads to the replacement
    // below.
    prout_params_t prout_params{};
    prout_params.sa_key = *key;
    prout_params.scope = 0;
    prout_params.type = reservation_type_code(settings, scheme_SCSI);
    prout_params.action = PR_OUT_REGISTER;

    VORL_DEBUG(1, "Checking if key [%s] is registered already\n", key_str.c_str());
    // False also covers a failed read of the keys. The plain REGISTER then settles it: if this
    // path was registered after all, the device refuses and the replacement is tried.
    if (pgr3_key_is_registered(key, settings, device)) {
        result = register_this_nexus(settings, device, *key, key_str);
    } else {
        VORL_DEBUG(1,
                   "%s register: key not registered on disk - attempting to register my key "
                   "[%s] on disk\n",
                   type_name, key_str.c_str());
        if (!settings.quiet) {
            log_message(VORL_LOG_INFO, "Registering %s key [%s] on disk\n", type_name,
                        key_str.c_str());
        }
        const pr_reply_t reply = transport_reserve_out(settings, device, prout_params);
        // A negative result means that the call itself failed, so there is no refusal to act on
        // and no replacement is tried.
        if (reply.result < 0) {
            VORL_DEBUG(1, "*** ioctl() call failed when registering pgr3 key on disk\n");
        } else if (reply.outcome == pr_outcome_t::good) {
            VORL_DEBUG(1, "Successfully placed key [%s] on disk\n", key_str.c_str());
            result = true;
        } else {
            if (reply.outcome == pr_outcome_t::reservation_conflict) {
                VORL_DEBUG(1,
                           "Reservation conflict from key registration - this initiator "
                           "already has key registered - clearing.\n");
            } else {
                VORL_DEBUG(1, "Non zero SCSI status [%x] from key registration: %s\n",
                           prout_params.scsi_status, reply_text(&device, reply));
            }
            VORL_DEBUG(1, "Failed to place key - now attempting to replace key...\n");
            result = replace_stale_key(settings, device, *key, key_str);
        }
    }
    if (!result) {
        VORL_DEBUG(1, "FAIL - Key is NOT registered on disk, returning FALSE\n");
        log_message(VORL_LOG_ERROR, "Failed to register key on disk.\n");
    }
    // Assigned on success and failure alike, so a failed attempt also clears a flag set earlier.
    device.host_key_registered = result;
    return result;
}

// True means that the removal was accepted or that the key was not listed, so a repeated call
// succeeds. On false host_key_registered stays as it was, since the key may still be on the disc.
bool pgr3_unregister_key(const settings_t &settings, disk_device_t &device, const pgr3_key_t *key) {
    bool result = false;
    const std::string key_str = key_to_hex_text(*key, true);
    const char *type_name = device.device_type_name;
    pr_reply_t read_reply;
    switch (key_registration(key, settings, device, read_reply)) {
        case registration_t::not_registered:
            VORL_DEBUG(1,
                       "%s unregister: key [%s] not registered on disk - nothing to do returning "
                       "true.\n",
                       type_name, key_str.c_str());
            device.host_key_registered = false;
            return true;
        case registration_t::unknown:
            // Unread keys are no evidence that the key is gone: it may still let this host
            // write.
            log_message(VORL_LOG_ERROR,
                        "unregister %s key [%s] failed, cannot read the registered keys: %s\n",
                        type_name, key_str.c_str(), reply_text(&device, read_reply));
            return false;
        case registration_t::registered:
            break;
    }
    // A registration with a zero service action key removes the registration.
    prout_params_t prout_params{};
    // `sa_key` is left at the zero it got from the braces above. `key` has to be the one
    // registered for this path, or the device refuses the request.
    prout_params.key = *key;
    prout_params.scope = 0;
    prout_params.type = 0;
    prout_params.action = PR_OUT_REGISTER;
    VORL_DEBUG(1, "%s unregister: key [%s] is registered on disk - attempting removal.\n",
               type_name, key_str.c_str());
    log_message(VORL_LOG_INFO, "Unregistering %s key [%s] from disk\n", type_name, key_str.c_str());
    const pr_reply_t reply = transport_reserve_out(settings, device, prout_params);
    // Taken directly after the call, before the debug and log calls below can change errno. An
    // error kept in the reply goes first; the global errno is used when the reply has 0.
    const int saved_errno = reply.error != 0 ? reply.error : errno;
    if (reply.result < 0) {
        VORL_DEBUG(1, "*** ioctl() call failed when unregistering pgr3 key on disk\n");
        log_message(VORL_LOG_ERROR,
                    "ioctl() call failed when unregistering %s key [%s] from disk: %s\n", type_name,
                    key_str.c_str(), std::strerror(saved_errno));
    } else if (reply.outcome != pr_outcome_t::good) {
        log_message(VORL_LOG_ERROR, "unregister key %s key [%s] failed, with SCSI error: %s\n",
                    type_name, key_str.c_str(), reply_text(&device, reply));
    } else {
        VORL_DEBUG(1, "Unregistered key [%s] successfully\n", key_str.c_str());
        result = true;
        device.host_key_registered = false;
    }
    return result;
}

// Gives the holder's key from READ RESERVATION. An empty optional stands for a failed read as well
// as for no holder, and a caller tells them apart by `reply`, as pgr3_read_holder does. Both
// pointers may be null.
std::optional<pgr3_key_t> pgr3_get_current_res_key(const settings_t &settings,
                                                   disk_device_t &device,
                                                   prin_response_t *prin_response,
                                                   pr_reply_t *reply) {
    prin_response_t own{};
    // The caller's object is used if there is one, so that type and scope stay readable after the
    // return. It is reset first, so values from an earlier call cannot be taken for new ones.
    prin_response_t *response = prin_response != nullptr ? prin_response : &own;
    *response = prin_response_t{};
    response->action = PR_IN_READ_RESERVATION;
    const pr_reply_t outcome = transport_reserve_in(settings, device, *response);
    if (reply != nullptr) {
        *reply = outcome;
    }
    if (outcome.outcome != pr_outcome_t::good) {
        VORL_DEBUG(1, "Read keys IOCTL failed! status = %d\n", outcome.result);
        return std::nullopt;
    }
    const auto &resv = response->prin_union.prin_response_read_resv;
    VORL_DEBUG(1, "Read reservation keys:\n");
    VORL_DEBUG(1, "     generation = [%d] additional length = [%d] total reservation keys = [%d]\n",
               static_cast<int>(resv.pr_generation), static_cast<int>(resv.additional_len),
               static_cast<int>(resv.key_count));
    // A descriptor count without a decoded key (it could not be kept) counts as no holder.
    if (resv.key_count == 0 || !resv.key) {
        return std::nullopt;
    }
    VORL_DEBUG(1, "     reservation key [%s]\n", key_to_hex_text(*resv.key, true).c_str());
    VORL_DEBUG(1, "     scope is '%s'\n", reservation_scope_description(resv.scope));
    VORL_DEBUG(1, "     type  is '%s'\n", reservation_type_description(resv.type, scheme_SCSI));
    return resv.key;
}

// These types have no single holder whose key could be compared, so pgr3_read_holder goes to the
// list of registered keys for them.
bool pgr3_all_registrants_type(uint8_t type) {
    return type == kTypeWriteExclusiveAllRegistrants || type == kTypeExclusiveAccessAllRegistrants;
}

// Sorts the reservation into unreadable, none, me or other, with one read or, for an
// all-registrants type, two. `view.reply` holds the outcome of the last read made, `view.response`
// that of the reservation itself.
reservation_view_t pgr3_read_holder(const settings_t &settings, disk_device_t &device,
                                    std::string_view my_key_text) {
    reservation_view_t view;
    const std::optional<pgr3_key_t> holder =
        pgr3_get_current_res_key(settings, device, &view.response, &view.reply);
    // The reply is tested before the key: a failed read and a free disc both give no key, and in
    // the other order an unreadable disc would pass for a free one.
    if (view.reply.outcome != pr_outcome_t::good) {
        view.holder = holder_t::unreadable;
        return view;
    }
    if (!holder) {
        view.holder = holder_t::none;
        return view;
    }
    view.holder_key = *holder;
    const auto &resv = view.response.prin_union.prin_response_read_resv;
    if (pgr3_all_registrants_type(resv.type)) {
        // Every registrant holds an all-registrants reservation and the device reports key 0:
        // this host holds it while its key is registered.
        view.all_registrants = true;
        // This read overwrites the reply of the first. If it fails, the view becomes unreadable
        // although the reservation was read, because nothing then says whether this host is among
        // the registrants.
        const std::optional<key_list_t> keys =
            pgr3_get_current_key_list(settings, device, &view.reply);
        if (view.reply.outcome != pr_outcome_t::good) {
            view.holder = holder_t::unreadable;
            return view;
        }
        // `other` stands unless a listed key matches: with the registrants {other key, my key} the
        // second turns it into `me`, with {other key} alone it stays.
        view.holder = holder_t::other;
        for (const pgr3_key_t &key : keys.value_or(key_list_t{})) {
            if (key_has_colon_text(key, my_key_text)) {
                view.holder = holder_t::me;
            }
        }
        return view;
    }
    view.holder = key_has_colon_text(*holder, my_key_text) ? holder_t::me : holder_t::other;
    return view;
}

// Gets this host's key first and then judges the holder against it. `my_key` may be null;
// otherwise it receives the key pointer, which starts as null and stays so if the fetch does not
// set it.
reservation_view_t pgr3_read_holder_for_this_host(const settings_t &settings, disk_device_t &device,
                                                  const pgr3_key_t **my_key) {
    const pgr3_key_t *key = nullptr;
    const char *my_key_str = nullptr;
    read_host_key_and_align_multipath_conf(settings, &key, &my_key_str);
    if (my_key != nullptr) {
        *my_key = key;
    }
    // A string_view must not be built from a null pointer, so a missing key text is passed on as
    // an empty one.
    return pgr3_read_holder(settings, device, my_key_str != nullptr ? my_key_str : "");
}

}  // namespace vorl
