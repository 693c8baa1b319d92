// The assertion's check of a registrant disc.
#include "ops/assert_registrations.h"

#include "ops/keys.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"

namespace vorl {

namespace {

/// The unreadable result of check_device_reservation.
constexpr int kCheckUnreadable = 3;

// The detail is optional: a null pointer means the caller does not want the text.
void set_detail(std::string *detail, const char *text) {
    if (detail != nullptr) {
        *detail = text;
    }
}

}  // namespace

// Maps the probe's answer to a check result. Only a definite "unregistered" counts against the
// path; an unknown answer gives 3, so it stays distinct from a lost registration.
int check_path_registration(const settings_t &settings, disk_device_t &device,
                            const char *my_key_str, std::string *detail) {
    pgr3_key_t my_key{};
    // A key text that does not parse does not fail the check: the probe still runs, with no key to
    // compare.
    const bool key_known = key_from_text(my_key_str, &my_key);
    const nexus_probe_t probe = pgr3_probe_nexus(settings, device, key_known ? &my_key : nullptr);
    switch (probe.registration) {
        case nexus_registration_t::registered:
        // A path that was not probed has shown nothing wrong, so the result found before the probe
        // stands.
        case nexus_registration_t::not_probed:
            return 0;
        case nexus_registration_t::unregistered:
            return kCheckPathUnregistered;
        case nexus_registration_t::unknown:
            break;
    }
    // The prefix tells a failed probe from a failed read of the keys, which also ends in 3.
    if (detail != nullptr) {
        *detail = "path registration: ";
        *detail += probe.reply.detail;
    }
    return kCheckUnreadable;
}

// Reads the key list first and probes the path only if the key is in it, so a removed key costs
// one request and gives kCheckKeyGone.
int check_open_registration(const settings_t &settings, disk_device_t &device,
                            const char *my_key_str, std::string *detail) {
    pr_reply_t reply;
    const std::optional<key_list_t> keys = pgr3_get_current_key_list(settings, device, &reply);
    // No list means the read failed. A list that was read but is empty goes on and ends as
    // kCheckKeyGone.
    if (!keys) {
        set_detail(detail, reply.detail);
        return kCheckUnreadable;
    }
    bool listed = false;
    for (const pgr3_key_t &key : *keys) {
        listed = listed || key_has_colon_text(key, my_key_str);
    }
    if (!listed) {
        return kCheckKeyGone;
    }
    return check_path_registration(settings, device, my_key_str, detail);
}

void report_unregistered_path(const char *path, const char *my_key_str) {
    log_message(VORL_LOG_ERROR,
                "*** PATH NOT REGISTERED: key [%s] is listed on device [%s] but this path holds no "
                "registration\n",
                my_key_str, path);
}

// The line with the cause comes first and the "REGISTRATION LOST" line follows for each result. A
// key that is gone gets that last line alone.
void report_lost_registration(const char *path, int result, const char *detail,
                              const char *my_key_str, uint32_t budget_ms) {
    // Here detail is printed as a string, so it must not be null for this result.
    if (result == kCheckUnreadable) {
        log_message(
            VORL_LOG_ERROR,
            "*** REGISTRATION UNKNOWN: could not read registration on device [%s] within %u "
            "ms: %s\n",
            path, budget_ms, detail);
    } else if (result == kCheckPathUnregistered) {
        report_unregistered_path(path, my_key_str);
    }
    log_message(VORL_LOG_ERROR,
                "*** REGISTRATION LOST: key [%s] no longer registered on device [%s]\n", my_key_str,
                path);
}

}  // namespace vorl
