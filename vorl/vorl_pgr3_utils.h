// PERSISTENT RESERVE IN/OUT wrappers, key texts and status texts.
#pragma once

#include <cstdint>
#include <string>

#include "vorl_struct.h"

/// Issues a PERSISTENT RESERVE OUT on the current (open) device; negative when not issued.
int32_t vorl_pgr3_reserve_out_wrapper(options_t *options_tab, prout_params_t *prout_params);
/// Issues a PERSISTENT RESERVE IN on the current (open) device; negative when not issued.
int32_t vorl_pgr3_reserve_in_wrapper(options_t *options_tab, prin_response_t *prin_response);

/// Key as lower-case hex pairs, colon separated (23 characters) or run together (16).
std::string vorl_pgr3_key_to_hex_str(const pgr3_key_t &key, boolean_t include_colon);
/// Reads a key given as 16 hexadecimal digits (optionally after "0x") or as eight colon-separated
/// pairs, in either case; B_FALSE (and `key` untouched) for any other text or the all-zero key.
boolean_t vorl_pgr3_key_from_text(const char *text, pgr3_key_t *key);

/// Text of a status value for the current device's kind (multipath or not).
const char *vorl_pgr3_OS_agnostic_scsi_status(options_t *options_tab, int32_t status);
/// Text of a Linux masked SCSI status.
const char *vorl_pgr3_linux_non_MP_status(options_t *options_tab, int32_t status);
/// Text of a multipath library result code.
const char *vorl_pgr3_linux_MP_status(options_t *options_tab, int32_t status);
