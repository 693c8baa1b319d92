// Who holds a disc: the status report, the holder check and the reservation state.
#include "ops/status.h"

#include <cstdio>
#include <string>

#include "host/key_file.h"
#include "ops/keys.h"
#include "transport/device_transport.h"
#include "vocabulary/key_text.h"
#include "vocabulary/log.h"
#include "vocabulary/reservation_codes.h"
#include "vocabulary/status_text.h"

namespace vorl {

namespace {

/// Allocation length of the standard INQUIRY of the report.
constexpr int32_t kInquiryLength = 96;

/// Logs the status banner: the disc's kind as its transport reaches it (an NVMe namespace by its
/// namespace id; a SCSI disc by its device type and whether it is a multipath map).
void report_banner(const settings_t &settings, disk_device_t &device) {
    // A multipath map is never asked for a namespace id; it counts as 0, the value that also
    // stands for a disc that is not NVMe. Both then get the SCSI banner.
    const uint32_t nsid =
        device.multipath ? 0 : device_transport(settings, device).nvme_namespace();
    if (nsid != 0) {
        log_message(VORL_LOG_INFO, "Status for %s [NVMe namespace %u]\n", device.path.c_str(),
                    static_cast<unsigned>(nsid));
        return;
    }
    log_message(VORL_LOG_INFO, "Status for %s [%s device - %smultipath]\n", device.path.c_str(),
                device.device_type_name, device.multipath ? "" : "not ");
}

/// Logs the SCSI generic driver version (a SCSI disc only: an NVMe namespace is not reached
/// through it) and the disc identity; false when INQUIRY failed.
bool report_driver_and_identity(const settings_t &settings, disk_device_t &device) {
    int32_t sg_version = 0;
    const bool nvme = !device.multipath && device_transport(settings, device).nvme_namespace() != 0;
    if (nvme) {
        log_message(VORL_LOG_INFO, "\n");
    } else if (scsi_driver_version(device, &sg_version)) {
        // A missing driver version is reported but does not fail the report; only the INQUIRY
        // below decides the return value.
        log_message(VORL_LOG_INFO, "\n");
        log_message(VORL_LOG_INFO, "SG driver version: %d\n", sg_version);
        log_message(VORL_LOG_INFO, "\n");
    } else {
        log_message(VORL_LOG_INFO, "SG driver version unavailable (other calls may fail)!\n");
    }

    // One byte more than the allocation length keeps the text fields terminated.
    uint8_t bytes[kInquiryLength + 1] = {};
    // The length passed is 96 while the buffer has 97 bytes, all zero at first, so the last byte
    // stays zero whatever the device returns.
    const pr_reply_t reply = transport_inquiry(settings, device, bytes, kInquiryLength);
    if (reply.outcome != pr_outcome_t::good) {
        log_message(VORL_LOG_INFO, "SCSI INQUIRY failed, status = %d, scsi_status = %d\n",
                    reply.result, reply.status);
        return false;
    }
    const char *data = reinterpret_cast<const char *>(bytes);
    log_message(VORL_LOG_INFO, "Disk info:\n");
    // The INQUIRY text fields are fixed in width and carry no terminator, so the precision limits
    // each one: bytes 8 to 15 are the vendor, 16 to 31 the product and 32 to 35 the revision.
    log_message(VORL_LOG_INFO, "    Vendor   %.8s\n", data + 8);
    log_message(VORL_LOG_INFO, "    Product  %.16s \n", data + 16);
    log_message(VORL_LOG_INFO, "    Revision %.4s \n", data + 32);
    log_message(VORL_LOG_INFO, "\n");
    return true;
}

/// Logs the registered keys, marking this host's; false when they could not be read.
bool report_registered_keys(const settings_t &settings, disk_device_t &device,
                            const char *my_key_str) {
    bool ok = true;
    pr_reply_t reply;
    std::optional<key_list_t> key_list = pgr3_get_current_key_list(settings, device, &reply);
    // The outcome is tested before the list, so a failed read is not mistaken for a disc without
    // keys.
    if (reply.outcome != pr_outcome_t::good) {
        log_message(VORL_LOG_INFO, "SCSI get current keylist failed, status = -1\n");
        ok = false;
    } else if (!key_list || key_list->empty()) {
        log_message(VORL_LOG_INFO, "NO keys registered on disk.\n");
    } else {
        log_message(VORL_LOG_INFO, "Keys registered on disk:\n");
        for (const pgr3_key_t &key : *key_list) {
            // Keys are compared as text, so my_key_str must have the form that key_to_hex_text()
            // gives with true as its second argument.
            const std::string key_str = key_to_hex_text(key, true);
            log_message(VORL_LOG_INFO, "    [%s]%s\n", key_str.c_str(),
                        key_str == my_key_str ? " - this hosts key" : "");
        }
    }
    log_message(VORL_LOG_INFO, "\n");
    // The list is released last, after the loop has finished with its keys; nothing may use it
    // from here on.
    free_keys(key_list);
    return ok;
}

}  // namespace

// Runs the report from top to bottom even when a part fails: a failed INQUIRY or key list makes
// the result false, but the later parts are still logged. The outcome of the reservation check
// does not enter the result. With pgr3_status_key_only the other parts are skipped.
bool pgr3_status(const settings_t &settings, disk_device_t &device) {
    bool result = true;
    const bool key_only = settings.pgr3_status_key_only;

    if (!key_only) {
        report_banner(settings, device);
        if (!report_driver_and_identity(settings, device)) {
            result = false;
        }
    }

    const pgr3_key_t *my_key = nullptr;
    const char *my_key_str = nullptr;
    // Needed in key-only mode too, because the reservation check compares the holder with this
    // host's key.
    read_host_key_and_align_multipath_conf(settings, &my_key, &my_key_str);
    // Without a key the text becomes empty instead of null, as it is later passed to %s and
    // compared with a std::string, neither of which accepts a null pointer.
    const char *key_text = my_key_str != nullptr ? my_key_str : "";

    if (!key_only) {
        log_message(VORL_LOG_INFO, "Host key:\n");
        log_message(VORL_LOG_INFO, "    [%s]\n", key_text);
        log_message(VORL_LOG_INFO, "\n");
        if (!report_registered_keys(settings, device, key_text)) {
            result = false;
        }
    }

    pgr3_status_check_reservation(settings, device, key_text, 0);
    return result;
}

// Reads the holder, logs it and returns whose the reservation is. A reservation that could not be
// read gives not_reserved, the same as a free disc, so a caller cannot tell the two apart by the
// result. In key-only mode both print nothing.
reservation_state_t pgr3_status_check_reservation(const settings_t &settings, disk_device_t &device,
                                                  const char *my_key_str, int32_t extra_indent) {
    const bool key_only = settings.pgr3_status_key_only;
    const reservation_view_t view = pgr3_read_holder(settings, device, my_key_str);
    if (view.holder == holder_t::unreadable) {
        if (!key_only) {
            // The %*s with an empty string writes extra_indent spaces: 4 indents the line by four,
            // 0 not at all.
            log_message(VORL_LOG_INFO, "%*sDisk reservation could not be read - %s\n", extra_indent,
                        "", reply_text(&device, view.reply));
        }
        return reservation_state_t::not_reserved;
    }
    if (view.holder == holder_t::none) {
        if (!key_only) {
            log_message(VORL_LOG_INFO, "%*sDisk is NOT reserved\n", extra_indent, "");
        }
        return reservation_state_t::not_reserved;
    }

    const std::string holder_str = key_to_hex_text(view.holder_key, true);
    // Unreadable and none have returned above, so whatever is not me is another holder.
    const reservation_state_t result =
        view.holder == holder_t::me ? reservation_state_t::mine : reservation_state_t::other;
    if (!key_only) {
        const auto &resv = view.response.prin_union.prin_response_read_resv;
        // With an all-registrants type no single key identifies the holder, so the line tells
        // whether this host is registered instead of naming a key.
        if (view.all_registrants) {
            log_message(VORL_LOG_INFO, "%*sDisk is reserved by all registrants - this host is %s\n",
                        extra_indent, "",
                        result == reservation_state_t::other ? "NOT registered" : "registered");
        } else {
            log_message(VORL_LOG_INFO, "%*sDisk is reserved by key [%s] - %sthis host\n",
                        extra_indent, "", holder_str.c_str(),
                        result == reservation_state_t::other ? "NOT " : "");
        }
        log_message(VORL_LOG_INFO, "%*s    Generation: %i\n", extra_indent, "",
                    static_cast<int>(resv.pr_generation));
        log_message(VORL_LOG_INFO, "%*s    Scope:      %s\n", extra_indent, "",
                    reservation_scope_description(resv.scope));
        log_message(VORL_LOG_INFO, "%*s    Type:       %s\n", extra_indent, "",
                    reservation_type_description(resv.type, scheme_SCSI));
    } else if (!settings.quiet) {
        // The bare key is what scripts read, so it carries no log prefix.
        std::printf("%s\n", key_to_hex_text(view.holder_key, false).c_str());
        // Standard output is buffered when it goes to a pipe; the flush hands the key to the
        // reader at once.
        std::fflush(stdout);
    }
    return result;
}

// The silent counterpart of pgr3_status_check_reservation(): it logs no report and needs no key
// text from the caller. It maps the holder in the same way, an unreadable reservation to
// not_reserved included.
reservation_state_t reservation_state(const settings_t &settings, disk_device_t &device) {
    const reservation_view_t view = pgr3_read_holder_for_this_host(settings, device);
    // There is no default case, so a compiler that checks switches over enums can point out a
    // holder_t value added later.
    switch (view.holder) {
        case holder_t::me:
            return reservation_state_t::mine;
        case holder_t::other:
            return reservation_state_t::other;
        case holder_t::none:
        case holder_t::unreadable:
            break;
    }
    return reservation_state_t::not_reserved;
}

// Logs a state the caller already has; the disc is not read again, so the line is as old as that
// state.
void pgr3_show_disk_reservation_status(reservation_state_t state) {
    switch (state) {
        case reservation_state_t::not_reserved:
            log_message(VORL_LOG_INFO, "Disk is not reserved.\n");
            break;
        case reservation_state_t::mine:
            log_message(VORL_LOG_INFO, "Disk is reserved by this node.\n");
            break;
        case reservation_state_t::other:
            log_message(VORL_LOG_INFO, "Disk is reserved by another node.\n");
            break;
    }
}

}  // namespace vorl
