// Key registration and the reads of registered keys and of the reservation holder.
#pragma once

#include <cstdint>
#include <optional>

#include "vorl_struct.h"

/// Registered keys of the current device; empty optional (and *error -1) when the read failed.
std::optional<key_list_t> pgr3_get_current_key_list(options_t *options_tab, int32_t *error);
/// Releases a key list.
void vorl_free_keys(std::optional<key_list_t> &key_list);
/// B_TRUE when `key` is among the registered keys.
boolean_t vorl_pgr3_key_is_registered(const pgr3_key_t *key, options_t *options_tab);
/// Registers `key` (replacing a stale key of this connection); B_TRUE when registered at the end.
boolean_t vorl_pgr3_register_key(options_t *options_tab, const pgr3_key_t *key);
/// Removes the registration of `key`; B_TRUE when it is not registered at the end.
boolean_t vorl_pgr3_unregister_key(options_t *options_tab, const pgr3_key_t *key);
/// Key of the reservation holder (filling `prin_response` when given), or empty.
std::optional<pgr3_key_t> pgr3_get_current_res_key(options_t *options_tab,
                                                   prin_response_t *prin_response);
