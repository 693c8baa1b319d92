// PERSISTENT RESERVE IN/OUT wrappers, key texts and status texts.
#pragma once

#include <cstdint>
#include <string>

#include "vorl_reservation_transport.h"
#include "vorl_options.h"

/// Issues a PERSISTENT RESERVE OUT on the current (open) device; negative when not issued. The
/// classified reply goes to `reply` when given.
int32_t vorl_pgr3_reserve_out_wrapper(options_t *options_tab, prout_params_t *prout_params,
                                      pr_reply_t *reply = nullptr);
/// Issues a PERSISTENT RESERVE IN on the current (open) device; negative when not issued. The
/// classified reply goes to `reply` when given; the response is filled only when it is good.
int32_t vorl_pgr3_reserve_in_wrapper(options_t *options_tab, prin_response_t *prin_response,
                                     pr_reply_t *reply = nullptr);

/// Key as lower-case hex pairs, colon separated (23 characters) or run together (16).
std::string vorl_pgr3_key_to_hex_str(const pgr3_key_t &key, boolean_t include_colon);
/// Reads a key given as 16 hexadecimal digits (optionally after "0x") or as eight colon-separated
/// pairs, in either case; B_FALSE (and `key` untouched) for any other text or the all-zero key.
boolean_t vorl_pgr3_key_from_text(const char *text, pgr3_key_t *key);

/// Text of a status value for the current device's kind (multipath or not).
const char *vorl_pgr3_OS_agnostic_scsi_status(options_t *options_tab, int32_t status);
/// Text of a reply for messages: the status text of the device's kind when the device gave a
/// status, else the description of what happened (a host error, a short reply, ...).
const char *vorl_pgr3_reply_text(options_t *options_tab, const pr_reply_t &reply);
/// Text of a Linux masked SCSI status.
const char *vorl_pgr3_linux_non_MP_status(options_t *options_tab, int32_t status);
/// Text of a multipath library result code.
const char *vorl_pgr3_linux_MP_status(options_t *options_tab, int32_t status);
