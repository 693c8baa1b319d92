// PERSISTENT RESERVE IN/OUT wrappers, key texts and status texts.
#include "vorl_pgr3_utils.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "vorl_code_to_str_mapping.h"
#include "vorl_help.h"
#include "vorl_linux_sg.h"

namespace {

/// Every caller opens the device first; a closed one is a programming error, so stop at once.
void require_open_device(const options_t *options_tab, const char *function) {
    if (!options_tab->current_device->fd) {
        fprintf(stderr, "%s: %s: Assertion `%s' failed.\n", __FILE_NAME__, function,
                "options_tab->current_device->fd != -1");
        abort();
    }
}

}  // namespace

// The caller must have set current_device, since it is dereferenced before anything is sent. The
// debug line is written before the request is issued, so it can name the action of a command that
// does not return. The result of vorl_linux_reserve_out comes back unchanged.
int32_t vorl_pgr3_reserve_out_wrapper(options_t *options_tab, prout_params_t *prout_params,
                                      pr_reply_t *reply) {
    require_open_device(options_tab, __func__);
    VORL_DEBUG(1, "PR OUT Linux Wrapper: action [%s]\n",
               vorl_pgr3_stringify_PR_OUT_service_action_code(prout_params->action));
    return vorl_linux_reserve_out(options_tab, prout_params, reply);
}

// prin_response is both request and answer: its action must be set before the call, because the
// debug line reads it before anything is issued.
int32_t vorl_pgr3_reserve_in_wrapper(options_t *options_tab, prin_response_t *prin_response,
                                     pr_reply_t *reply) {
    require_open_device(options_tab, __func__);
    VORL_DEBUG(1, "PR IN Linux Wrapper: action [%s]\n",
               vorl_pgr3_stringify_PR_IN_service_action_code(prin_response->action));
    return vorl_linux_reserve_in(options_tab, prin_response, reply);
}

std::string vorl_pgr3_key_to_hex_str(const pgr3_key_t &key, boolean_t include_colon) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    // Eight pairs of two digits plus seven colons make 23 characters, the longer of the two forms.
    text.reserve(23);
    for (size_t i = 0; i < key.size(); ++i) {
        if (include_colon == B_TRUE && i != 0) {
            text += ':';
        }
        // The high half goes first and a leading zero is kept, so 0x0a gives "0a".
        // vorl_pgr3_key_from_text tells the forms apart by length and depends on this fixed width.
        text += kDigits[key[i] >> 4];
        text += kDigits[key[i] & 0x0f];
    }
    return text;
}

namespace {

/// Value of one hexadecimal digit, or -1.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// The length picks the form before any digit is read: 23 for colon pairs, 18 with a prefix, 16 for
// plain digits. That check is what lets the loop index the text without testing for its end. The
// result is built in a local, so a refusal halfway leaves the caller's key as it was.
boolean_t vorl_pgr3_key_from_text(const char *text, pgr3_key_t *key) {
    if (text == nullptr) {
        return B_FALSE;
    }
    std::string_view rest(text);
    const bool colon_form = rest.size() == 23;
    if (!colon_form && rest.size() == 18 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
        rest.remove_prefix(2);
    }
    if (!colon_form && rest.size() != 16) {
        return B_FALSE;
    }
    pgr3_key_t parsed{};
    // Each round uses up one pair, and in the colon form the separator before it: 2 + 7 * 3 = 23
    // characters, so the text ends exactly with the eighth byte.
    for (size_t i = 0; i < parsed.size(); ++i) {
        if (colon_form && i != 0) {
            if (rest[0] != ':') {
                return B_FALSE;
            }
            rest.remove_prefix(1);
        }
        const int high = hex_digit_value(rest[0]);
        const int low = hex_digit_value(rest[1]);
        if (high < 0 || low < 0) {
            return B_FALSE;
        }
        // For example "7f" gives 7 * 16 + 15 = 127.
        parsed[i] = static_cast<reservation_key_t>(high * 16 + low);
        rest.remove_prefix(2);
    }
    // An all-zero key stands for no key, so well-formed text of zeros is refused too.
    if (parsed == pgr3_key_t{}) {
        return B_FALSE;
    }
    *key = parsed;
    return B_TRUE;
}

const char *vorl_pgr3_OS_agnostic_scsi_status(options_t *options_tab, int32_t status) {
    // Without a current device the plain SCSI table is used. The choice matters because the same
    // number means different things: 12 is a reservation conflict here but a file error for
    // multipath.
    if (options_tab->current_device != nullptr &&
        options_tab->current_device->is_linux_MP_device == B_TRUE) {
        return vorl_pgr3_linux_MP_status(options_tab, status);
    }
    return vorl_pgr3_linux_non_MP_status(options_tab, status);
}

// A zero status says nothing about a host error or a short reply, so detail is used then. That
// pointer leads into reply itself and must not outlive it.
const char *vorl_pgr3_reply_text(options_t *options_tab, const pr_reply_t &reply) {
    if (reply.status != 0 && reply.result >= 0) {
        return vorl_pgr3_OS_agnostic_scsi_status(options_tab, reply.status);
    }
    return reply.detail;
}

const char *vorl_pgr3_linux_non_MP_status(options_t *, int32_t status) {
    // Text of a status without a row; valid until the next such status is formatted.
    thread_local char unknown[64];
    // Masked values are the SCSI status byte shifted right by one: RESERVATION CONFLICT, 0x18 on
    // the wire, is 0x0c here.
    switch (status) {
        case 0x00:
            return "Good";
        case 0x01:
            return "Check Condition";
        case 0x02:
            return "Condition Good";
        case 0x04:
            return "Busy";
        case 0x08:
            return "Intermediate Good";
        case 0x0a:
            return "Intermediate C Good";
        case 0x0c:
            return "Reservation Conflict";
        case 0x11:
            return "Command Terminated";
        case 0x14:
            return "Queue Full";
        default:
            snprintf(unknown, sizeof unknown, "Unknown %#x", static_cast<unsigned>(status));
            return unknown;
    }
}

const char *vorl_pgr3_linux_MP_status(options_t *, int32_t status) {
    thread_local char unknown[64];
    // The position in the table is the result code, so rows must keep their order. Code 14 has no
    // text, and its null row keeps "MP: Other" at 15.
    static const char *const kTexts[] = {
        "MP: Success",
        "MP: Syntax Error",
        "MP: Sense - Not Ready",
        "MP: Medium Error",
        "MP: Sense - Hardware Error",
        "MP: Illegal Request",
        "MP: Sense - Unit Attention",
        "MP: Sense - Invalid Operation",
        "MP: Sense - Aborted Command",
        "MP: No Sense",
        "MP: Sense - Malformed",
        "MP: Reservation Conflict",
        "MP: File Error",
        "MP: DMMP Error",
        nullptr,
        "MP: Other",
    };
    // The sign is tested first, so a negative code never becomes an index; -1 ends up as "Unknown
    // 0xffffffff".
    if (status >= 0 && status < static_cast<int32_t>(std::size(kTexts)) &&
        kTexts[status] != nullptr) {
        return kTexts[status];
    }
    snprintf(unknown, sizeof unknown, "Unknown %#x", static_cast<unsigned>(status));
    return unknown;
}
