// Reserve and take.
#include "ops/reserve.h"

#include <algorithm>
#include <cinttypes>
#include <string>

#include "host/key_file.h"
#include "ops/keys.h"
#include "ops/status.h"
#include "transport/device_transport.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/reservation_codes.h"
#include "vocabulary/status_text.h"

namespace vorl {

uint64_t pgr3_attempt_count(const settings_t &settings) {
    // Counted in 64 bits so that no -P value can leave less than one attempt.
    return uint64_t{1} + settings.pgr3_retry;
}

namespace {

/// Sends RESERVE with `my_key` up to 1 + `pgr3_retry` times, registering nothing; true on the
/// first one accepted, else false with the status of the last attempt in `status`.
bool send_reserve(const settings_t &settings, disk_device_t &device, const pgr3_key_t &my_key,
                  int32_t &status) {
    prout_params_t prout_params{
        .key = my_key,
        .scope = 0,
        .type = reservation_type_code(settings, scheme_SCSI),
        .action = PR_OUT_RESERVE,
    };
    const char *path = device.path.c_str();
    bool result = false;
    uint64_t attempts_left = pgr3_attempt_count(settings);
    while (attempts_left > 0) {
        --attempts_left;
        const pr_reply_t reply = transport_reserve_out(settings, device, prout_params);
        if (reply.result < 0) {
            status = prout_params.scsi_status;
            VORL_DEBUG(1, "*** ioctl() call failed when pgr3 reserving disk, scsi status is %d\n",
                       prout_params.scsi_status);
            return false;
        }
        if (reply.outcome == pr_outcome_t::good) {
            VORL_REPORT(settings, "%s: successfully reserved.\n", path);
            return true;
        }
        status = prout_params.scsi_status;
        const char *status_text = reply_text(&device, reply);
        VORL_DEBUG(1, "Reserve failed: %s - retry counter %" PRIu64 "\n", status_text,
                   attempts_left);
        if (!settings.quiet) {
            log_message(VORL_LOG_INFO, "%s: PGR3 reserve failed: status %d (%s).\n", path,
                        prout_params.scsi_status, status_text);
        }
        result = false;
    }
    return result;
}

}  // namespace

bool pgr3_reserve(const settings_t &settings, disk_device_t &device, int32_t *failure_status) {
    int32_t ignored_status = 0;
    int32_t &status = failure_status != nullptr ? *failure_status : ignored_status;
    const pgr3_key_t *my_key = nullptr;
    const char *my_key_str = nullptr;
    read_host_key_and_align_multipath_conf(settings, &my_key, &my_key_str);

    if (my_key == nullptr || !pgr3_register_key(settings, device, my_key)) {
        VORL_DEBUG(1, "Failed to register key [%s] on disk\n",
                   my_key_str != nullptr ? my_key_str : "");
        status = 1;
        return false;
    }
    return send_reserve(settings, device, *my_key, status);
}

namespace {

constexpr const char *kNothingToPreempt =
    "Disk not currently reserved so nothing to preempt, running reserve command instead...\n";

/// Runs reserve in place of a take when there is no holder to pre-empt.
bool reserve_instead_of_take(const settings_t &settings, disk_device_t &device,
                             int32_t *failure_status) {
    VORL_REPORT(settings, "%s", kNothingToPreempt);
    return pgr3_reserve(settings, device, failure_status);
}

/// The check of a take that pre-empts a named key: this host's key must already be registered,
/// since registering it here could undo a fence of this host that happened meanwhile (its
/// fencer removed the key, this take would put it back and pre-empt the fencer). Nothing is
/// sent but READ KEYS; the device itself refuses the PREEMPT or RESERVE that follows when the
/// key goes in between, or when this path (I_T nexus) is not registered.
bool my_key_registered_for_take(const settings_t &settings, disk_device_t &device,
                                const pgr3_key_t &my_key, const char *my_key_str) {
    pr_reply_t reply;
    std::optional<key_list_t> keys = pgr3_get_current_key_list(settings, device, &reply);
    if (!keys) {
        log_message(VORL_LOG_ERROR,
                    "cannot read the registered keys on device [%s]: %s: takes nothing\n",
                    device.path.c_str(), reply_text(&device, reply));
        return false;
    }
    if (std::find(keys->begin(), keys->end(), my_key) == keys->end()) {
        log_message(VORL_LOG_ERROR,
                    "this host's key [%s] is not registered on device [%s]: takes nothing\n",
                    my_key_str, device.path.c_str());
        return false;
    }
    device.host_key_registered = true;
    return true;
}

/// Sends a PREEMPT AND ABORT up to 1 + `pgr3_retry` times; true on the first one accepted.
bool send_preempt(const settings_t &settings, disk_device_t &device, prout_params_t *prout_params,
                  const char *success_message) {
    uint64_t attempts_left = pgr3_attempt_count(settings);
    while (attempts_left > 0) {
        --attempts_left;
        const pr_reply_t reply = transport_reserve_out(settings, device, *prout_params);
        if (reply.result < 0) {
            VORL_DEBUG(1, "*** ioctl() call failed when pgr3 reserving disk\n");
            return false;
        }
        if (reply.outcome == pr_outcome_t::good) {
            VORL_REPORT(settings, "%s", success_message);
            return true;
        }
        const char *status_text = reply_text(&device, reply);
        VORL_DEBUG(1, "Take failed: %s - retry counter %" PRIu64 "\n", status_text, attempts_left);
        if (!settings.quiet) {
            log_message(VORL_LOG_INFO, "PGR3 take return code: %d, errno = %s.\n",
                        prout_params->scsi_status, status_text);
        }
    }
    return false;
}

/// After a pre-emption of a key that does not hold the reservation, whether the key is really
/// gone: some targets (the kernel's NVMe target up to 6.17) answer a holder's pre-empt of
/// another key as a change of the reservation type and keep the key. A fence is reported only
/// when the key list shows it; an unreadable list is no evidence.
bool victim_key_gone(const settings_t &settings, disk_device_t &device, const pgr3_key_t &victim,
                     const std::string &victim_text) {
    pr_reply_t reply;
    std::optional<key_list_t> keys = pgr3_get_current_key_list(settings, device, &reply);
    if (!keys) {
        log_message(VORL_LOG_ERROR,
                    "cannot read the registered keys on device [%s] after removing key [%s]: %s\n",
                    device.path.c_str(), victim_text.c_str(), reply_text(&device, reply));
        return false;
    }
    const bool still = std::find(keys->begin(), keys->end(), victim) != keys->end();
    free_keys(keys);
    if (still) {
        log_message(VORL_LOG_ERROR,
                    "device [%s] accepted the removal of key [%s] but the key is still "
                    "registered: nothing was fenced\n",
                    device.path.c_str(), victim_text.c_str());
        return false;
    }
    return true;
}

/// Take with -K: removes every registration of `victim` from the disc. When the victim holds
/// the reservation this host takes it over; a free disc is reserved first, so that this host
/// holds it when the victim's key goes; a disc held by a third host stays with that host.
/// true when the victim's key is no longer registered at the end.
bool preempt_given_key(const settings_t &settings, disk_device_t &device, const pgr3_key_t &my_key,
                       const pgr3_key_t &victim) {
    const std::string victim_text = key_to_hex_text(victim, true);
    std::optional<pgr3_key_t> holder = pgr3_get_current_res_key(settings, device, nullptr);
    if (!holder) {
        VORL_REPORT(settings, "%s", kNothingToPreempt);
        int32_t ignored_status = 0;
        if (!send_reserve(settings, device, my_key, ignored_status)) {
            return false;
        }
        holder = my_key;
    }
    prout_params_t prout_params{
        .key = my_key,
        .sa_key = victim,
        .scope = 0,
        .type = reservation_type_code(settings, scheme_SCSI),
        .action = PR_OUT_PREEMPT_AND_ABORT,
    };
    if (*holder == victim) {
        VORL_REPORT(settings,
                    "Disk reserved by a different key [%s] - continuing with preempt...\n",
                    victim_text.c_str());
        return send_preempt(settings, device, &prout_params,
                            "PREEMPT_CLEAR successfully took reservation.\n");
    }
    // Pre-empting a key that is not registered is refused by the device (RESERVATION
    // CONFLICT), so the key list decides first whether anything is left to remove.
    std::optional<key_list_t> keys = pgr3_get_current_key_list(settings, device);
    if (!keys) {
        VORL_DEBUG(1, "Cannot read the registered keys, status -1\n");
        return false;
    }
    const bool registered = std::find(keys->begin(), keys->end(), victim) != keys->end();
    free_keys(keys);
    if (!registered) {
        VORL_REPORT(settings, "Key [%s] is not registered on disk, nothing to preempt.\n",
                    victim_text.c_str());
        return true;
    }
    VORL_REPORT(settings, "Removing key [%s]; the reservation stays with key [%s]...\n",
                victim_text.c_str(), key_to_hex_text(*holder, true).c_str());
    if (!send_preempt(settings, device, &prout_params,
                      "PREEMPT_CLEAR successfully removed key.\n")) {
        return false;
    }
    return victim_key_gone(settings, device, victim, victim_text);
}

}  // namespace

bool pgr3_preempt(const settings_t &settings, disk_device_t &device, int32_t *failure_status) {
    const pgr3_key_t *my_key = nullptr;
    const char *my_key_str = nullptr;
    read_host_key_and_align_multipath_conf(settings, &my_key, &my_key_str);
    if (my_key != nullptr && settings.pgr3_take_key == *my_key) {
        log_message(VORL_LOG_ERROR, "Refusing to pre-empt this host's own key [%s]\n", my_key_str);
        return false;
    }
    if (my_key != nullptr && settings.pgr3_take_key) {
        if (!my_key_registered_for_take(settings, device, *my_key, my_key_str)) {
            return false;
        }
        return preempt_given_key(settings, device, *my_key, *settings.pgr3_take_key);
    }
    if (my_key == nullptr || !pgr3_register_key(settings, device, my_key)) {
        VORL_DEBUG(1, "Failed to place key on disk!\n");
        return false;
    }

    switch (reservation_state(settings, device)) {
        case reservation_state_t::not_reserved:
            return reserve_instead_of_take(settings, device, failure_status);
        case reservation_state_t::mine:
            VORL_REPORT(settings, "Disk is already reserved by this server.\n");
            return true;
        case reservation_state_t::other:
            break;
    }

    // The holder is read again for its key; it may have changed since the state was read.
    const std::optional<pgr3_key_t> holder = pgr3_get_current_res_key(settings, device, nullptr);
    if (!holder) {
        // The reservation went away (or cannot be read): there is no key to pre-empt. A plain
        // reserve can never take a disc from another host, so it is the safe way on.
        return reserve_instead_of_take(settings, device, failure_status);
    }
    if (*holder == *my_key) {
        // Pre-empting our own key would gain nothing; the disc is ours already.
        VORL_REPORT(settings, "Disk is already reserved by this server.\n");
        return true;
    }

    prout_params_t prout_params{
        .key = *my_key,
        .sa_key = *holder,
        .scope = 0,
        .type = reservation_type_code(settings, scheme_SCSI),
        .action = PR_OUT_PREEMPT_AND_ABORT,
    };
    VORL_REPORT(settings, "Disk reserved by a different key [%s] - continuing with preempt...\n",
                key_to_hex_text(*holder, true).c_str());

    return send_preempt(settings, device, &prout_params,
                        "PREEMPT_CLEAR successfully took reservation.\n");
}

}  // namespace vorl
